/*
 * Turns strategy payloads into stored trade proposals, approves some of them automatically, and
 * executes approved ones into open positions. ingest builds and stores a proposal, then
 * _try_auto_execute checks _qualifies_auto and either simulates a fill at the mark (dryrun mode)
 * or runs _execute_proposal; decide handles a manual approve or reject. _execute_proposal holds an
 * asynchronous lock (lock_execution/unlock_execution) so only one execution runs at a time, then
 * calls the risk gate, reads a mark, places the order through the place dependency, and turns the
 * fill into a position via _build_position and open_position. A set of in-flight ids, held by
 * InFlightMark, must be marked before _execute_proposal runs and keeps a proposal from being
 * executed twice across suspensions. Outcomes are journalled through record and store events, and
 * announced through push.
 */
#include "engine/proposals.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/pyfmt.hpp"
#include "execution/signing_adapter.hpp"
#include "risk/risk_gate.hpp"
#include "trading/money.hpp"
#include "trading/store.hpp"

// g++ 12 reports a mismatched new/delete when it inlines Asio's recycling
// frame allocator into a coroutine that awaits another coroutine of this
// file; the pair is Asio's own (awaitable_frame_base), a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvex::engine {

namespace asio = boost::asio;

namespace {

// Reason recorded when dryrun auto-approval finds an open position on the same symbol and side.
constexpr const char* kSameSideSkip = "已有同向仓位，跳过";
// Reason returned by _execute_proposal when the mid price is missing, non-finite or not positive.
constexpr const char* kNoMark = "无标记价";
// Reason recorded and returned when a decision arrives after the proposal's expires_at.
constexpr const char* kTtlPassed = "TTL 已过";
// Journal warning for auto-approval skipped while signing status is "down"; it is written at most
// once per kSigningWarnIntervalMs.
constexpr const char* kSigningDownWarning = "自动审批暂停:签名服务不可达,提案转人工待审";

// obj[key] when obj is an object that has it (null counts as absent).
const Json* member(const Json& obj, const char* key) {
  // Non-object input such as an array or a string gives nullptr, so callers can probe any Json
  // value.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // Treating an explicit null as absent means {"x": null} takes the caller's fallback, like a
  // missing key.
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Yields a value only when the key holds a finite number, so NaN or infinity never reaches the
// sizing arithmetic.
std::optional<double> finite_number(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// The fallback covers absent, null, non-numeric and non-finite values alike; {"margin_usd": "100"}
// gives the fallback because a string is not a number.
double number_or(const Json& obj, const char* key, double fallback) {
  return finite_number(obj, key).value_or(fallback);
}

// int(x) of a number (a float is truncated, as int() does); `fallback` when
// absent or not a number.
std::int64_t integer_or(const Json& obj, const char* key, std::int64_t fallback) {
  const Json* v = member(obj, key);
  if (v == nullptr || !v->is_number()) return fallback;
  // An unsigned value above the int64 maximum, e.g. 2^63, gives the fallback instead of wrapping
  // to a negative number.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? fallback
                                                                                     : static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  const double d = v->get<double>();
  // The 9.0e18 bound stays under the int64 maximum (about 9.22e18), so the cast after trunc cannot
  // overflow; 2.7 gives 2 and -2.7 gives -2.
  if (!std::isfinite(d) || std::fabs(d) >= 9.0e18) return fallback;
  return static_cast<std::int64_t>(std::trunc(d));
}

// Only a string value counts; a number stored under the key gives the fallback.
std::string text_or(const Json& obj, const char* key, const std::string& fallback) {
  const Json* v = member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : fallback;
}

// A value as Python prints it inside a title: numbers in their shortest
// exact form keeping their kind (66000 stays "66000", 66000.0 "66000.0"),
// text as it is, a missing value "None".
std::string raw_text(const Json* v) {
  // Booleans go through py_bool, and objects or arrays fall back to their JSON dump.
  if (v == nullptr || v->is_null()) return "None";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return std::string(pyfmt::py_bool(v->get<bool>()));
  if (v->is_number_unsigned()) return std::to_string(v->get<std::uint64_t>());
  if (v->is_number_integer()) return std::to_string(v->get<std::int64_t>());
  if (v->is_number_float()) return pyfmt::repr(v->get<double>());
  return dump_json(*v);
}

// Any side other than exactly "long" gets the short label, including unexpected values.
std::string side_cn(const std::string& side) { return side == "long" ? "做多" : "做空"; }

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
  // Bytes of the form 10xxxxxx continue a UTF-8 sequence, so counting the other bytes counts code
  // points.
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Cuts just before the (n+1)th code point begins; for n = 2 on "abc" the cut happens at i =
      // 2, giving "ab". Text of n code points or fewer is returned whole.
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

// Typed references attached to store events so a journal entry points to its proposal or position.
Json proposal_ref(const std::string& id) { return Json{{"type", "proposal"}, {"id", id}}; }
Json position_ref(const std::string& id) { return Json{{"type", "position"}, {"id", id}}; }

// Reply shape of decide; absent optionals become JSON null, so every key is always present.
Json decision_answer(const std::string& id, const std::string& status, const std::optional<std::string>& order_id,
                     const std::optional<std::string>& reason) {
  Json j;
  j["id"] = id;
  j["status"] = status;
  j["order_id"] = order_id ? Json(*order_id) : Json(nullptr);
  j["reason"] = reason ? Json(*reason) : Json(nullptr);
  return j;
}

// Why a decision cannot be taken on a proposal in this state.
std::string state_detail(const std::string& status) {
  if (status == "executed") return "提案已执行";
  if (status == "rejected") return "提案已拒绝";
  if (status == "approved") return "提案已批准";
  if (status == "expired") return "提案已过期";
  // Any other status is reported with the status text itself.
  return "提案状态为 " + status + "，无法决策";
}

// The quantity the position holds, in coins, on the symbol's lot grid.
double position_size(const std::string& symbol, const execution::Fill& fill, double entry, double notional) {
  // The symbol's precision supplies the lot step that both branches round to.
  const trading::Precision prec = trading::precision_for(symbol);
  // A zero, negative or non-finite filled_size is treated as no reported size and falls to the
  // notional path.
  if (fill.filled_size > 0 && std::isfinite(fill.filled_size)) {
    // What the exchange actually filled. A real order can fill short of
    // notional / price, and the exchange sizes by its own rules; the books
    // must hold exactly what is open there, or a close would leave a
    // remainder the books do not know. The size is already on the grid:
    // nearest only removes binary noise.
    return trading::quantize_qty(trading::to_dec(fill.filled_size), prec.lot, trading::Rounding::half_even)
        .to_double();
  }
  // Only a fill that reports no size (the simulated dryrun fill of the
  // automatic path, a service that leaves `size` out) is sized from the
  // notional at the fill price.
  return trading::quantize_qty(trading::to_dec(notional) / trading::to_dec(entry), prec.lot).to_double();
}

}  // namespace

// Maps low/medium/high to 0/1/2; any other value, a non-string or a different casing such as
// "High", gets unknown_rank, which each caller picks: 0 for a proposal's own confidence, 1 for a
// strategy floor, 2 for the global floor.
int confidence_rank(const Json& value, int unknown_rank) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s == "low") return 0;
    if (s == "medium") return 1;
    if (s == "high") return 2;
  }
  return unknown_rank;
}

