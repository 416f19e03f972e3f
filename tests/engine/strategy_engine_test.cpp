// The strategy engine on candle close: which strategies run on which symbol,
// cooldowns, bars, the payload, the confidence merge, the two logs, and how
// failures of the research note and the ingest end (or do not end) a run.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/chat_service.hpp"
#include "ai/research.hpp"
#include "config/settings.hpp"
#include "core/pyfmt.hpp"
#include "fake_http.hpp"
#include "engine/strategy_engine.hpp"
#include "persistence/db.hpp"
#include "persistence/schema.hpp"
#include "persistence/signal_repo.hpp"
#include "persistence/strategy_repo.hpp"
#include "test_support.hpp"
#include "trading/store.hpp"

namespace orvex::engine {
namespace {

namespace asio = boost::asio;
namespace db = orvex::persistence;

// 2026-06-16 00:00:00 UTC, an hour boundary.
constexpr std::int64_t kT0 = 1'781'568'000'000;
// Tests StrategyEngine's work on each candle close: the pure helpers it uses, how it reads bars,
// the payload it builds for one strategy, the market filter, the cooldown, whole runs with their
// two logs, and how ingest or research failures affect a run. The fixture points persistence at a
// temporary directory and empties the strategy library. It gives the engine a FakeMarket with the
// same breakout candles for BTC-PERP and ETH-PERP, plus dependencies that record into member
// fields: ingested payloads, the coins asked for long/short ratios, research requests, and the
// heartbeat. The engine's clock returns now_, and close_at sets now_ before running
// on_candle_close to completion through run_sync. Most cases build a fresh engine, so cooldown
// state never carries from one case to the next.
constexpr std::int64_t k5m = 300'000;
constexpr std::int64_t kMin = 60'000;

template <typename T>
T run_sync(asio::awaitable<T> task) {
  asio::io_context ctx;
  std::future<T> done = asio::co_spawn(ctx, std::move(task), asio::use_future);
  ctx.run();
  return done.get();
}

// 80 closed candles from `t0`: quiet (high 99, low 98) with a swing high of
// 100 six bars back and swing lows of 96 and 97, then a close of 100.06 that
// breaks it: a momentum breakout goes long at 100.06, stop 96.
market::BarSeries breakout_candles(std::int64_t t0 = kT0) {
  // push_back takes high, low, close and time in that order. Bars 0 to 78 close at 98.5. Bar 73
  // has the 100 high (six bars before the last one), and bars 55 and 65 have the 96 and 97 lows.
  // Bar 79 closes at 100.06.
  market::BarSeries s;
  for (int k = 0; k < 79; ++k) {
    const double low = k == 55 ? 96.0 : (k == 65 ? 97.0 : 98.0);
    s.push_back(k == 73 ? 100.0 : 99.0, low, 98.5, t0 + k * k5m);
  }
  s.push_back(100.06, 98.0, 100.06, t0 + 79 * k5m);
  return s;
}

// `hours` whole hours of 5-minute candles whose hourly closes rise 0.2 % an
// hour (hourly highs and lows 0.1 % around the close).
market::BarSeries hourly_uptrend_candles(int hours, std::int64_t t0 = kT0) {
  // The 12 five-minute candles of an hour share one close, and the close grows by 0.2 % per hour.
  // For example, hour 0 closes at 100 and hour 1 at 100.2.
  market::BarSeries s;
  double close = 100.0;
  for (int h = 0; h < hours; ++h) {
    for (int k = 0; k < 12; ++k) s.push_back(close * 1.001, close * 0.999, close, t0 + (h * 12 + k) * k5m);
    close *= 1.002;
  }
  return s;
}

// `n` flat candles starting `offset_min` minutes after kT0.
market::BarSeries flat_candles(std::size_t n, int offset_min) {
  // Each candle has high 101, low 99 and close 100. The start offset controls where the hour
  // boundaries fall in the hourly-bar test.
  market::BarSeries s;
  for (std::size_t k = 0; k < n; ++k) {
    s.push_back(101.0, 99.0, 100.0, kT0 + offset_min * kMin + static_cast<std::int64_t>(k) * k5m);
  }
  return s;
}

// Momentum breakout as the library seeds it.
const Json kBreakoutParams = Json{{"swing_n", 4}, {"rr_target", 3.0}, {"max_hold_bars", 48}, {"ema_period", 50}};
// A 1-hour trend strategy that signals on hourly_uptrend_candles.
const Json kTrendParams =
    Json{{"ema_period", 5}, {"breakout_bars", 3}, {"ema_slope_lookback", 2}, {"max_hold_bars", 48}};

// A pipeline whose three steps all hit on one bar when the long/short ratio
// shows a surge and whale divergence (kLsrHits): it goes long at the close.
const Json kLsrSteps = Json::array({Json{{"block", "lsr_delta_surge"}, {"role", "trigger"}},
                                    Json{{"block", "lsr_whale_divergence"}, {"role", "confirm"}},
                                    Json{{"block", "entry_market"}, {"role", "execute"}}});
// deps.lsr returns this same datum for every coin, so each pipeline run on any symbol sees the
// surge.
const Json kLsrHits = Json{{"source", "test"}, {"delta_2m", -0.002}, {"long_whales", 900}, {"short_whales", 100}};

// Stands in for the market feed with fixed maps; the tests change candles between cases.
struct FakeMarket {
  std::map<std::string, market::BarSeries, std::less<>> candles;
  trading::PriceMap mid_map;
  trading::PriceMap funding_map;

