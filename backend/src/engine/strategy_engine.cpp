/*
 * Turns each closed candle into trade proposal payloads for the proposal lifecycle.
 * on_candle_close reads the strategy library once, keeps the active and enabled records, and
 * passes each in turn to make_proposal_payload, awaiting its ingest before the next strategy.
 * make_proposal_payload tests market coverage, builds the strategy, checks the cooldown in
 * _last_proposed, fetches bars through _bars_for and generates a signal. It logs the signal and
 * the pipeline status, then asks for a research note and assembles the payload with fixed sizing
 * and a cost estimate. _last_proposed is the only state kept between runs, and it is written only
 * when a signal is produced.
 */
#include "engine/strategy_engine.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/pyfmt.hpp"
#include "market/aggregate.hpp"
#include "market/feed.hpp"
#include "persistence/db.hpp"
#include "persistence/signal_repo.hpp"
#include "persistence/strategy_repo.hpp"
#include "strategy/bars.hpp"
#include "strategy/extra_data.hpp"
#include "strategy/factory.hpp"
#include "strategy/pipeline/sequential_pipeline.hpp"
#include "strategy/pipeline/timeline.hpp"
#include "strategy/signal.hpp"
#include "strategy/strategy.hpp"
#include "strategy/strategy_params.hpp"
#include "trading/store.hpp"