// The lambda captures the shared_ptr by value, so the adapter lives as long as the returned
// PlaceFn.
PlaceFn place_with(std::shared_ptr<execution::SigningAdapter> adapter) {
  return [adapter](execution::Order order, std::optional<double> mark) {
    return adapter->place_async(std::move(order), mark);
  };
}

// Marks on construction and unmarks in the destructor, so the mark is cleared however the owning
// coroutine leaves, exceptions included.
ProposalService::InFlightMark::InFlightMark(std::set<std::string, std::less<>>& set, std::string id)
    : set_(set), id_(std::move(id)) {
  // Callers check first; a second mark would mean two executions.
  if (!set_.insert(id_).second) throw std::logic_error("proposal " + id_ + " is already in flight");
}

ProposalService::InFlightMark::~InFlightMark() { set_.erase(id_); }

// A null store throws inside the initializer, because a reference cannot be bound first and
// checked afterwards.
ProposalService::ProposalService(ProposalDeps deps)
    : deps_(std::move(deps)),
      store_(deps_.store != nullptr ? *deps_.store : throw std::invalid_argument("proposal service: no store")) {
  // Each callable dependency must be set; a partly wired service is refused here instead of
  // failing on its first call.
  if (!deps_.mid || !deps_.place || deps_.gate == nullptr || !deps_.auto_approve_config || !deps_.strategy_config ||
      !deps_.mode || !deps_.signing_status || !deps_.push || !deps_.clock) {
    throw std::invalid_argument("proposal service: a dependency is missing");
  }
}