  MarketAccess access() {
    MarketAccess m;
    m.get_bars = [this](std::string_view symbol, std::size_t min_bars,
                        std::size_t max_bars) -> std::optional<market::BarSeries> {
      auto it = candles.find(symbol);
      // A symbol with fewer than min_bars candles gives no series at all, not a short one.
      if (it == candles.end() || it->second.size() < min_bars) return std::nullopt;
      const market::BarSeries& all = it->second;
      // Keeps only the newest max_bars candles. For example, 700 candles with a maximum of 600
      // start from index 100.
      const std::size_t from = all.size() > max_bars ? all.size() - max_bars : 0;
      market::BarSeries out;
      for (std::size_t k = from; k < all.size(); ++k) out.push_back(all.h[k], all.l[k], all.c[k], all.t[k]);
      return out;
    };
    m.get_mid = [this](std::string_view s) { return lookup(mid_map, s); };
    // Funding is only set for BTC-PERP, so an ETH lookup returns nullopt.
    m.get_funding = [this](std::string_view s) { return lookup(funding_map, s); };
    m.mids = [this] { return mid_map; };
    return m;
  }

  static std::optional<double> lookup(const trading::PriceMap& m, std::string_view s) {
    auto it = m.find(s);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
};

// Records the payload and answers like an accepted, pending proposal.
asio::awaitable<Json> record_payload(std::vector<Json>* sink, Json payload) {
  sink->push_back(std::move(payload));
  co_return Json{{"id", "prop_1"}, {"status", "pending"}};
}

asio::awaitable<Json> refuse_payload(std::vector<Json>* sink, Json payload) {
  // The payload is recorded before the throw, so a test can see which proposal the failure ended
  // on.
  sink->push_back(std::move(payload));
  throw std::runtime_error("提案存储失败");
  co_return Json();
}

// The test-side research service. Every request is kept; the reply is the note, or a throw when
// failure is non-empty.
struct Research {
  std::vector<EnrichRequest> requests;
  std::optional<Json> note;
  std::string failure;  // non-empty: the enrichment throws this
};

asio::awaitable<std::optional<Json>> answer_research(Research* research, EnrichRequest request) {
  research->requests.push_back(std::move(request));
  if (!research->failure.empty()) throw std::runtime_error(research->failure);
  co_return research->note;
}

class StrategyEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own data directory under the temporary path, so databases never leak
    // between tests.
    db::set_data_dir_for_tests(tmp_.path() / "data");
    db::init_db();
    SQLite::Database conn = db::get_conn();
    // init_db may leave strategies behind; deleting them means only the strategies added by the
    // test run.
    conn.exec("DELETE FROM strategies");  // each test lists its own
    market_.candles["BTC-PERP"] = breakout_candles();
    market_.candles["ETH-PERP"] = breakout_candles();
    // The mid price of 100.1 becomes the "mark" in the research request's market context.
    market_.mid_map = {{"BTC-PERP", 100.1}, {"ETH-PERP", 100.1}};
    market_.funding_map = {{"BTC-PERP", 0.0000125}};
  }
  void TearDown() override { db::set_data_dir_for_tests(std::nullopt); }

  // Strategies are created enabled. A disabled one is created first and then updated, and the
  // result of the update replaces the record.
  static Json add_strategy(const std::string& name, const std::string& type, const Json& params,
                           const Json& steps = Json::array(), const std::string& status = "active",
                           bool enabled = true) {
    db::NewStrategy s;
    s.name = name;
    s.strategy_type = type;
    s.params = params;
    s.steps = steps;
    s.status = status;
    Json record = db::create_strategy(s);
    // Dereferences the update result without a check; this relies on the id just created.
    if (!enabled) record = *db::update_strategy(record["id"].get<std::string>(), Json{{"enabled", false}});
    return record;
  }

  std::unique_ptr<StrategyEngine> make_engine(bool failing_ingest = false) {
    StrategyEngineDeps deps;
    deps.market = market_.access();
    std::vector<Json>* sink = &payloads_;
    // With failing_ingest, every proposal throws after being recorded.
    if (failing_ingest) {
      deps.ingest = [sink](Json p) { return refuse_payload(sink, std::move(p)); };
    } else {
      deps.ingest = [sink](Json p) { return record_payload(sink, std::move(p)); };
    }
    deps.store = store_;
    std::vector<std::string>* coins = &lsr_coins_;
    deps.lsr = [coins](std::string coin) -> std::optional<Json> {
      coins->push_back(coin);
      return kLsrHits;
    };
    // enrich_ takes precedence over the recording Research service. With neither set, deps.enrich
    // is left untouched.
    if (enrich_) {
      deps.enrich = enrich_;
    } else if (with_research_) {
      Research* research = &research_;
      deps.enrich = [research](EnrichRequest r) { return answer_research(research, std::move(r)); };
    }
    // The clock reads now_ on each call, so close_at controls every time the engine records.
    deps.set_heartbeat = [this](std::int64_t t) { heartbeat_ = t; };
    deps.clock = [this] { return now_; };
    return std::make_unique<StrategyEngine>(std::move(deps));
  }