namespace orvex::engine {

namespace asio = boost::asio;

namespace {

// 5-minute candles the engine asks the feed for.
constexpr std::size_t kMinBars5m = 30;
constexpr std::size_t kMaxBars5m = 600;
// A "1h" strategy asks the feed for at least 12 five-minute candles and at most 50,000, then needs
// at least kMinHourBars whole hours after aggregation.
constexpr std::size_t kMinBarsFor1h = 12;
constexpr std::size_t kMaxBarsFor1h = 50'000;
constexpr std::size_t kMinHourBars = 3;
// change_pct, high and low in the market context look at the newest 20 bars, or at all bars when
// there are fewer.
constexpr std::size_t kContextWindow = 20;

double round2(double x) { return pyfmt::round(x, 2); }

// Truth as a stored configuration means it: null, false, 0, "" and empty
// containers are false.
bool truthy(const Json& v) {
  // Binary values count as true whatever they hold, and discarded values count as false.
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return v.get<std::int64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
    case Json::value_t::binary:
      return true;
  }
  return false;
}

// A key that is present with a null value is still returned, so callers test is_null themselves; a
// non-object always yields nullptr.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The first of obj[a], obj[b] that is true, else nullptr.
const Json* first_truthy(const Json& obj, const char* a, const char* b) {
  // "markets" wins when both keys are true; a false "markets", such as an empty list, falls
  // through to "market".
  for (const char* key : {a, b}) {
    const Json* v = member(obj, key);
    if (v != nullptr && truthy(*v)) return v;
  }
  return nullptr;
}

// Only a non-empty string is taken; a number, null or "" gives the fallback.
std::string text_or(const Json& obj, const char* key, const std::string& fallback) {
  const Json* v = member(obj, key);
  if (v != nullptr && v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
  return fallback;
}

// The short market code of a symbol: "BTC" for "BTC-PERP"; an unlisted
// symbol stands for itself.
std::string_view short_market(std::string_view symbol) {
  // A linear scan of MARKET_TO_SYMBOL, so "ETH-PERP" gives "ETH" and "DOGE-PERP" comes back
  // unchanged.
  for (const auto& [code, sym] : MARKET_TO_SYMBOL) {
    if (sym == symbol) return code;
  }
  return symbol;
}

// No filter covers every symbol. A filter that is neither a text nor a list
// covers none: a strategy whose markets cannot be read must not trade
// everywhere.
bool covers(const Json& params, std::string_view symbol) {
  // Example: markets ["BTC", 5, "SOL-PERP"] drops the 5 and covers "BTC-PERP" by its code and
  // "SOL-PERP" by its full symbol. An array holding no strings, or an object, covers nothing.
  const Json* markets = first_truthy(params, "markets", "market");
  if (markets == nullptr) return true;
  std::vector<std::string> list;
  if (markets->is_string()) {
    list.push_back(markets->get<std::string>());
  } else if (markets->is_array()) {
    for (const Json& m : *markets) {
      if (m.is_string()) list.push_back(m.get<std::string>());
    }
  } else {
    return false;
  }
  const std::string_view code = short_market(symbol);
  return std::any_of(list.begin(), list.end(), [&](const std::string& m) { return m == code || m == symbol; });
}

// pipeline is a non-owning alias of strategy and is valid only while strategy holds it; hold_bars
// is set only when params carries a non-null max_hold_bars.
struct Built {
  std::unique_ptr<strategy::Strategy> strategy;
  strategy::SequentialPipeline* pipeline = nullptr;  // the same object, for pipelines
  std::string interval;
  std::optional<int> hold_bars;  // params.max_hold_bars
};

// The strategy of a library record, or nullopt when it cannot be built
// (unknown type, a parameter of the wrong kind, a pipeline without steps).
std::optional<Built> build(const Json& cfg, const Json& params) {
  // A missing or non-string strategy_type becomes "". Only std::invalid_argument is turned into
  // nullopt, so other exceptions escape to make_proposal_payload.
  const Json* type_value = member(cfg, "strategy_type");
  const std::string type = type_value != nullptr && type_value->is_string() ? type_value->get<std::string>() : "";
  try {
    Built out;
    // Read up front so that a malformed hold refuses the strategy instead of
    // failing the whole run once it has signalled.
    const strategy::ParamReader reader(params, type);
    if (const Json* hold = member(params, "max_hold_bars"); hold != nullptr && !hold->is_null()) {
      int bars = kDefaultHoldBars;
      // A max_hold_bars of the wrong kind throws here and refuses the whole strategy through the
      // catch below.
      reader.read("max_hold_bars", bars);
      out.hold_bars = bars;
    }
    if (type == "pipeline") {
      // Steps may be stored as JSON text, which is parsed, or as JSON itself. Unparsable text, a
      // non-array or an empty array refuses the pipeline.
      const Json* stored = first_truthy(cfg, "steps", "steps_json");
      Json steps = Json::array();
      if (stored != nullptr && stored->is_string()) {
        std::optional<Json> parsed = persistence::parse_json_text(stored->get_ref<const std::string&>());
        if (!parsed) return std::nullopt;
        steps = std::move(*parsed);
      } else if (stored != nullptr) {
        steps = *stored;
      }
      if (!steps.is_array() || steps.empty()) return std::nullopt;
      const strategy::PipelineOptions options = strategy::pipeline_options_from_json(params);
      auto pipeline = std::make_unique<strategy::SequentialPipeline>(
          strategy::build_pipeline(text_or(cfg, "name", "pipeline"), steps, options));
      // The raw pointer is taken before ownership moves into out.strategy; the move leaves the
      // object where it is, so the pointer stays valid.
      out.pipeline = pipeline.get();
      out.strategy = std::move(pipeline);
      // Pipelines always decide on 5-minute bars, whatever their steps use.
      out.interval = "5m";
    } else {
      strategy::BuiltStrategy b = strategy::build_strategy(type, params);
      out.strategy = std::move(b.strategy);
      out.interval = std::move(b.interval);
    }
    return out;
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

// Rethrows to recover the message; anything not derived from std::exception gets a fixed text.
std::string error_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "未知错误";
  }
}

}  // namespace

// An unknown interval counts as five minutes, so both the cooldown and interval_ms fall back to
// 300,000.
std::int64_t interval_ms_of(std::string_view interval) {
  for (const auto& [name, ms] : INTERVAL_MS) {
    if (name == interval) return ms;
  }
  return 300'000;
}

// An unknown confidence ranks 0, the same as "low".
int confidence_rank(std::string_view confidence) {
  for (const auto& [name, rank] : CONFIDENCE_RANK) {
    if (name == confidence) return rank;
  }
  return 0;
}

// Example: "5m" gives 300,000 - 30,000 = 270,000 ms and "1h" gives 3,570,000 ms; an interval under
// 30 s gives 0, which means no cooldown.
std::int64_t cooldown_ms(std::int64_t interval_ms) { return std::max<std::int64_t>(interval_ms - kCooldownSlackMs, 0); }

// Example: entry 100 gives 100.2 for "long" and 99.8 for "short"; any other side leaves the entry
// itself as the bound.
double price_bound(std::string_view side, double entry) {
  if (side == "long") return entry * 1.002;
  if (side == "short") return entry * 0.998;
  return entry;
}

// Example with the defaults: margin 100 x leverage 10 = notional 1000, fee 0.45 each way, round
// trip 0.9, 0.45% of margin, funding -1000 x 0.011/100 x 48/12 = -0.44, break-even move 0.09%. A
// positive funding rate yields a negative funding estimate, and zero divisors give 0.
Json _cost_est(double margin, int leverage, double taker_fee_pct, double funding_pct_h, int hold_bars,
               int bars_per_hour) {
  const double notional = margin * leverage;
  const double fee = notional * taker_fee_pct / 100;
  Json out = Json::object();
  out["entry_fee_usd"] = round2(fee);
  out["exit_fee_usd"] = round2(fee);
  out["round_trip_fee_usd"] = round2(2 * fee);
  out["fee_pct_of_margin"] = margin != 0.0 ? round2(fee / margin * 100) : 0.0;
  out["est_funding_usd"] =
      bars_per_hour != 0 ? round2(-notional * funding_pct_h / 100 * hold_bars / bars_per_hour) : 0.0;
  out["breakeven_move_pct"] = notional != 0.0 ? round2(2 * fee / notional * 100) : 0.0;
  out["assumptions"] = Json{{"taker_fee_pct", taker_fee_pct},
                            {"hold_bars_for_funding", hold_bars},
                            {"funding_rate_pct_h", funding_pct_h}};
  return out;
}

// Example: "high" with note {confidence "high", stance "caution"} gives "medium", while "low" with
// a "high" note stays "low". A note without a confidence caps everything at "low". When the
// strategy text wins, it is returned unchanged, even if it is unknown.
std::string _merge_confidence(std::string_view strategy_confidence, const Json& note) {
  // An unknown cap ranks lowest; it is named "low" so the proposal carries a
  // confidence the rest of the system knows.
  std::string cap = "low";
  if (const Json* c = member(note, "confidence"); c != nullptr && c->is_string()) {
    const std::string& text = c->get_ref<const std::string&>();
    if (text == "medium" || text == "high") cap = text;
  }
  std::string stance = "neutral";
  if (const Json* s = member(note, "stance"); s != nullptr && s->is_string()) stance = s->get<std::string>();
  if (stance == "against") {
    cap = "low";
  } else if (stance == "caution" && confidence_rank(cap) > confidence_rank("medium")) {
    cap = "medium";
  }
  if (confidence_rank(cap) < confidence_rank(strategy_confidence)) return cap;
  return std::string(strategy_confidence);
}

// Each lambda holds its own copy of the shared_ptr, so the feed lives as long as any copy of the
// returned MarketAccess.
MarketAccess feed_market(std::shared_ptr<market::HyperliquidFeed> feed) {
  MarketAccess m;
  m.get_bars = [feed](std::string_view symbol, std::size_t min_bars, std::size_t max_bars) {
    return feed->get_bars(symbol, min_bars, max_bars);
  };
  m.get_mid = [feed](std::string_view symbol) { return feed->get_mid(symbol); };
  m.get_funding = [feed](std::string_view symbol) { return feed->get_funding(symbol); };
  m.mids = [feed] { return feed->mids(); };
  return m;
}

// Only ingest and get_bars are checked here; every other dependency is tested where it is used.
StrategyEngine::StrategyEngine(StrategyEngineDeps deps) : deps_(std::move(deps)) {
  if (!deps_.ingest) throw std::invalid_argument("strategy engine: an ingest function is required");
  if (!deps_.market.get_bars) throw std::invalid_argument("strategy engine: a bar source is required");
}

// Uses the injected clock when one is set, else the wall clock.
std::int64_t StrategyEngine::now() const { return deps_.clock ? deps_.clock() : now_ms(); }

std::optional<AccountSummary> StrategyEngine::account_summary() const {
  if (!deps_.store) return std::nullopt;
  try {
    // Without a mids source the PnL is computed against an empty price map; any std::exception
    // from the store turns the summary into nullopt.
    const trading::PriceMap mids = deps_.market.mids ? deps_.market.mids() : trading::PriceMap{};
    AccountSummary s;
    s.equity = deps_.store->calc_pnl(mids).equity_usd;
    s.open_positions = static_cast<std::int64_t>(deps_.store->positions().size());
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

asio::awaitable<void> StrategyEngine::on_candle_close(std::string symbol) {
  std::exception_ptr failure;
  try {
    const std::int64_t t = now();
    // The heartbeat is set first, so it advances even when no strategy is active or the run later
    // fails.
    if (deps_.set_heartbeat) deps_.set_heartbeat(t);
    const std::optional<AccountSummary> account = account_summary();
    std::vector<Json> active;
    for (Json& cfg : persistence::list_strategies()) {
      const Json* status = member(cfg, "status");
      const Json* enabled = member(cfg, "enabled");
      // status must be the JSON string "active"; enabled only has to be truthy, so 1 or "yes" also
      // pass.
      if (status != nullptr && *status == "active" && enabled != nullptr && truthy(*enabled)) {
        active.push_back(std::move(cfg));
      }
    }
    // Strategies run one after another, so one exception skips every strategy after it in this
    // run.
    for (Json& cfg : active) {
      asio::awaitable<std::optional<Json>> evaluation = make_proposal_payload(std::move(cfg), symbol, t, account);
      std::optional<Json> payload = co_await std::move(evaluation);
      if (!payload) continue;
      asio::awaitable<Json> ingest = deps_.ingest(std::move(*payload));
      // Only awaited so the next strategy starts after this ingest is done.
      Json answer = co_await std::move(ingest);
      (void)answer;  // the lifecycle journals and pushes its own outcome
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) logf("[orvex] 错误: {}", error_text(failure));
}

asio::awaitable<std::optional<Json>> StrategyEngine::make_proposal_payload(Json cfg, std::string symbol,
                                                                          std::int64_t now_at,
                                                                          std::optional<AccountSummary> account) {
  // A static empty object stands in for absent or null params, so the reference below never
  // dangles.
  static const Json kNoParams = Json::object();
  const Json* params_value = member(cfg, "params");
  const Json& params = params_value != nullptr && !params_value->is_null() ? *params_value : kNoParams;
  if (!covers(params, symbol)) co_return std::nullopt;

  std::optional<Built> built = build(cfg, params);
  if (!built) co_return std::nullopt;

  // A record without an id uses "" as its key, so all such strategies share one cooldown per
  // symbol.
  const std::string sid = text_or(cfg, "id", "");
  const std::string sname = text_or(cfg, "name", sid);
  const std::int64_t interval_len = interval_ms_of(built->interval);

  // From the cooldown test to its update there is no suspension point, so
  // overlapping runs cannot both pass it for one signal.
  const std::pair<std::string, std::string> key{sid, symbol};
  const auto last = _last_proposed.find(key);
  const std::int64_t last_at = last == _last_proposed.end() ? 0 : last->second;
  // Example: a 5-minute strategy that last proposed at 1,000,000 passes at 1,280,000 (280,000 >=
  // 270,000) but not at 1,260,000. With no earlier entry, last_at is 0.
  if (now_at - last_at < cooldown_ms(interval_len)) co_return std::nullopt;

  const std::optional<market::BarSeries> bars = _bars_for(symbol, built->interval);
  if (!bars || bars->empty()) co_return std::nullopt;
  const strategy::Bars view(bars->h, bars->l, bars->c, bars->t);

  if (built->pipeline != nullptr) {
    // A pipeline receives the same bars as its multi-timeframe input before it generates.
    built->pipeline->set_multi_tf_bars(view);
    try {
      if (deps_.lsr) {
        // The coin is the text before the first '-', so "BTC-PERP" gives "BTC", and a symbol
        // without a dash is passed whole. The extra data is set only when the lookup returns
        // something truthy.
        std::optional<Json> lsr = deps_.lsr(symbol.substr(0, symbol.find('-')));
        if (lsr && truthy(*lsr)) {
          strategy::ExtraData extra;
          extra.set("lsr", std::move(*lsr));
          built->pipeline->set_extra_data(std::move(extra));
        }
      }
    } catch (const std::exception&) {
      // Positioning data is optional: its blocks fall back to their no-data behaviour.
    }
  }

  const std::optional<strategy::StrategySignal> sig = built->strategy->generate(view);
  // The pipeline status is saved even when no signal follows, as long as the timeline has entries.
  if (built->pipeline != nullptr && !built->pipeline->get_timeline().empty()) {
    _save_pipeline_status(sid, sname, symbol, built->pipeline->get_timeline(), now_at);
  }
  if (!sig) co_return std::nullopt;

  _log_signal(sid, sname, symbol, *sig, now_at);
  // Only a produced signal starts the cooldown, so a strategy without a signal is evaluated again
  // on the next candle. The update comes before the research call suspends.
  _last_proposed[key] = now_at;

  const double max_price = price_bound(sig->side, sig->entry);
  // Precedence: the params' max_hold_bars, then the strategy's own value, then 48.
  int hold_bars = kDefaultHoldBars;
  if (built->hold_bars) {
    hold_bars = *built->hold_bars;
  } else if (std::optional<int> own = built->strategy->max_hold_bars()) {
    hold_bars = *own;
  }

  Json signal = Json::object();
  signal["entry"] = round2(sig->entry);
  signal["stop_loss"] = round2(sig->stop_loss);
  signal["take_profit"] = round2(sig->take_profit);
  signal["rr"] = round2(sig->rr);
  signal["confidence"] = sig->confidence;

  std::optional<Json> note;
  if (deps_.enrich) {
    EnrichRequest request;
    request.strategy_name = sname;
    request.symbol = symbol;
    request.side = sig->side;
    request.signal = signal;
    request.strategy_reason = sig->reason;
    // The market context is built only when enrichment is configured.
    request.market = _market_context(symbol, *bars, built->interval, account);
    std::exception_ptr failure;
    try {
      asio::awaitable<std::optional<Json>> pending = deps_.enrich(std::move(request));
      std::optional<Json> answer = co_await std::move(pending);
      // Only an object is a note; anything else is treated as none.
      if (answer && answer->is_object()) note = std::move(*answer);
    } catch (...) {
      failure = std::current_exception();
    }
    // A failed enrichment is logged and the payload still goes out, without a note.
    if (failure) logf("[orvex] LLM enrichment 失败 ({}/{}): {}", sname, symbol, error_text(failure));
  }

  signal["strategy_confidence"] = sig->confidence;
  // An empty note leaves the strategy's confidence. A non-empty note goes through
  // _merge_confidence, which also lowers the confidence to "low" when the note names none. The
  // strategy's own value is kept beside it.
  signal["confidence"] = note && !note->empty() ? _merge_confidence(sig->confidence, *note) : sig->confidence;

  std::string rationale = sig->reason;
  // The note's rationale replaces the strategy's reason only when it is a non-empty string.
  if (note) rationale = text_or(*note, "rationale", rationale);

  Json payload = Json::object();
  payload["symbol"] = symbol;
  payload["side"] = sig->side;
  payload["strategy_id"] = sid;
  payload["strategy_name"] = sname;
  payload["signal"] = std::move(signal);
  // Sizing is fixed and does not depend on the signal or the account.
  payload["sizing"] = Json{{"margin_usd", kMarginUsd}, {"leverage", kLeverage}, {"notional_usd", kNotionalUsd}};
  payload["est_cost"] = _cost_est(kMarginUsd, kLeverage, kTakerFeePct, kFundingPctPerHour, hold_bars,
                                  built->interval == "5m" ? 12 : 1);
  payload["rationale"] = std::move(rationale);
  payload["bounds"] = Json{{"max_price", round2(max_price)},
                           {"max_slippage_pct", kMaxSlippagePct},
                           {"valid_for_ms", kValidForMs}};
  // null when there is no note, so the key is always present.
  payload["research"] = note ? std::move(*note) : Json(nullptr);
  payload["hold_bars"] = hold_bars;
  payload["interval_ms"] = interval_len;
  co_return payload;
}

std::optional<market::BarSeries> StrategyEngine::_bars_for(std::string_view symbol, std::string_view interval) const {
  if (!deps_.market.get_bars) return std::nullopt;
  // The 5-minute candles are aggregated into whole hours, and fewer than kMinHourBars hours refuse
  // the run even when enough candles came back.
  if (interval == "1h") {
    std::optional<market::BarSeries> five = deps_.market.get_bars(symbol, kMinBarsFor1h, kMaxBarsFor1h);
    if (!five) return std::nullopt;
    market::BarSeries hours = market::aggregate_5m_to_1h(*five, true);
    if (hours.size() < kMinHourBars) return std::nullopt;
    return hours;
  }
  std::optional<market::BarSeries> five = deps_.market.get_bars(symbol, kMinBars5m, kMaxBars5m);
  if (!five || five->empty()) return std::nullopt;
  return five;
}

Json StrategyEngine::_market_context(std::string_view symbol, const market::BarSeries& bars,
                                     std::string_view interval, const std::optional<AccountSummary>& account) const {
  // mark and funding are null when their source is absent or returns nullopt.
  const std::optional<double> mark = deps_.market.get_mid ? deps_.market.get_mid(symbol) : std::nullopt;
  const std::optional<double> funding = deps_.market.get_funding ? deps_.market.get_funding(symbol) : std::nullopt;
  const std::size_t n = bars.size();
  const std::size_t w = std::min(kContextWindow, n);
  Json ctx = Json::object();
  ctx["mark"] = mark ? Json(*mark) : Json(nullptr);
  ctx["funding"] = funding ? Json(*funding) : Json(nullptr);
  ctx["interval"] = std::string(interval);
  ctx["window"] = w;
  // Example: w = 20, with the close 20 bars back at 100 and the newest at 105, gives 5.0. With
  // fewer than 2 bars the change is 0.
  ctx["change_pct"] = w < 2 ? 0.0 : round2((bars.c[n - 1] / bars.c[n - w] - 1) * 100);
  if (w > 0) {
    // high and low are taken over the same newest w bars as change_pct.
    ctx["high"] = round2(*std::max_element(bars.h.end() - static_cast<std::ptrdiff_t>(w), bars.h.end()));
    ctx["low"] = round2(*std::min_element(bars.l.end() - static_cast<std::ptrdiff_t>(w), bars.l.end()));
  } else {
    ctx["high"] = nullptr;
    ctx["low"] = nullptr;
  }
  ctx["equity"] = account ? Json(account->equity) : Json(nullptr);
  ctx["open_positions"] = account ? Json(account->open_positions) : Json(nullptr);
  return ctx;
}

void StrategyEngine::_save_pipeline_status(const std::string& strategy_id, const std::string& strategy_name,
                                           const std::string& symbol, const strategy::PipelineTimeline& timeline,
                                           std::int64_t now_at) {
  try {
    // Only the newest snapshot is written. A missing phase becomes "?" and missing steps are
    // stored as an empty array in ASCII JSON.
    const std::optional<strategy::TimelineSnapshot> last = timeline.last();
    if (!last) return;
    const Json snapshot = strategy::to_json(*last);
    persistence::PipelineStatusRecord row;
    row.strategy_id = strategy_id;
    row.strategy_name = strategy_name;
    row.symbol = symbol;
    row.phase = text_or(snapshot, "phase", "?");
    const Json* steps = member(snapshot, "steps");
    row.steps_json = dump_json_ascii(steps != nullptr ? *steps : Json::array());
    row.created_at = now_at;
    persistence::replace_pipeline_status(row);
  } catch (const std::exception& e) {
    // A failure to write the status never stops the signal or the proposal.
    logf("[pipeline_status] {}", e.what());
  }
}

void StrategyEngine::_log_signal(const std::string& strategy_id, const std::string& strategy_name,
                                 const std::string& symbol, const strategy::StrategySignal& signal,
                                 std::int64_t now_at) {
  try {
    persistence::SignalRecord row;
    row.strategy_id = strategy_id;
    row.strategy_name = strategy_name;
    row.symbol = symbol;
    row.side = signal.side;
    // Prices are rounded to cents, the same as in the payload's signal.
    row.entry = round2(signal.entry);
    row.stop_loss = round2(signal.stop_loss);
    row.take_profit = round2(signal.take_profit);
    row.confidence = signal.confidence;
    row.reason = signal.reason;
    row.created_at = now_at;
    persistence::insert_signal(row);
  } catch (const std::exception& e) {
    logf("[signal_log] {}", e.what());
  }
}

}  // namespace orvex::engine