// Throws invalid_argument naming the offending key for a non-object payload or a missing or
// mistyped required field.
trading::Proposal ProposalService::build_proposal(const Json& payload, std::int64_t now) {
  if (!payload.is_object()) throw std::invalid_argument("提案载荷不是 JSON 对象");
  // With object = true the field must be a JSON object, otherwise a string; null counts as
  // missing.
  auto required = [&payload](const char* key, bool object) -> const Json& {
    const Json* v = member(payload, key);
    if (v == nullptr) throw std::invalid_argument(std::string("提案载荷缺少 ") + key);
    if (object ? !v->is_object() : !v->is_string()) {
      throw std::invalid_argument(std::string("提案载荷字段 ") + key + (object ? " 应为对象" : " 应为文本"));
    }
    return *v;
  };
  trading::Proposal p;
  const std::string strategy_id = text_or(payload, "strategy_id", "");
  p.symbol = required("symbol", false).get<std::string>();
  p.side = required("side", false).get<std::string>();
  p.signal = required("signal", true);
  p.sizing = required("sizing", true);
  p.est_cost = required("est_cost", true);
  // Base id from the time and the first 12 characters of the strategy id: now 1234 with
  // "momentum_breakout_5m" gives "prop_1234_momentum_bre". It is not yet unique; ingest passes it
  // through unique_proposal_id.
  p.id = "prop_" + std::to_string(now) + "_" + first_chars(strategy_id, 12);
  p.created_at = now;
  const Json* bounds = member(payload, "bounds");
  // Bounds default to an empty object, so later number_or lookups on bounds take their fallbacks.
  p.bounds = bounds != nullptr && bounds->is_object() ? *bounds : Json::object();
  // expires_at is now plus valid_for_ms, or kDefaultValidForMs when absent; valid_for_ms 60000
  // expires the proposal one minute after creation.
  p.expires_at = now + integer_or(p.bounds, "valid_for_ms", kDefaultValidForMs);
  p.status = "pending";
  p.source = Json{{"strategy", strategy_id}, {"orvex", true}};
  // hold_bars and interval_ms are copied into sizing, so decide can read them later from the
  // stored proposal.
  for (const char* key : {"hold_bars", "interval_ms"}) {
    if (const Json* v = member(payload, key)) p.sizing[key] = *v;
  }
  p.rationale = text_or(payload, "rationale", "");
  // Marked passed at build time; the real check runs through the gate when the proposal executes.
  p.risk_check = Json{{"passed", true}, {"notes", Json::array()}};
  const Json* research = member(payload, "research");
  // Research that is not an object becomes null; member on null later returns nullptr.
  p.research = research != nullptr && research->is_object() ? *research : Json(nullptr);
  return p;
}

Json ProposalService::list_proposals(const std::string& status) const {
  const trading::ProposalStore& book = store_.proposal_store();
  // Pending proposals are asked of the book with the current time; other statuses are listed as
  // stored.
  if (status == "pending") return book.pending(deps_.clock());
  return book.list_by_status(status);
}

bool ProposalService::is_in_flight(std::string_view proposal_id) const {
  return in_flight_.find(proposal_id) != in_flight_.end();
}

// A reason counts as risk-related when it begins with, or contains, one of three fixed markers; an
// empty reason never does. Callers use this to file journal warnings under "risk".
bool ProposalService::_is_risk_reason(std::string_view reason) {
  if (reason.empty()) return false;
  return reason.starts_with("杠杆") || reason.find("超过") != std::string_view::npos ||
         reason.find("Kill switch") != std::string_view::npos;
}

// Two rules are tried, the strategy's own and then the global one, and either can qualify. A
// missing confidence ranks 0 and a missing margin counts as 0.
bool ProposalService::_qualifies_auto(const trading::Proposal& proposal, const std::optional<Json>& strategy) const {
  const Json* conf = member(proposal.signal, "confidence");
  const int rank = conf != nullptr ? confidence_rank(*conf, 0) : 0;
  // A margin that is there but not a number qualifies under no rule.
  const Json* margin_v = member(proposal.sizing, "margin_usd");
  if (margin_v != nullptr && !finite_number(proposal.sizing, "margin_usd")) return false;
  const double margin = number_or(proposal.sizing, "margin_usd", 0.0);

  if (strategy && strategy->is_object()) {
    const Json* on = member(*strategy, "auto_approve");
    const Json* floor = member(*strategy, "auto_confidence");
    // Strategy rule defaults: floor medium (1) and ceiling 500, and auto_approve must be boolean
    // true. Confidence "medium" with margin 300 and {"auto_approve": true} gives 1 >= 1 and 300 <=
    // 500, so it qualifies.
    const int floor_rank = floor != nullptr ? confidence_rank(*floor, 1) : 1;
    const double ceiling = number_or(*strategy, "auto_max_amount", 500.0);
    if (on != nullptr && on->is_boolean() && on->get<bool>() && rank >= floor_rank && margin <= ceiling) return true;
  }

  const Json global = deps_.auto_approve_config();
  const Json* enabled = member(global, "enabled");
  const Json* floor = member(global, "confidence");
  // The global rule defaults to stricter limits, floor high (2) and ceiling 100; the same medium
  // proposal fails here because 1 < 2.
  const int floor_rank = floor != nullptr ? confidence_rank(*floor, 2) : 2;
  const double ceiling = number_or(global, "max_amount", 100.0);
  return enabled != nullptr && enabled->is_boolean() && enabled->get<bool>() && rank >= floor_rank &&
         margin <= ceiling;
}

std::string ProposalService::unique_proposal_id(const std::string& base) const {
  // The book keeps every proposal of the process, so it knows every id given.
  std::string id = base;
  // Suffixes start at _2: when "prop_5" is taken the id becomes "prop_5_2", then "prop_5_3", and
  // so on.
  for (int n = 2; store_.proposal_store().get(id) != nullptr; ++n) id = base + "_" + std::to_string(n);
  return id;
}