  // One candle-close run at `at`.
  void close_at(StrategyEngine& engine, std::int64_t at, const std::string& symbol = "BTC-PERP") {
    // now_ must be set before the run, because both the cooldown and the logged created_at come
    // from the clock.
    now_ = at;
    run_sync(engine.on_candle_close(symbol));
  }

  orvex::testing::TempDir tmp_;
  FakeMarket market_;
  std::shared_ptr<trading::Store> store_ =
      std::make_shared<trading::Store>(trading::ThreadAffinity::bound_to_current_thread());
  std::vector<Json> payloads_;
  std::vector<std::string> lsr_coins_;
  Research research_;
  bool with_research_ = false;
  EnrichFn enrich_;  // when set, the engine's research enrichment
  std::int64_t heartbeat_ = 0;
  // Defaults to the end of the 80th breakout candle, the close that the payload expectations were
  // built on.
  std::int64_t now_ = kT0 + 80 * k5m;
};

// ------------------------------------------------------------ pure pieces

TEST(StrategyEngineRules, ConfidenceMergeOnlyLowers) {
  // The merged confidence never rises above the strategy's own. "caution" caps it at medium and
  // "against" makes it low. A missing, unknown or non-text note confidence counts as low, while a
  // missing stance leaves the note's cap as the only limit.
  struct Case {
    std::string strategy;
    Json note;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"high", Json{{"stance", "caution"}, {"confidence", "high"}}, "medium"},
      {"high", Json{{"stance", "support"}, {"confidence", "low"}}, "low"},
      {"high", Json{{"stance", "against"}, {"confidence", "high"}}, "low"},
      {"high", Json{{"stance", "caution"}, {"confidence", "medium"}}, "medium"},
      {"medium", Json{{"stance", "support"}, {"confidence", "high"}}, "medium"},  // never raised
      {"low", Json{{"stance", "caution"}, {"confidence", "high"}}, "low"},
      {"medium", Json{{"rationale", "无置信度"}}, "low"},  // an absent cap is "low"
      {"high", Json{{"confidence", "high"}}, "high"},    // an absent stance is neutral
      {"medium", Json{{"stance", "support"}, {"confidence", "extreme"}}, "low"},
      {"medium", Json{{"stance", "support"}, {"confidence", 2}}, "low"},
  };
  for (const Case& c : cases) EXPECT_EQ(_merge_confidence(c.strategy, c.note), c.want) << c.note.dump();
}