// last_position_ms_ and position_seq_ count the ids given in one millisecond: two positions at
// 1234 get "pos_1234" and "pos_1234_2", and a new millisecond resets the count.
std::string ProposalService::unique_position_id(std::int64_t now) {
  // Positions leave the book when closed (their closed trades keep the id),
  // so ids already given in this millisecond are counted here as well.
  if (now != last_position_ms_) {
    last_position_ms_ = now;
    position_seq_ = 0;
  }
  const std::string base = "pos_" + std::to_string(now);
  std::string id;
  do {
    ++position_seq_;
    id = position_seq_ == 1 ? base : base + "_" + std::to_string(position_seq_);
  } while (store_.find_position(id) != nullptr);
  return id;
}

trading::Position ProposalService::_build_position(const trading::Proposal& proposal, const execution::Fill& fill,
                                                   std::int64_t hold_bars, std::int64_t interval_ms, bool is_auto) {
  // The clock is read once, so the id, opened_at and max_hold_until all share one instant.
  const std::int64_t now = deps_.clock();
  trading::Position pos;
  pos.id = unique_position_id(now);
  pos.symbol = proposal.symbol;
  pos.side = proposal.side;
  pos.opened_at = now;
  pos.entry = fill.price;
  // Defaults of margin 100, leverage 10 and notional 1000 apply when sizing lacks a usable value.
  pos.margin_usd = number_or(proposal.sizing, "margin_usd", 100.0);
  pos.leverage = integer_or(proposal.sizing, "leverage", 10);
  pos.notional_usd = number_or(proposal.sizing, "notional_usd", 1000.0);
  pos.size_contracts = position_size(pos.symbol, fill, pos.entry, pos.notional_usd);
  if (fill.filled_size > 0 && pos.size_contracts > 0) {
    // PnL is computed on the notional: when the exchange filled a size that
    // differs from the ordered one by more than one lot (a partial fill),
    // the notional and margin follow what is actually held.
    const trading::Precision prec = trading::precision_for(pos.symbol);
    // The ordered size is what position_size derives from notional and entry for a Fill{} that
    // carries no filled size.
    const double ordered = position_size(pos.symbol, execution::Fill{}, pos.entry, pos.notional_usd);
    // A tolerance of 1.5 lots absorbs rounding between the two sizes. With notional 1000, entry
    // 50000 and lot 0.001 the ordered size is 0.02; a fill of 0.012 differs by 0.008 > 0.0015, so
    // notional becomes 600 and margin 100 * 600 / 1000 = 60.
    if (std::fabs(pos.size_contracts - ordered) > prec.lot.to_double() * 1.5) {
      const double held = pos.size_contracts * pos.entry;
      pos.margin_usd = pos.notional_usd > 0 ? pos.margin_usd * held / pos.notional_usd : pos.margin_usd;
      pos.notional_usd = held;
    }
  }
  const double lev = static_cast<double>(pos.leverage);
  // Liquidation estimate from leverage with a 0.5% margin: long at 66000 and 10x gives factor
  // 0.905 and 59730.00; short gives 1.095 and 72270.00.
  const double factor = pos.is_long() ? 1 - 1 / lev + 0.005 : 1 + 1 / lev - 0.005;
  pos.liq_price = pyfmt::round(pos.entry * factor, 2);
  pos.stop_loss = number_or(proposal.signal, "stop_loss", 0.0);
  pos.take_profit = number_or(proposal.signal, "take_profit", 0.0);
  // Zero means no time limit; 48 bars of 300000 ms close the hold 14,400,000 ms after opening.
  pos.max_hold_until = hold_bars > 0 ? now + hold_bars * interval_ms : 0;
  pos.fees_paid = fill.fee_usd;
  pos.auto_approved = is_auto;
  pos.entry_rationale = proposal.rationale;
  return pos;
}

Json ProposalService::position_view(const trading::Position& position) const {
  // The view is priced with the current mid of the position's symbol.
  return Json(store_.position_view(position, deps_.mid(position.symbol)));
}

// The store failure is caught so the proposal's status can still follow what the store holds
// before the error is rethrown.
void ProposalService::open_position(trading::Proposal* proposal, const trading::Position& position) {
  std::exception_ptr failure;
  try {
    store_.open_position(position);
  } catch (...) {
    failure = std::current_exception();
  }
  // An open whose write failed still holds the position in memory: the
  // proposal is executed all the same (the error then propagates).
  if (proposal != nullptr && store_.find_position(position.id) != nullptr) proposal->status = "executed";
  if (failure) std::rethrow_exception(failure);
}

void ProposalService::push(const std::string& type, const Json& data) const { deps_.push(type, data); }

void ProposalService::record(const trading::Proposal& proposal, const std::string& decision,
                             const std::string& result, std::optional<std::string> reason, bool is_auto) {
  // Non-numeric signal fields are recorded as null instead of being carried over as text.
  auto number_field = [&proposal](const char* key) -> Json {
    const Json* v = member(proposal.signal, key);
    return v != nullptr && v->is_number() ? *v : Json(nullptr);
  };
  const Json* conf = member(proposal.signal, "confidence");
  // Every decision path (auto, manual, expired) records through here, with the confidence kept
  // only when it is a string.
  store_.record_decision({
      .proposal_id = proposal.id,
      .symbol = proposal.symbol,
      .side = proposal.side,
      .decision = decision,
      .result = result,
      .reason = std::move(reason),
      .is_auto = is_auto,
      .entry = number_field("entry"),
      .stop_loss = number_field("stop_loss"),
      .take_profit = number_field("take_profit"),
      .confidence = conf != nullptr && conf->is_string() ? std::optional<std::string>(conf->get<std::string>())
                                                         : std::nullopt,
      .strategy = proposal.strategy_id(),
  });
}

// Single-holder asynchronous lock: executing_ marks it held, and queued timers wait their turn in
// FIFO order. An uncontended caller takes it without suspending.
asio::awaitable<void> ProposalService::lock_execution() {
  if (!executing_) {
    executing_ = true;
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  // The timer expires at the maximum time point, so its wait ends only when unlock_execution
  // cancels it; the shared_ptr keeps it alive for both the queue and this coroutine.
  auto turn = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  execution_waiters_.push_back(turn);
  boost::system::error_code ec;
  // The cancellation arrives as operation_aborted; redirect_error stores it in ec instead of
  // throwing, since it is the normal handoff.
  co_await turn->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // unlock_execution() handed the lock over by cancelling this wait.
}

void ProposalService::unlock_execution() {
  // executing_ stays true through a handoff, so a newcomer cannot slip in between the release and
  // the woken waiter.
  while (!execution_waiters_.empty()) {
    std::shared_ptr<asio::steady_timer> next = std::move(execution_waiters_.front());
    execution_waiters_.pop_front();
    // cancel() returns how many waits it ended; 0 means that waiter is no longer waiting, so the
    // next one is tried.
    if (next->cancel() > 0) return;  // handed over; a waiter that went away is skipped
  }
  executing_ = false;
}

asio::awaitable<ExecutionOutcome> ProposalService::_execute_proposal(std::string proposal_id, std::int64_t hold_bars,
                                                                     std::int64_t interval_ms, bool is_auto) {
  // Precondition: the caller has placed an InFlightMark for this id before calling.
  if (!is_in_flight(proposal_id)) {
    throw std::logic_error("proposal " + proposal_id + " executed without its in-flight mark");
  }
  co_await lock_execution();
  // Releases the lock on every exit path, early co_returns and exceptions included.
  struct Unlock {
    ProposalService* self;
    ~Unlock() { self->unlock_execution(); }
  } unlock{this};
  const trading::Proposal* stored = store_.get_proposal(proposal_id);
  if (stored == nullptr) throw std::logic_error("proposal " + proposal_id + " is not in the book");
  // The gate and the order work from a copy whose values stay fixed across the suspension below;
  // the stored proposal is looked up again afterwards.
  const trading::Proposal proposal = *stored;

  const risk::RiskCheck check = deps_.gate->check(risk::proposal_view(proposal), store_);
  // A gate rejection yields no position, the gate's reason and an empty order id.
  if (!check.passed) co_return ExecutionOutcome{std::nullopt, check.reason(), ""};

  const std::optional<double> mark = deps_.mid(proposal.symbol);
  // !(*mark > 0) also rejects NaN, because every comparison with NaN is false.
  if (!mark || !std::isfinite(*mark) || !(*mark > 0)) co_return ExecutionOutcome{std::nullopt, kNoMark, ""};

  execution::Order order;
  order.symbol = proposal.symbol;
  order.side = proposal.side;
  order.notional_usd = number_or(proposal.sizing, "notional_usd", 1000.0);
  // max_price defaults to 5% above the mark (mark 66000 gives 69300), and slippage defaults to
  // 0.1.
  order.max_price = number_or(proposal.bounds, "max_price", *mark * 1.05);
  order.max_slippage_pct = number_or(proposal.bounds, "max_slippage_pct", 0.1);

  // The only suspension after the lock; other coroutines may change the store while it waits.
  execution::Fill fill = co_await deps_.place(order, mark);
  // A failed placement passes its reason and any order id back, and no position is built.
  if (!fill.ok) co_return ExecutionOutcome{std::nullopt, fill.reason, fill.order_id};

  if (!(fill.price > 0) || !std::isfinite(fill.price)) {
    // Filled, but the answer carries no usable price: the position exists
    // at the exchange, so the books hold it at the mark the order was sent
    // with rather than lose it; the journal says so.
    store_.add_event("warning", "trade",
                     "成交回报缺少成交价，按标记价 " + pyfmt::fixed(*mark, 2) + " 记账（订单 " + fill.order_id + "）",
                     std::nullopt, proposal_ref(proposal.id));
    fill.price = *mark;
  }

  // Looked up again after the suspension; if the proposal is gone, the copy builds the position
  // and open_position gets nullptr, so no status is set.
  trading::Proposal* current = store_.get_proposal(proposal_id);
  trading::Position pos = _build_position(current != nullptr ? *current : proposal, fill, hold_bars, interval_ms,
                                          is_auto);
  open_position(current, pos);
  co_return ExecutionOutcome{std::move(pos), "", fill.order_id};
}

asio::awaitable<std::optional<trading::Position>> ProposalService::_try_auto_execute(std::string proposal_id,
                                                                                     std::optional<Json> strategy,
                                                                                     std::int64_t hold_bars,
                                                                                     std::int64_t interval_ms) {
  // Yields a position only when the proposal was opened automatically; any other result leaves it
  // to a manual decision.
  trading::Proposal* p = store_.get_proposal(proposal_id);
  // Only a pending proposal that no decision is currently executing is considered.
  if (p == nullptr || p->status != "pending" || is_in_flight(proposal_id)) co_return std::nullopt;
  if (!_qualifies_auto(*p, strategy)) co_return std::nullopt;

  // The dryrun branch never suspends, so it needs no in-flight mark or execution lock.
  if (deps_.mode() == "dryrun") {
    // No order anywhere, and no suspension: a simulated fill at the mark.
    for (const trading::Position& open : store_.positions()) {
      if (open.symbol == p->symbol && open.side == p->side) {
        record(*p, "approve", "rejected", kSameSideSkip, true);
        co_return std::nullopt;
      }
    }
    const risk::RiskCheck check = deps_.gate->check(risk::proposal_view(*p), store_);
    if (!check.passed) {
      const std::string reason = check.reason();
      record(*p, "approve", "rejected", reason, true);
      store_.add_event("warning", "risk", "风控拒绝：" + reason);
      co_return std::nullopt;
    }
    const std::optional<double> mark = deps_.mid(p->symbol);
    // Without a usable mark, the dryrun attempt ends without recording anything.
    if (!mark || !std::isfinite(*mark) || !(*mark > 0)) co_return std::nullopt;
    // The simulated fill leaves filled_size unset, so the position is sized from notional at the
    // mark.
    execution::Fill fill;
    fill.order_id = "dryrun";
    fill.price = *mark;
    fill.fee_usd = 0.0;
    fill.ok = true;
    trading::Position pos = _build_position(*p, fill, hold_bars, interval_ms, true);
    open_position(p, pos);
    record(*p, "approve", "executed", "dryrun", true);
    co_return pos;
  }

  // While signing is down, the proposal stays pending for a manual decision, and the warning
  // repeats only after more than kSigningWarnIntervalMs since the last one.
  if (deps_.signing_status() == "down") {
    const std::int64_t now = deps_.clock();
    if (now - last_signing_warn_ms_ > kSigningWarnIntervalMs) {
      last_signing_warn_ms_ = now;
      store_.add_event("warning", "system", kSigningDownWarning, std::nullopt, proposal_ref(proposal_id));
    }
    co_return std::nullopt;
  }

  // Checked above (pending, not in flight) and marked here, with no
  // suspension in between.
  const InFlightMark marked(in_flight_, proposal_id);
  ExecutionOutcome outcome = co_await _execute_proposal(proposal_id, hold_bars, interval_ms, true);
  const trading::Proposal* after = store_.get_proposal(proposal_id);
  if (after == nullptr) co_return std::nullopt;
  if (!outcome.position) {
    const std::string& reason = outcome.reason;
    // Risk reasons go to the "risk" journal and other non-empty reasons to a separate warning; an
    // empty reason writes no event but is still recorded.
    if (_is_risk_reason(reason)) {
      store_.add_event("warning", "risk", "自动审批风控拒绝：" + reason, std::nullopt, proposal_ref(proposal_id));
    } else if (!reason.empty()) {
      store_.add_event("warning", "orvex", "自动审批撮合失败：" + reason, std::nullopt, proposal_ref(proposal_id));
    }
    // The status is not changed on this path, so the proposal stays pending and ingest announces
    // it for a manual decision.
    record(*after, "approve", "rejected", reason, true);
    co_return std::nullopt;
  }
  const trading::Position& pos = *outcome.position;
  record(*after, "approve", "executed", std::nullopt, true);
  // The event shows the signal's confidence as given, or "low" when absent.
  const Json* conf = member(after->signal, "confidence");
  store_.add_event("success", "trade",
                   "自动审批 开仓 " + side_cn(pos.side) + " " + pos.symbol + " @ " + pyfmt::fixed(pos.entry, 0) + " " +
                       std::to_string(pos.leverage) + "x (conf=" + (conf != nullptr ? raw_text(conf) : "low") +
                       ", margin=$" + pyfmt::fixed(pos.margin_usd, 0) + ")",
                   std::nullopt, position_ref(pos.id));
  logf("[proposals] auto-executed {} — {} {} @ {}", proposal_id, pos.symbol, pos.side, pyfmt::fixed(pos.entry, 0));
  co_return pos;
}

// The deduplication key is read leniently, so a non-object payload gives empty strategy and symbol
// strings here and fails later in build_proposal.
asio::awaitable<Json> ProposalService::ingest(Json payload) {
  const std::int64_t now = deps_.clock();
  const std::string strategy_id = payload.is_object() ? text_or(payload, "strategy_id", "") : "";
  const std::string symbol = payload.is_object() ? text_or(payload, "symbol", "") : "";

  // An active duplicate for the same strategy and symbol answers with its id and status
  // "duplicate", and nothing new is stored.
  if (const trading::Proposal* dup = store_.proposal_store().find_active_duplicate(strategy_id, symbol, now)) {
    co_return Json{{"id", dup->id}, {"status", "duplicate"}};
  }

  // A malformed payload throws from build_proposal before anything is stored.
  trading::Proposal built = build_proposal(payload, now);
  built.id = unique_proposal_id(built.id);
  const std::string id = built.id;
  store_.add_proposal(std::move(built));

  std::optional<Json> strategy;
  try {
    // A configuration failure is logged and leaves strategy empty, so only the global rule can
    // auto-approve.
    strategy = deps_.strategy_config(strategy_id);
  } catch (const std::exception& e) {
    // Without its configuration the strategy's own rule cannot qualify the
    // proposal; it is still announced for a manual decision.
    logf("[proposals] 读取策略配置失败 {}: {}", strategy_id, e.what());
  }
  // Events name the strategy by its configured name, or by its id when the name is missing or
  // empty.
  std::string sname = strategy ? text_or(*strategy, "name", "") : "";
  if (sname.empty()) sname = strategy_id;
  const std::int64_t hold_bars = integer_or(payload, "hold_bars", kDefaultHoldBars);
  const std::int64_t interval_ms = integer_or(payload, "interval_ms", kDefaultIntervalMs);

  std::optional<trading::Position> opened = co_await _try_auto_execute(id, strategy, hold_bars, interval_ms);

  const trading::Proposal* p = store_.get_proposal(id);
  if (p == nullptr) throw std::logic_error("proposal " + id + " left the book");
  std::string tag;
  // The research tag is added only when stance is a non-empty string.
  if (const Json* research = member(p->research, "stance"); research != nullptr && research->is_string() &&
                                                              !research->get_ref<const std::string&>().empty()) {
    tag = "｜研究:" + research->get<std::string>();
  }
  // raw_text keeps the numbers as given: entry 66000 shows "66000", rr 3.0 shows "3.0", and a
  // missing field shows "None".
  const std::string tail = p->symbol + " " + side_cn(p->side) + " @ " + raw_text(member(p->signal, "entry")) +
                           "，RR " + raw_text(member(p->signal, "rr")) + tag;
  // An executed proposal pushes a status update and the new position; otherwise the full proposal
  // is pushed as new.
  if (opened) {
    store_.add_event("info", "orvex", "[" + sname + "] 自动通过：" + tail, std::nullopt, proposal_ref(id));
    push("proposal.update", Json{{"id", id}, {"status", "executed"}});
    push("position.update", position_view(*opened));
  } else {
    store_.add_event("info", "orvex", "[" + sname + "] 新提案：" + tail, std::nullopt, proposal_ref(id));
    push("proposal.new", Json(*p));
  }
  // The status comes from the book: "executed" after an automatic open, otherwise "pending".
  co_return Json{{"id", id}, {"status", p->status}};
}

// Errors carry HTTP-like codes: 422 for an unknown decision, 404 for an unknown id, 409 for a
// proposal that is in flight or not pending.
asio::awaitable<Json> ProposalService::decide(std::string proposal_id, std::string decision) {
  if (decision != "approve" && decision != "reject") {
    throw ProposalDecisionError(422, "decision 应为 approve 或 reject");
  }
  trading::Proposal* p = store_.get_proposal(proposal_id);
  if (p == nullptr) throw ProposalDecisionError(404, "提案不存在");
  // A proposal being executed by the automatic path cannot be decided manually at the same time.
  if (is_in_flight(proposal_id)) throw ProposalDecisionError(409, "提案正在执行中");

  const std::int64_t now = deps_.clock();
  // Expiry applies only when expires_at is strictly before now: expires_at 1000 is expired at 1001
  // but not at 1000. Either decision on an expired proposal gets an "expired" answer, not an
  // error.
  const bool past_ttl = p->expires_at < now;
  if (past_ttl && (p->status == "pending" || p->status == "expired")) {
    p->status = "expired";
    record(*p, decision, "expired", kTtlPassed, false);
    co_return decision_answer(proposal_id, "expired", std::nullopt, kTtlPassed);
  }
  // Executed, rejected, approved or any other non-pending status is refused with state_detail's
  // text.
  if (p->status != "pending") throw ProposalDecisionError(409, state_detail(p->status));

  if (decision == "reject") {
    p->status = "rejected";
    store_.add_event("info", "orvex", "拒绝 " + p->symbol + " " + side_cn(p->side) + " 提案");
    record(*p, "reject", "rejected", std::nullopt, false);
    co_return decision_answer(proposal_id, "rejected", std::nullopt, std::nullopt);
  }

  // Read from sizing, where build_proposal copied the payload's hold_bars and interval_ms.
  const std::int64_t hold_bars = integer_or(p->sizing, "hold_bars", kDefaultHoldBars);
  const std::int64_t interval_ms = integer_or(p->sizing, "interval_ms", kDefaultIntervalMs);
  // Pending and not in flight, checked above; marked here before the first
  // suspension, so no other decision or attempt can start an execution.
  const InFlightMark marked(in_flight_, proposal_id);
  ExecutionOutcome outcome = co_await _execute_proposal(proposal_id, hold_bars, interval_ms, false);
  // p is looked up again after the suspension instead of reusing the pointer taken before it.
  p = store_.get_proposal(proposal_id);
  if (p == nullptr) throw std::logic_error("proposal " + proposal_id + " left the book");

  if (!outcome.position) {
    // Unlike the automatic path, a failed manual approval marks the proposal rejected.
    p->status = "rejected";
    if (_is_risk_reason(outcome.reason)) {
      store_.add_event("warning", "risk", "风控拒绝：" + outcome.reason, std::nullopt, proposal_ref(proposal_id));
    }
    record(*p, "approve", "rejected", outcome.reason, false);
    co_return decision_answer(proposal_id, "rejected", std::nullopt, outcome.reason);
  }
  const trading::Position& pos = *outcome.position;
  record(*p, "approve", "executed", std::nullopt, false);
  store_.add_event("success", "trade",
                   "开仓 " + side_cn(pos.side) + " " + pos.symbol + " @ " + pyfmt::fixed(pos.entry, 0) + " " +
                       std::to_string(pos.leverage) + "x",
                   std::nullopt, position_ref(pos.id));
  push("proposal.update", Json{{"id", proposal_id}, {"status", "executed"}});
  push("position.update", position_view(pos));
  // The answer says "approved" and carries the exchange order id; the stored status was set to
  // executed by open_position.
  co_return decision_answer(proposal_id, "approved", outcome.order_id, std::nullopt);
}

// Stores a fixed long proposal with a sample signal, sizing, cost and research; it bypasses
// build_proposal, deduplication and auto-approval, and stays pending.
Json ProposalService::create_debug_proposal() {
  const std::int64_t now = deps_.clock();
  trading::Proposal p;
  // The base id has no strategy suffix, and unique_proposal_id appends _2, _3 on a clash.
  p.id = unique_proposal_id("prop_" + std::to_string(now));
  p.created_at = now;
  p.expires_at = now + kDebugValidForMs;
  p.status = "pending";
  p.symbol = "BTC-PERP";
  p.side = "long";
  p.source = Json{{"strategy", "momentum_breakout_5m"}, {"orvex", true}};
  p.signal = Json{{"entry", 66000},       {"stop_loss", 65400},      {"take_profit", 67800},
                  {"rr", 3.0},            {"confidence", "medium"}, {"strategy_confidence", "high"}};
  p.sizing = Json{{"margin_usd", 100}, {"leverage", 10}, {"notional_usd", 1000}};
  p.est_cost = Json{{"entry_fee_usd", 0.45},
                    {"exit_fee_usd", 0.45},
                    {"round_trip_fee_usd", 0.9},
                    {"fee_pct_of_margin", 0.9},
                    {"est_funding_usd", -1.32},
                    {"breakeven_move_pct", 0.09},
                    {"assumptions",
                     {{"taker_fee_pct", 0.045}, {"hold_bars_for_funding", 48}, {"funding_rate_pct_h", 0.011}}}};
  p.rationale =
      "资金费小幅为正、价格刚突破近端 swing high 且站上 EMA50，动量延续概率偏高；但距离入场已有一定涨幅，追多需控制仓位。";
  p.bounds = Json{{"max_price", 70000}, {"max_slippage_pct", 0.1}, {"valid_for_ms", 60000}};
  p.risk_check = Json{{"passed", true}, {"notes", Json::array()}};
  p.research = Json{{"stance", "caution"},
                    {"confidence", "medium"},
                    {"rationale", "动量延续概率偏高，但已追高，建议控制仓位。"},
                    {"key_risks", Json::array({"追高回撤风险", "资金费持续为正侵蚀多头收益"})},
                    {"model", "claude-opus-4-8"}};
  const std::string id = p.id;
  const std::string title = "测试提案：" + p.symbol + " " + side_cn(p.side) + " @ " +
                            raw_text(member(p.signal, "entry")) + "，RR " + raw_text(member(p.signal, "rr"));
  // Serialized before p is moved into the store, because the push below needs the full record.
  const Json record_json = Json(p);
  store_.add_proposal(std::move(p));
  store_.add_event("info", "orvex", title, std::nullopt, proposal_ref(id));
  push("proposal.new", record_json);
  return Json{{"id", id}, {"status", "pending"}};
}

}  // namespace orvex::engine