TEST(StrategyEngineRules, CostEstimateAndPriceBound) {
  // 5-minute strategy, 48 hold bars, the engine's constants.
  EXPECT_EQ(dump_json(_cost_est(kMarginUsd, kLeverage)),
            R"({"entry_fee_usd":0.45,"exit_fee_usd":0.45,"round_trip_fee_usd":0.9,"fee_pct_of_margin":0.45,)"
            R"("est_funding_usd":-0.44,"breakeven_move_pct":0.09,"assumptions":{"taker_fee_pct":0.045,)"
            R"("hold_bars_for_funding":48,"funding_rate_pct_h":0.011}})");
  // A 1-hour strategy counts one bar per hour.
  EXPECT_EQ(_cost_est(kMarginUsd, kLeverage, kTakerFeePct, kFundingPctPerHour, 48, 1)["est_funding_usd"], -5.28);
  // Zero margin must give 0.0 rather than a division result.
  EXPECT_EQ(_cost_est(0.0, kLeverage)["fee_pct_of_margin"], 0.0);

  struct Bound {
    std::string side;
    double want;
  };
  // 60000 becomes 60120 for a long and 59880 for a short, which is 0.2 % either way; any other
  // side returns the price unchanged.
  for (const Bound& b : std::vector<Bound>{{"long", 60120.0}, {"short", 59880.0}, {"flat", 60000.0}}) {
    EXPECT_EQ(pyfmt::round(price_bound(b.side, 60000.0), 2), b.want) << b.side;
  }

  EXPECT_EQ(interval_ms_of("5m"), 300'000);
  EXPECT_EQ(interval_ms_of("1h"), 3'600'000);
  // An unknown interval falls back to five minutes.
  EXPECT_EQ(interval_ms_of("4h"), 300'000);
  // The cooldown is the interval minus 30 s (300000 becomes 270000), clamped at 0 for intervals
  // shorter than that, as with 20000.
  EXPECT_EQ(cooldown_ms(interval_ms_of("5m")), 270'000);
  EXPECT_EQ(cooldown_ms(interval_ms_of("1h")), 3'570'000);
  EXPECT_EQ(cooldown_ms(20'000), 0);
  EXPECT_EQ(confidence_rank("high"), 2);
  // The rank lookup is case-sensitive: "HIGH" ranks 0, the same as an unknown value.
  EXPECT_EQ(confidence_rank("HIGH"), 0);
}

// ------------------------------------------------------------ bars

TEST_F(StrategyEngineTest, HourlyBarsDependOnAlignmentAndNeedThree) {
  struct Case {
    std::size_t candles;
    int offset_min;  // first candle's minute within its hour
    std::optional<std::size_t> hours;
  };
  // From these rows, an incomplete last hour is dropped but a partial first hour is kept, and
  // fewer than three hourly bars gives none. For example, 35 candles from minute 0 make 12, 12 and
  // 11, which leaves 2 complete hours.
  const std::vector<Case> cases = {
      {35, 0, std::nullopt},  // 12 + 12 + 11: the third hour is incomplete
      {35, 5, 3u},            // 11 + 12 + 12
      {35, 55, 3u},           // 1 + 12 + 12 + 10
      {36, 0, 3u},
      {11, 0, std::nullopt},  // under the 12 candles asked for
  };
  for (const Case& c : cases) {
    market_.candles["BTC-PERP"] = flat_candles(c.candles, c.offset_min);
    const std::unique_ptr<StrategyEngine> engine = make_engine();
    const std::optional<market::BarSeries> bars = engine->_bars_for("BTC-PERP", "1h");
    ASSERT_EQ(bars.has_value(), c.hours.has_value()) << c.candles << " from minute " << c.offset_min;
    if (bars) {
      EXPECT_EQ(bars->size(), *c.hours) << c.candles << " from minute " << c.offset_min;
    }
  }
  // Five-minute strategies take 30 to 600 candles as they are.
  market_.candles["BTC-PERP"] = flat_candles(29, 0);
  EXPECT_FALSE(make_engine()->_bars_for("BTC-PERP", "5m"));
  market_.candles["BTC-PERP"] = flat_candles(700, 0);
  const std::optional<market::BarSeries> five = make_engine()->_bars_for("BTC-PERP", "5m");
  ASSERT_TRUE(five);
  EXPECT_EQ(five->size(), 600u);
  // With 700 candles the newest 600 are kept, so the last time is that of candle 699.
  EXPECT_EQ(five->t.back(), kT0 + 699 * k5m);
}

// ------------------------------------------------------------ one payload

TEST_F(StrategyEngineTest, PayloadOfABreakoutInKeyOrder) {
  const Json s = add_strategy("动量突破", "momentum_breakout", kBreakoutParams);
  const std::unique_ptr<StrategyEngine> engine = make_engine();
  const std::int64_t now = kT0 + 80 * k5m;
  // make_proposal_payload also writes the signal log, which is checked below. Without an enrich
  // dependency, research is null and both confidences stay medium.
  const std::optional<Json> payload = run_sync(engine->make_proposal_payload(s, "BTC-PERP", now, std::nullopt));
  ASSERT_TRUE(payload);
  const std::string id = s["id"].get<std::string>();
  // The dump is compared as exact text, so key order and number formatting are part of the check.
  // max_price 100.26 is price_bound for a long at 100.06: 100.06 × 1.002 = 100.26012.
  EXPECT_EQ(dump_json(*payload),
            R"({"symbol":"BTC-PERP","side":"long","strategy_id":")" + id +
                R"(","strategy_name":"动量突破","signal":{"entry":100.06,"stop_loss":96.0,"take_profit":112.06,)"
                R"("rr":3.0,"confidence":"medium","strategy_confidence":"medium"},)"
                R"("sizing":{"margin_usd":100.0,"leverage":10,"notional_usd":1000.0},)"
                R"("est_cost":{"entry_fee_usd":0.45,"exit_fee_usd":0.45,"round_trip_fee_usd":0.9,)"
                R"("fee_pct_of_margin":0.45,"est_funding_usd":-0.44,"breakeven_move_pct":0.09,)"
                R"("assumptions":{"taker_fee_pct":0.045,"hold_bars_for_funding":48,"funding_rate_pct_h":0.011}},)"
                R"("rationale":"5m 突破确认 swing high @ 100，EMA50 上方",)"
                R"("bounds":{"max_price":100.26,"max_slippage_pct":0.1,"valid_for_ms":30000},)"
                R"("research":null,"hold_bars":48,"interval_ms":300000})");

  const std::vector<Json> signals = db::list_signals(std::nullopt, 10);
  ASSERT_EQ(signals.size(), 1u);
  // The logged row has id 1 in the fresh table, and its created_at is the now passed in.
  EXPECT_EQ(dump_json(signals[0]), R"({"id":1,"strategy_id":")" + id +
                                       R"(","strategy_name":"动量突破","symbol":"BTC-PERP","side":"long",)"
                                       R"("entry":100.06,"stop_loss":96.0,"take_profit":112.06,"confidence":"medium",)"
                                       R"("reason":"5m 突破确认 swing high @ 100，EMA50 上方","created_at":)" +
                                       std::to_string(now) + R"(,"status":"logged"})");
}

TEST_F(StrategyEngineTest, MarketFilter) {
  struct Case {
    Json params;
    std::string symbol;
    bool evaluated;
  };
  auto with = [](Json extra) {
    Json p = kBreakoutParams;
    for (const auto& item : extra.items()) p[item.key()] = item.value();
    return p;
  };
  // The expectations show these rules: "market" is a coin matched against the symbol, and
  // "markets" entries may be coins or full symbols. A bare string counts as one entry, an empty
  // list falls back to "market", and no filter at all matches every symbol. A non-text market
  // matches nothing.
  const std::vector<Case> cases = {
      {with({{"market", "BTC"}}), "BTC-PERP", true},
      {with({{"market", "BTC"}}), "ETH-PERP", false},
      {with({{"markets", Json::array({"BTC-PERP"})}}), "BTC-PERP", true},
      {with({{"markets", Json::array({"BTC-PERP"})}}), "ETH-PERP", false},
      {with({{"markets", Json::array({"SOL", "ETH"})}}), "ETH-PERP", true},
      {with({{"markets", "ETH"}}), "ETH-PERP", true},
      {with({{"markets", Json::array()}, {"market", "ETH"}}), "BTC-PERP", false},  // an empty list defers to market
      {with({{"markets", Json::array()}}), "ETH-PERP", true},                       // no filter
      {kBreakoutParams, "ETH-PERP", true},
      {with({{"market", 5}}), "BTC-PERP", false},  // unreadable: trades nowhere
  };
  for (const Case& c : cases) {
    // The config is built in memory with id "s1" and never stored, so the filter is tested apart
    // from the library.
    Json cfg = Json{{"id", "s1"}, {"name", "filter"}, {"strategy_type", "momentum_breakout"}, {"params", c.params}};
    const std::unique_ptr<StrategyEngine> engine = make_engine();
    const std::optional<Json> payload =
        run_sync(engine->make_proposal_payload(cfg, c.symbol, now_, std::nullopt));
    EXPECT_EQ(payload.has_value(), c.evaluated) << c.params.dump() << " on " << c.symbol;
  }
}

TEST_F(StrategyEngineTest, StrategiesThatCannotBeBuiltYieldNothingSilently) {
  // These cover bad steps_json text, an empty step list, a text rr_target, an unknown type, a
  // composite without parameters, and text where integers are expected.
  const std::vector<Json> configs = {
      Json{{"id", "p1"}, {"strategy_type", "pipeline"}, {"params", Json::object()}, {"steps_json", "[{not json"}},
      Json{{"id", "p2"}, {"strategy_type", "pipeline"}, {"params", Json::object()}, {"steps", Json::array()}},
      Json{{"id", "p3"}, {"strategy_type", "pipeline"}, {"params", Json{{"rr_target", "2"}}}, {"steps", kLsrSteps}},
      Json{{"id", "c1"}, {"strategy_type", "no_such_type"}, {"params", Json::object()}},
      Json{{"id", "c2"}, {"strategy_type", "composite"}, {"params", Json::object()}},
      Json{{"id", "c3"}, {"strategy_type", "momentum_breakout"}, {"params", Json{{"swing_n", "four"}}}},
      Json{{"id", "c4"}, {"strategy_type", "momentum_breakout"}, {"params", Json{{"max_hold_bars", "long"}}}},
  };
  orvex::testing::CapturedStdout out;
  for (const Json& cfg : configs) {
    const std::unique_ptr<StrategyEngine> engine = make_engine();
    EXPECT_FALSE(run_sync(engine->make_proposal_payload(cfg, "BTC-PERP", now_, std::nullopt))) << cfg.dump();
  }
  // Every config is rejected without printing anything and without writing a signal.
  EXPECT_EQ(out.take(), "");
  EXPECT_TRUE(db::list_signals(std::nullopt, 10).empty());
}

// ------------------------------------------------------------ cooldown

TEST_F(StrategyEngineTest, FiveMinuteCooldown) {
  struct Case {
    std::int64_t gap_ms;
    std::size_t payloads;
  };
  // Two closes apart by 270000 ms or more both propose, and anything shorter proposes once. The
  // boundary, exactly the five-minute cooldown, is inclusive.
  const std::vector<Case> cases = {{5 * kMin, 2}, {1 * kMin, 1}, {270'000, 2}, {269'999, 1}};
  add_strategy("动量突破", "momentum_breakout", kBreakoutParams);
  for (const Case& c : cases) {
    payloads_.clear();
    const std::unique_ptr<StrategyEngine> engine = make_engine();
    const std::int64_t first = kT0 + 80 * k5m;
    close_at(*engine, first);
    close_at(*engine, first + c.gap_ms);
    EXPECT_EQ(payloads_.size(), c.payloads) << c.gap_ms;
    // The cooldown is per symbol.
    close_at(*engine, first + c.gap_ms, "ETH-PERP");
    EXPECT_EQ(payloads_.size(), c.payloads + 1) << c.gap_ms;
  }
}

TEST_F(StrategyEngineTest, HourlyStrategyProposesAgainOnTheTwelfthClose) {
  market_.candles["BTC-PERP"] = hourly_uptrend_candles(40);
  add_strategy("趋势", "ema_trend", kTrendParams);
  const std::unique_ptr<StrategyEngine> engine = make_engine();
  // 40 hours are 480 candles, so the first close is the end of the data; the bars do not change
  // across the 25 closes.
  const std::int64_t first = kT0 + 40 * 12 * k5m;
  std::vector<int> proposed_at;
  for (int k = 0; k <= 24; ++k) {
    const std::size_t before = payloads_.size();
    close_at(*engine, first + k * k5m);
    if (payloads_.size() > before) proposed_at.push_back(k);
  }
  // The cooldown of 3570000 ms is 11.9 five-minute closes. The 11th close (3300000 ms later) is
  // still too early, so proposals come at closes 0, 12 and 24.
  EXPECT_EQ(proposed_at, (std::vector<int>{0, 12, 24}));
  ASSERT_FALSE(payloads_.empty());
  const Json& p = payloads_.front();
  EXPECT_EQ(p["interval_ms"], 3'600'000);
  EXPECT_EQ(p["hold_bars"], 48);
  EXPECT_EQ(p["est_cost"]["est_funding_usd"], -5.28);
  EXPECT_EQ(p["est_cost"]["assumptions"]["hold_bars_for_funding"], 48);
}

// ------------------------------------------------------------ whole runs

TEST_F(StrategyEngineTest, CandleCloseRunsActiveEnabledStrategiesInOrder) {
  with_research_ = true;
  research_.note = Json{{"rationale", "研究结论"},  {"confidence", "low"}, {"stance", "support"},
                        {"key_risks", Json::array({"波动"})}, {"model", "test"}};
  // Only this strategy and the pipeline below should run: the "lab" one has the wrong status, the
  // next one is disabled, and the last one trades ETH only.
  const Json breakout = add_strategy("动量突破", "momentum_breakout", kBreakoutParams);
  add_strategy("实验", "momentum_breakout", kBreakoutParams, Json::array(), "lab");
  add_strategy("停用", "momentum_breakout", kBreakoutParams, Json::array(), "active", false);
  const Json pipeline = add_strategy("多空比管道", "pipeline", Json{{"market", "BTC"}}, kLsrSteps);
  add_strategy("以太", "momentum_breakout", Json{{"market", "ETH"}});

  const std::unique_ptr<StrategyEngine> engine = make_engine();
  const std::int64_t now = kT0 + 80 * k5m;
  close_at(*engine, now);

  // The heartbeat is set to the clock's time for this run.
  EXPECT_EQ(heartbeat_, now);
  ASSERT_EQ(payloads_.size(), 2u);
  EXPECT_EQ(payloads_[0]["strategy_id"], breakout["id"]);
  EXPECT_EQ(payloads_[1]["strategy_id"], pipeline["id"]);

  // The research note lowers the confidence and gives the rationale.
  const Json& first = payloads_[0];
  // A "support" note with low confidence lowers medium to low. strategy_confidence keeps the
  // strategy's own medium.
  EXPECT_EQ(first["signal"]["confidence"], "low");
  EXPECT_EQ(first["signal"]["strategy_confidence"], "medium");
  EXPECT_EQ(first["rationale"], "研究结论");
  EXPECT_EQ(first["research"], *research_.note);

  // What the research was asked.
  ASSERT_EQ(research_.requests.size(), 2u);
  const EnrichRequest& asked = research_.requests[0];
  EXPECT_EQ(asked.strategy_name, "动量突破");
  EXPECT_EQ(asked.symbol, "BTC-PERP");
  EXPECT_EQ(asked.side, "long");
  EXPECT_EQ(asked.strategy_reason, "5m 突破确认 swing high @ 100，EMA50 上方");
  EXPECT_EQ(dump_json(asked.signal),
            R"({"entry":100.06,"stop_loss":96.0,"take_profit":112.06,"rr":3.0,"confidence":"medium"})");
  // The last 20 bars: closes 98.5 ... 100.06, highs up to 100.06, the swing low 97.
  EXPECT_EQ(dump_json(asked.market), R"({"mark":100.1,"funding":1.25e-05,"interval":"5m","window":20,)"
                                     R"("change_pct":1.58,"high":100.06,"low":97.0,"equity":1000.0,)"
                                     R"("open_positions":0})");

  // The pipeline got the symbol's long/short ratio and went long at the close.
  EXPECT_EQ(lsr_coins_, std::vector<std::string>{"BTC"});
  const Json& second = payloads_[1];
  EXPECT_EQ(second["side"], "long");
  EXPECT_EQ(second["signal"]["entry"], 100.06);
  EXPECT_EQ(second["hold_bars"], 48);
  EXPECT_EQ(second["strategy_name"], "多空比管道");

  // Both signals logged, newest (equal times: last inserted) first.
  const std::vector<Json> signals = db::list_signals(std::nullopt, 10);
  ASSERT_EQ(signals.size(), 2u);
  EXPECT_EQ(signals[0]["strategy_id"], pipeline["id"]);
  EXPECT_EQ(signals[0]["reason"], "lsr_delta_surge ✓ → lsr_whale_divergence ✓ → entry_market ✓｜入场:市价 止盈:固定RR2.0");
  EXPECT_EQ(signals[1]["strategy_id"], breakout["id"]);
  EXPECT_EQ(signals[1]["created_at"], now);

  // The pipeline's step state: one row, the last snapshot.
  const std::vector<Json> status = db::list_pipeline_status(std::nullopt);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["strategy_id"], pipeline["id"]);
  EXPECT_EQ(status[0]["strategy_name"], "多空比管道");
  EXPECT_EQ(status[0]["symbol"], "BTC-PERP");
  EXPECT_EQ(status[0]["phase"], "PipelinePhase.CONFIRMED");
  EXPECT_EQ(status[0]["created_at"], now);
  ASSERT_EQ(status[0]["steps"].size(), 3u);
  EXPECT_EQ(status[0]["steps"][0]["block"], "lsr_delta_surge");
  EXPECT_EQ(status[0]["steps"][0]["status"], "StepStatus.HIT");
}

TEST_F(StrategyEngineTest, PipelineStatusIsSavedWithoutASignalAndReplaced) {
  // Without the ratio datum no step hits: no signal, but the status is kept.
  const Json pipeline = add_strategy("多空比管道", "pipeline", Json::object(), kLsrSteps);
  // This engine has no lsr, store, enrich or heartbeat dependency, so without the ratio datum no
  // step can hit.
  StrategyEngineDeps deps;
  deps.market = market_.access();
  std::vector<Json>* sink = &payloads_;
  deps.ingest = [sink](Json p) { return record_payload(sink, std::move(p)); };
  deps.clock = [this] { return now_; };
  StrategyEngine engine(std::move(deps));

  close_at(engine, kT0 + 80 * k5m);
  close_at(engine, kT0 + 81 * k5m, "ETH-PERP");
  EXPECT_TRUE(payloads_.empty());
  EXPECT_TRUE(db::list_signals(std::nullopt, 10).empty());
  const std::vector<Json> status = db::list_pipeline_status(std::nullopt);
  // The ETH close a bar later replaces the BTC row, because there is one row per strategy whatever
  // the symbol.
  ASSERT_EQ(status.size(), 1u);  // one row per strategy: the latest of any symbol
  EXPECT_EQ(status[0]["symbol"], "ETH-PERP");
  EXPECT_EQ(status[0]["created_at"], kT0 + 81 * k5m);
  EXPECT_EQ(status[0]["phase"], "PipelinePhase.IDLE");
}

TEST_F(StrategyEngineTest, FailedIngestEndsTheRunAndTheNextCloseRunsAgain) {
  add_strategy("动量突破", "momentum_breakout", kBreakoutParams);
  add_strategy("第二", "momentum_breakout", kBreakoutParams);
  const std::unique_ptr<StrategyEngine> engine = make_engine(true);
  orvex::testing::CapturedStdout out;
  close_at(*engine, kT0 + 80 * k5m);
  // A throw from ingest is printed with the "[orvex] 错误: " prefix and ends the run there.
  EXPECT_EQ(out.take(), "[orvex] 错误: 提案存储失败\n");
  ASSERT_EQ(payloads_.size(), 1u);
  EXPECT_EQ(payloads_[0]["strategy_name"], "动量突破");
  // The second strategy was never evaluated: no signal of it.
  EXPECT_EQ(db::list_signals(std::nullopt, 10).size(), 1u);

  // The next close starts over: the first cools down, the second proposes.
  close_at(*engine, kT0 + 80 * k5m + kMin);
  ASSERT_EQ(payloads_.size(), 2u);
  EXPECT_EQ(payloads_[1]["strategy_name"], "第二");
}

TEST_F(StrategyEngineTest, FailedResearchStillProposes) {
  with_research_ = true;
  research_.failure = "模型超时";
  add_strategy("动量突破", "momentum_breakout", kBreakoutParams);
  const std::unique_ptr<StrategyEngine> engine = make_engine();
  orvex::testing::CapturedStdout out;
  close_at(*engine, kT0 + 80 * k5m);
  // A research failure is printed with the strategy and symbol, and the proposal goes on without a
  // note.
  EXPECT_EQ(out.take(), "[orvex] LLM enrichment 失败 (动量突破/BTC-PERP): 模型超时\n");
  ASSERT_EQ(payloads_.size(), 1u);
  EXPECT_EQ(payloads_[0]["research"], nullptr);
  EXPECT_EQ(payloads_[0]["signal"]["confidence"], "medium");
  EXPECT_EQ(payloads_[0]["rationale"], "5m 突破确认 swing high @ 100，EMA50 上方");
}

TEST_F(StrategyEngineTest, LogFailuresAreLoggedAndTheProposalStillGoes) {
  add_strategy("多空比管道", "pipeline", Json::object(), kLsrSteps);
  {
    // Tables of the wrong shape make both log writes fail.
    SQLite::Database conn = db::get_conn();
    // init_db does not create these two tables, so creating them here with a single column makes
    // every insert into them fail.
    conn.exec("CREATE TABLE signals (x INTEGER)");
    conn.exec("CREATE TABLE pipeline_status (x INTEGER)");
  }
  const std::unique_ptr<StrategyEngine> engine = make_engine();
  orvex::testing::CapturedStdout out;
  close_at(*engine, kT0 + 80 * k5m);
  const std::string log = out.take();
  // Each log failure is reported under its own tag and never as an "[orvex]" error, so the
  // proposal is still ingested.
  EXPECT_NE(log.find("[pipeline_status] "), std::string::npos) << log;
  EXPECT_NE(log.find("[signal_log] "), std::string::npos) << log;
  EXPECT_EQ(log.find("[orvex]"), std::string::npos) << log;
  EXPECT_EQ(payloads_.size(), 1u);
}

// ------------------------------------------------------------ research notes from a model

// The assistant's research note on a signal, from a stand-in model gateway:
// a usable note shapes the payload; a slow or malformed answer gives none
// within the budget, and the run goes on to ingest the proposal.
TEST_F(StrategyEngineTest, ResearchNoteFromTheModelGatewayOrNone) {
  struct Case {
    const char* name;
    std::string answer;
    std::chrono::milliseconds delay;
    bool note;
    std::string confidence;  // merged
  };
  const std::vector<Case> cases = {
      {"caution note", R"({"stance":"against","confidence":"high","rationale":"上方有大量空单","key_risks":["假突破"]})",
       std::chrono::milliseconds(0), true, "low"},
      {"malformed", "看多", std::chrono::milliseconds(0), false, "medium"},
      {"slower than the budget", R"({"stance":"support","confidence":"high","rationale":"x","key_risks":[]})",
       std::chrono::milliseconds(1'500), false, "medium"},
  };
  // The global settings are saved here and restored at the end, since each case changes the
  // gateway URL.
  const config::Settings saved = config::settings();
  config::settings().LLM_ENABLED.set(false);
  config::settings().DEEPSEEK_ENABLED.set(false);
  config::settings().ORVEX_GATEWAY_TIMEOUT_S.set(30.0);
  add_strategy("动量突破", "momentum_breakout", kBreakoutParams);
  std::int64_t at = kT0 + 80 * k5m;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake gateway replies in chat-completion form with the case's text as the message
    // content, delayed by the case's delay.
    orvex::testing::FakeHttpServer gateway([&c](const orvex::testing::FakeRequest&, std::size_t) {
      orvex::testing::FakeResponse r;
      r.body = dump_json(Json{{"choices", Json::array({Json{{"message", Json{{"content", c.answer}}}}})}});
      r.delay = c.delay;
      return r;
    });
    config::settings().ORVEX_GATEWAY_URL.set(gateway.url());
    ai::ChatService chat([] { return std::string("snapshot"); });
    ai::ResearchEnricher research(chat, [] { return 0.3; });
    // Adapts EnrichRequest to ResearchRequest field by field. It captures the per-case research
    // object by reference, so it is cleared before that object goes out of scope.
    enrich_ = [&research](EnrichRequest r) {
      return research.enrich(ai::ResearchRequest{r.strategy_name, r.symbol, r.side, r.signal, r.strategy_reason, r.market});
    };
    payloads_.clear();
    const std::unique_ptr<StrategyEngine> engine = make_engine();
    orvex::testing::CapturedStdout out;
    close_at(*engine, at);
    out.take();
    // Each case proposes at a time ten bars later than the one before.
    at += 10 * k5m;
    ASSERT_EQ(payloads_.size(), 1u);
    // The 1.5 s case must give no note even though the gateway timeout is set to 30 s. With no
    // note, the strategy's medium confidence stands.
    EXPECT_EQ(payloads_[0]["signal"]["confidence"], c.confidence);
    if (c.note) {
      EXPECT_EQ(payloads_[0]["rationale"], "上方有大量空单");
      // The note is labelled "orvex-agent" and keeps the model's key_risks.
      EXPECT_EQ(payloads_[0]["research"]["model"], "orvex-agent");
      EXPECT_EQ(payloads_[0]["research"]["key_risks"], Json::array({"假突破"}));
    } else {
      EXPECT_EQ(payloads_[0]["research"], nullptr);
      EXPECT_EQ(payloads_[0]["rationale"], "5m 突破确认 swing high @ 100，EMA50 上方");
    }
    const Json sent = Json::parse(gateway.requests().at(0).body);
    // The second message sent to the gateway must name the strategy.
    EXPECT_NE(sent["messages"][1]["content"].get<std::string>().find("动量突破"), std::string::npos);
    enrich_ = nullptr;
  }
  config::settings() = saved;
}

}  // namespace
}  // namespace orvex::engine
