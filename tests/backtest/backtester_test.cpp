// The backtester's rules on small hand-made bar series: exits, costs,
// funding, liquidation, one position at a time, the summary and the
// out-of-sample split; and the three ways a strategy is asked, which must
// agree.
#include "backtest/backtester.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "strategy/composite.hpp"
#include "strategy/factory.hpp"
#include "strategy/trend/momentum_breakout.hpp"

namespace orvex::backtest {
namespace {

using strategy::StrategySignal;

constexpr std::int64_t kStep = 300'000;
constexpr std::int64_t kHour = 3'600'000;
// A whole hour, so bar 12k opens on an hour boundary.
constexpr std::int64_t kT0 = 1'699'999'200'000;

struct Bar {
  double h, l, c;
};

struct Series {
  std::vector<double> highs, lows, closes;
  std::vector<std::int64_t> times;

  explicit Series(const std::vector<Bar>& bars, std::int64_t step = kStep) {
    for (const Bar& b : bars) {
      highs.push_back(b.h);
      lows.push_back(b.l);
      closes.push_back(b.c);
      times.push_back(kT0 + static_cast<std::int64_t>(times.size()) * step);
    }
  }
  History history() const { return History{highs, lows, closes, times}; }
};

// Quiet bars around 100 that touch nothing.
std::vector<Bar> flat(std::size_t n, double c = 100.0) {
  return std::vector<Bar>(n, Bar{c + 0.5, c - 0.5, c});
}

StrategySignal sig(const std::string& side, double entry, double stop, double tp) {
  return StrategySignal{side, entry, stop, tp, 2.0, "medium", "test"};
}

// Signals at fixed bars, over whole arrays; records the positions the scan
// delivered. Stateless.
class Scripted : public strategy::Strategy {
 public:
  explicit Scripted(std::map<std::size_t, StrategySignal> at) : at_(std::move(at)) {}
  const std::string& name() const override { return name_; }
  std::optional<StrategySignal> generate(const strategy::Bars& bars) override {
    auto it = at_.find(bars.size() - 1);
    if (it == at_.end()) return std::nullopt;
    return it->second;
  }
  bool has_iter_signals() const override { return true; }
  void iter_signals(std::span<const double>, std::span<const double>,
                    std::span<const double> closes, const SignalSink& sink) override {
    for (const auto& [i, s] : at_) {
      if (i < closes.size() && !sink(i, s)) return;
    }
  }

 private:
  std::string name_ = "scripted";
  std::map<std::size_t, StrategySignal> at_;
};

// Zero funding at every hour of the test range, so other figures stand alone.
FundingRates zero_funding() {
  std::vector<std::int64_t> t;
  std::vector<double> r;
  for (int h = -2; h < 200; ++h) {
    t.push_back(kT0 + h * kHour);
    r.push_back(0.0);
  }
  return FundingRates(t, r);
}

BacktestRun run(const Series& s, std::map<std::size_t, StrategySignal> signals,
                RunSettings settings = {}, CostModel cost = CostModel(0.0, 0.0),
                FundingRates funding = zero_funding()) {
  Scripted strat(std::move(signals));
  return Backtester(cost, std::move(funding)).run(s.history(), strat, settings);
}

RunSettings settings(int leverage = 10, double margin = 100.0, int hold = 48) {
  RunSettings r;
  r.leverage = leverage;
  r.margin_usd = margin;
  r.max_hold_bars = hold;
  r.oos_frac = 0.0;
  return r;
}

// ------------------------------------------------------------------ exits

struct ExitCase {
  const char* name;
  std::vector<Bar> bars;  // bar 0 is the signal bar
  StrategySignal signal;
  int leverage;
  int hold;
  std::size_t exit_i;
  const char* reason;
  double exit_price;
  double gross;
};

TEST(BacktesterExits, EachRuleOnAHandMadeSeries) {
  // Margin 100 at 10x: notional 1000, size 10 at an entry of 100.
  // Liquidation of a long from 100 at 10x: 100 * (1 - 0.1 + 0.005) = 90.5;
  // of a short: 109.5.
  const std::vector<ExitCase> cases = {
      {"long stop", {{100.5, 99.5, 100}, {101, 97.9, 98.5}, {100, 99, 99}}, sig("long", 100, 98, 106),
       10, 48, 1, "stop_loss", 98, -20},
      {"long target", {{100.5, 99.5, 100}, {106.5, 99, 106}, {100, 99, 99}},
       sig("long", 100, 98, 106), 10, 48, 1, "take_profit", 106, 60},
      {"both on one bar: the stop", {{100.5, 99.5, 100}, {107, 97, 101}, {100, 99, 99}},
       sig("long", 100, 98, 106), 10, 48, 1, "stop_loss", 98, -20},
      {"gap below the stop fills at the open (previous close)",
       {{100.5, 96, 97}, {97.5, 95, 96}, {100, 99, 99}}, sig("long", 100, 98, 106), 10, 48, 1,
       "stop_loss", 97, -30},
      {"short stop", {{100.5, 99.5, 100}, {102.5, 99, 102}, {100, 99, 99}},
       sig("short", 100, 102, 94), 10, 48, 1, "stop_loss", 102, -20},
      {"short target", {{100.5, 99.5, 100}, {100.2, 93.5, 94}, {100, 99, 99}},
       sig("short", 100, 102, 94), 10, 48, 1, "take_profit", 94, 60},
      {"hold limit: the close of the bar max_hold_bars after entry",
       {{100.5, 99.5, 100}, {101, 99, 100.5}, {101, 99, 101}, {102, 100, 101.5}, {103, 101, 102}},
       sig("long", 100, 98, 106), 10, 3, 3, "max_hold", 101.5, 15},
      {"end of data: the last close", {{100.5, 99.5, 100}, {101, 99, 100.5}, {101, 99, 99.5}},
       sig("long", 100, 98, 106), 10, 48, 2, "end_of_data", 99.5, -5},
      {"liquidation before a farther stop", {{100.5, 99.5, 100}, {100.5, 90, 91}, {100, 99, 99}},
       sig("long", 100, 85, 106), 10, 48, 1, "liquidation", 90.5, -100},
      {"liquidation of a short", {{100.5, 99.5, 100}, {110, 99.5, 109}, {100, 99, 99}},
       sig("short", 100, 115, 94), 10, 48, 1, "liquidation", 109.5, -100},
      {"gap through the liquidation price", {{100.5, 89, 90}, {95, 88, 94}, {100, 99, 99}},
       sig("long", 100, 80, 106), 10, 48, 1, "liquidation", 90.5, -100},
      {"a nearer stop exits before the liquidation price", {{100.5, 99.5, 100}, {100.5, 89, 91}},
       sig("long", 100, 95, 106), 10, 48, 1, "stop_loss", 95, -50},
      {"stop and liquidation at one price: liquidation", {{100.5, 99.5, 100}, {100.5, 90, 91}},
       sig("long", 100, liquidation_price(true, 100, 10), 106), 10, 48, 1, "liquidation", 90.5,
       -100},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Series s(c.bars);
    const BacktestRun r = run(s, {{0, c.signal}}, settings(c.leverage, 100.0, c.hold));
    ASSERT_EQ(r.trades.size(), 1u);
    const TradeDetail& t = r.trades[0];
    EXPECT_EQ(t.entry_i, 0u);
    EXPECT_EQ(t.exit_i, c.exit_i);
    EXPECT_EQ(t.entry_ts, kT0);
    EXPECT_EQ(t.exit_ts, kT0 + static_cast<std::int64_t>(c.exit_i) * kStep);
    EXPECT_EQ(t.side, c.signal.side);
    EXPECT_EQ(t.reason, c.reason);
    EXPECT_DOUBLE_EQ(t.entry_price, 100.0);
    EXPECT_DOUBLE_EQ(t.exit_price, c.exit_price);
    EXPECT_DOUBLE_EQ(t.stop, c.signal.stop_loss);
    EXPECT_DOUBLE_EQ(t.tp, c.signal.take_profit);
    EXPECT_NEAR(t.gross, c.gross, 1e-9);
    EXPECT_EQ(t.fees, 0.0);
    EXPECT_EQ(t.funding, 0.0);
    EXPECT_NEAR(t.net, c.gross, 1e-9);
  }
}

TEST(BacktesterExits, LiquidationPriceIsTheLiveFormulaUnrounded) {
  EXPECT_DOUBLE_EQ(liquidation_price(true, 60'000.0, 10), 54'300.0);
  EXPECT_DOUBLE_EQ(liquidation_price(false, 60'000.0, 10), 65'700.0);
  // A sub-dollar coin keeps a liquidation price on the right side of entry.
  EXPECT_NEAR(liquidation_price(true, 0.004, 10), 0.00362, 1e-12);
  EXPECT_NEAR(liquidation_price(false, 0.004, 10), 0.00438, 1e-12);
}

// ------------------------------------------------------- fees and slippage

TEST(BacktesterCosts, FeesAndSlippageOnBothLegs) {
  const Series s({{100.5, 99.5, 100}, {106.5, 99, 106}, {100, 99, 99}});
  struct Case {
    StrategySignal signal;
    double raw_exit;
  };
  for (const Case& c : {Case{sig("long", 100, 98, 106), 106.0}, Case{sig("short", 100, 102, 94), 94.0}}) {
    const Series bars = c.signal.side == "long"
                            ? s
                            : Series({{100.5, 99.5, 100}, {100.2, 93.5, 94}, {100, 99, 99}});
    const BacktestRun r =
        run(bars, {{0, c.signal}}, settings(), CostModel(0.045, 0.02), zero_funding());
    ASSERT_EQ(r.trades.size(), 1u);
    const TradeDetail& t = r.trades[0];
    const bool is_long = c.signal.side == "long";
    // Entry fill 100.02 (long) / 99.98 (short); exit fill against the trader.
    const double fill = is_long ? 100.02 : 99.98;
    const double exit = is_long ? c.raw_exit * 0.9998 : c.raw_exit * 1.0002;
    const double size = 1000.0 / fill;
    EXPECT_NEAR(t.entry_price, fill, 1e-9);
    EXPECT_NEAR(t.exit_price, exit, 1e-9);
    EXPECT_NEAR(t.gross, is_long ? size * (exit - fill) : size * (fill - exit), 1e-9);
    // 0.045 % of 1000 at entry plus 0.045 % of the exit notional.
    EXPECT_NEAR(t.fees, 0.45 + size * exit * 0.00045, 1e-9);
    EXPECT_NEAR(t.net, t.gross - t.fees, 1e-9);
  }
}

TEST(BacktesterCosts, LiquidationLosesTheMarginWithoutAnExitFee) {
  const Series s({{100.5, 99.5, 100}, {100.5, 90, 91}});
  const BacktestRun r =
      run(s, {{0, sig("long", 100, 85, 106)}}, settings(), CostModel(0.045, 0.02), zero_funding());
  ASSERT_EQ(r.trades.size(), 1u);
  EXPECT_EQ(r.trades[0].reason, "liquidation");
  EXPECT_DOUBLE_EQ(r.trades[0].gross, -100.0);
  EXPECT_NEAR(r.trades[0].fees, 0.45, 1e-12);  // the entry fee only
  EXPECT_NEAR(r.trades[0].exit_price, 100.02 * 0.905, 1e-9);
}

TEST(BacktesterCosts, BadCostsAndSettingsAreRefused) {
  EXPECT_THROW(CostModel(-0.1, 0.0), std::invalid_argument);
  EXPECT_THROW(CostModel(0.0, 100.0), std::invalid_argument);
  EXPECT_THROW(CostModel(NAN, 0.0), std::invalid_argument);
  const Series s(flat(5));
  const auto bad = [&](RunSettings r) { EXPECT_THROW(run(s, {}, r), std::invalid_argument); };
  bad(settings(0));
  bad(settings(10, 0.0));
  bad(settings(10, 100.0, 0));
  RunSettings oos = settings();
  oos.oos_frac = 1.0;
  bad(oos);
  Series unordered(flat(3));
  unordered.times[2] = unordered.times[1];
  EXPECT_THROW(run(unordered, {}, settings()), std::invalid_argument);
  Series nan_price(flat(3));
  nan_price.lows[1] = NAN;
  EXPECT_THROW(run(nan_price, {}, settings()), std::invalid_argument);
  const Series empty(std::vector<Bar>{});
  EXPECT_THROW(run(empty, {}, settings()), std::invalid_argument);
}

// ------------------------------------------------------------------ funding

TEST(BacktesterFunding, HourBoundariesCrossedWhileOpen) {
  // Bar 0 opens at a whole hour and closes at +5 min; bar 12 opens at +1 h.
  const Series s(flat(40));
  const std::vector<std::int64_t> t = {kT0, kT0 + kHour + 76, kT0 + 2 * kHour + 76,
                                       kT0 + 3 * kHour};
  const std::vector<double> r = {0.0005, 0.0001, 0.0002, 0.0004};
  struct Case {
    const char* name;
    std::string side;
    int hold;               // exit at the close of bar `hold`
    FundingRates rates;
    double funding;
  };
  const std::vector<Case> cases = {
      // Open from +5 min to the close of bar 24 (+125 min): +1 h and +2 h.
      {"long pays a positive rate", "long", 24, FundingRates(t, r), 1000 * (0.0001 + 0.0002)},
      {"short receives it", "short", 24, FundingRates(t, r), -1000 * (0.0001 + 0.0002)},
      // Bar 11 closes exactly at +1 h: that boundary is not crossed.
      {"a boundary at the exit bar's close is not charged", "long", 11, FundingRates(t, r), 0.0},
      {"without history the constant applies", "long", 24, FundingRates(),
       1000 * 2 * FundingRates::kDefaultHourlyRate},
      {"a stale record gives way to the constant", "long", 24,
       FundingRates({kT0 - 10 * kHour}, {0.01}), 1000 * 2 * FundingRates::kDefaultHourlyRate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StrategySignal signal =
        c.side == "long" ? sig("long", 100, 90, 120) : sig("short", 100, 110, 80);
    const BacktestRun run_ =
        run(s, {{0, signal}}, settings(10, 100.0, c.hold), CostModel(0.0, 0.0), c.rates);
    ASSERT_EQ(run_.trades.size(), 1u);
    EXPECT_EQ(run_.trades[0].reason, "max_hold");
    EXPECT_NEAR(run_.trades[0].funding, c.funding, 1e-12);
    EXPECT_NEAR(run_.trades[0].net, -c.funding, 1e-12);
  }
}

TEST(BacktesterFunding, RateLookUp) {
  const FundingRates f({kT0 + 50, kT0 + kHour + 70'000}, {0.001, 0.002});
  EXPECT_DOUBLE_EQ(f.rate_at(kT0), 0.001);             // stamped 50 ms late: still this hour
  EXPECT_DOUBLE_EQ(f.rate_at(kT0 + kHour), 0.001);     // next record is over a minute late
  EXPECT_DOUBLE_EQ(f.rate_at(kT0 + 2 * kHour), 0.002);
  EXPECT_DOUBLE_EQ(f.rate_at(kT0 - kHour), FundingRates::kDefaultHourlyRate);
  EXPECT_DOUBLE_EQ(f.rate_at(kT0 + 10 * kHour), FundingRates::kDefaultHourlyRate);
  EXPECT_THROW(FundingRates({2, 1}, {0.0, 0.0}), std::invalid_argument);
  EXPECT_THROW(FundingRates({1}, {0.0, 0.0}), std::invalid_argument);
}

// ------------------------------------------------------ one position at a time

TEST(BacktesterPositions, SignalsWhileOpenOrOnTheExitBarAreDropped) {
  // A hold limit of 3 bars: the trade from bar 0 exits on bar 3. The signals
  // on bar 2 (open) and bar 3 (the exit bar) are dropped, bar 4's is taken;
  // the last bar's is not (nothing could manage it).
  const Series s(flat(10));
  const auto long_at = sig("long", 100, 98, 106);
  const BacktestRun r = run(s, {{0, long_at},
                                {2, sig("short", 100, 102, 94)},
                                {3, long_at},
                                {4, long_at},
                                {9, long_at}},
                            settings(10, 100.0, 3));
  ASSERT_EQ(r.trades.size(), 2u);
  EXPECT_EQ(r.trades[0].entry_i, 0u);
  EXPECT_EQ(r.trades[0].exit_i, 3u);
  EXPECT_EQ(r.trades[0].reason, "max_hold");
  EXPECT_EQ(r.trades[1].entry_i, 4u);
  EXPECT_EQ(r.trades[1].exit_i, 7u);
}

TEST(BacktesterPositions, SignalsThatMakeNoTradeAreSkipped) {
  const Series s(flat(6));
  const BacktestRun r = run(s, {{0, sig("long", 100, 101, 106)},   // stop above entry
                                {1, sig("short", 100, 98, 94)},    // stop below a short's entry
                                {2, sig("long", 100, 98, 99)},     // target below entry
                                {3, sig("flat", 100, 98, 106)},    // no side
                                {4, sig("long", NAN, 98, 106)}},
                            settings());
  EXPECT_TRUE(r.trades.empty());
}

// ------------------------------------------------------------------ summary

TEST(BacktesterSummary, FiguresCurveAndSplit) {
  // Four trades over two days of 5-minute bars (576 bars): nets +60, -20,
  // -20, +30 (targets and stops), the last two out of sample.
  std::vector<Bar> bars = flat(576);
  const auto win = [&](std::size_t at) { bars[at + 1] = {106.5, 99.5, 100}; };
  const auto lose = [&](std::size_t at) { bars[at + 1] = {100.5, 97.9, 100}; };
  win(10);
  lose(100);
  lose(500);
  win(520);
  const Series s(bars);
  RunSettings rs = settings();
  rs.oos_frac = 0.25;  // the last 144 bars: from bar 432 on
  const BacktestRun r = run(s, {{10, sig("long", 100, 98, 106)},
                                {100, sig("long", 100, 98, 106)},
                                {500, sig("long", 100, 98, 106)},
                                {520, sig("long", 100, 98, 103)}},
                            rs);
  ASSERT_EQ(r.trades.size(), 4u);
  const BacktestSummary& sm = r.summary;
  EXPECT_EQ(sm.trades, 4);
  EXPECT_EQ(sm.winrate, 50.0);
  EXPECT_EQ(sm.gross_pnl_usd, 50.0);
  EXPECT_EQ(sm.net_pnl_usd, 50.0);
  EXPECT_EQ(sm.fees_usd, 0.0);
  EXPECT_EQ(sm.profit_factor, 2.25);  // 90 / 40
  EXPECT_EQ(sm.trades_per_day, 2.0);
  // Equity 100 -> 160 -> 140 -> 120 -> 150: the deepest fall is 40 from 160.
  EXPECT_EQ(sm.max_drawdown_pct, 25.0);
  ASSERT_EQ(r.equity_curve.size(), 6u);
  EXPECT_EQ(r.equity_curve.front().t, kT0);
  EXPECT_EQ(r.equity_curve.front().equity, 100.0);
  EXPECT_EQ(r.equity_curve[1].t, kT0 + 11 * kStep);
  EXPECT_EQ(r.equity_curve[1].equity, 160.0);
  EXPECT_EQ(r.equity_curve.back().t, kT0 + 575 * kStep);
  EXPECT_EQ(r.equity_curve.back().equity, 150.0);
  // kT0 is 22:00 UTC: three UTC days with nets +60, -20 and +10.
  const double mean = 50.0 / 3.0;
  const double sd = std::sqrt(((60 - mean) * (60 - mean) + (-20 - mean) * (-20 - mean) +
                               (10 - mean) * (10 - mean)) / 2.0);
  EXPECT_NEAR(sm.sharpe, mean / sd * std::sqrt(365.0), 0.0005);

  EXPECT_EQ(r.oos.oos_frac, 0.25);
  EXPECT_EQ(r.oos.split_at_ts, kT0 + 432 * kStep);
  EXPECT_EQ(r.oos.in_sample.bars, 432);
  EXPECT_EQ(r.oos.out_of_sample.bars, 144);
  EXPECT_EQ(r.oos.in_sample.summary.trades, 2);
  EXPECT_EQ(r.oos.in_sample.summary.net_pnl_usd, 40.0);
  EXPECT_EQ(r.oos.out_of_sample.summary.trades, 2);
  EXPECT_EQ(r.oos.out_of_sample.summary.net_pnl_usd, 10.0);
  EXPECT_EQ(r.oos.out_of_sample.equity_curve.front().t, kT0 + 432 * kStep);
  // Out-of-sample 5 per trade against 20 in sample: less than half.
  EXPECT_EQ(r.oos.verdict, "degraded");
}

TEST(BacktesterSummary, Verdicts) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, bool>> trades;  // entry bar, win (+60) or loss (-20)
    const char* verdict;
  };
  const std::vector<Case> cases = {
      {"edge holds out of sample", {{10, true}, {100, false}, {500, true}}, "robust"},
      {"losing out of sample", {{10, true}, {500, false}}, "failed"},
      {"no trade out of sample", {{10, true}}, "failed"},
      {"profitable out of sample without an in-sample edge", {{10, false}, {500, true}},
       "degraded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bar> bars = flat(576);
    std::map<std::size_t, StrategySignal> signals;
    for (const auto& [at, wins] : c.trades) {
      bars[at + 1] = wins ? Bar{106.5, 99.5, 100} : Bar{100.5, 97.9, 100};
      signals[at] = sig("long", 100, 98, 106);
    }
    RunSettings rs = settings();
    rs.oos_frac = 0.25;
    EXPECT_EQ(run(Series(bars), signals, rs).oos.verdict, c.verdict);
  }
}

TEST(BacktesterSummary, NoTradesAndNoLosses) {
  const Series s(flat(300));
  BacktestRun r = run(s, {}, settings());
  EXPECT_EQ(r.summary.trades, 0);
  EXPECT_EQ(r.summary.profit_factor, 0.0);
  EXPECT_EQ(r.summary.sharpe, 0.0);
  ASSERT_EQ(r.equity_curve.size(), 2u);  // start and end
  EXPECT_EQ(r.oos.verdict, "failed");
  std::vector<Bar> bars = flat(300);
  bars[11] = {106.5, 99.5, 100};
  r = run(Series(bars), {{10, sig("long", 100, 98, 106)}}, settings());
  EXPECT_EQ(r.summary.profit_factor, 999.0);
}

// -------------------------------------------------- how the strategy is asked

std::vector<Bar> random_walk(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> step(0.0, 0.002);
  std::uniform_real_distribution<double> wick(0.0, 0.0015);
  std::vector<Bar> out;
  double close = 100.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double open = close;
    close = open * std::exp(step(rng));
    out.push_back(Bar{std::max(open, close) * (1.0 + wick(rng)),
                      std::min(open, close) * (1.0 - wick(rng)), close});
  }
  return out;
}

// The same strategy offering only generate(), or only signal_fn().
class GenerateOnly : public strategy::Strategy {
 public:
  explicit GenerateOnly(bool with_fn) : with_fn_(with_fn) {}
  const std::string& name() const override { return inner_.name(); }
  std::optional<StrategySignal> generate(const strategy::Bars& bars) override {
    ++calls;
    return inner_.generate(bars);
  }
  std::optional<SignalFn> signal_fn() override {
    if (!with_fn_) return std::nullopt;
    return SignalFn([this](std::size_t i, const strategy::Bars& b) { return generate(b.prefix(i + 1)); });
  }
  std::size_t calls = 0;

 private:
  strategy::MomentumBreakout inner_;
  bool with_fn_;
};

TEST(BacktesterPaths, ScanSignalFnAndBarByBarGiveTheSameTrades) {
  const Series s(random_walk(6000, 7));
  const Backtester bt(CostModel(0.045, 0.02));
  RunSettings rs;
  strategy::MomentumBreakout scanned;
  const BacktestRun a = bt.run(s.history(), scanned, rs);
  GenerateOnly fn(true);
  const BacktestRun b = bt.run(s.history(), fn, rs);
  GenerateOnly bar(false);
  const BacktestRun c = bt.run(s.history(), bar, rs);
  ASSERT_GT(a.trades.size(), 20u);
  EXPECT_EQ(a.trades, b.trades);
  EXPECT_EQ(a.trades, c.trades);
  // signal_fn is asked only while flat; a strategy with generate() alone
  // may keep state, so it sees every bar.
  EXPECT_LT(fn.calls, s.closes.size());
  EXPECT_EQ(bar.calls, s.closes.size());
}

// Another strategy seen through generate() alone, or through generate()
// and iter_signals() (so the default scan applies).
class Wrapped : public strategy::Strategy {
 public:
  Wrapped(std::unique_ptr<strategy::Strategy> inner, bool with_iter)
      : inner_(std::move(inner)), with_iter_(with_iter) {}
  const std::string& name() const override { return inner_->name(); }
  std::optional<StrategySignal> generate(const strategy::Bars& bars) override {
    return inner_->generate(bars);
  }
  bool has_iter_signals() const override { return with_iter_; }
  void iter_signals(std::span<const double> h, std::span<const double> l,
                    std::span<const double> c, const SignalSink& sink) override {
    inner_->iter_signals(h, l, c, sink);
  }

 private:
  std::unique_ptr<strategy::Strategy> inner_;
  bool with_iter_;
};

TEST(BacktesterPaths, CompositeAndPipelineScansMatchTheirPlainForms) {
  const Series s(random_walk(4000, 21));
  const Backtester bt(CostModel(0.045, 0.02));
  RunSettings rs;
  rs.max_hold_bars = 12;
  const Json blocks = Json::array({Json{{"name", "rsi_filter"}}, Json{{"name", "ema_trend"}}});
  strategy::CompositeStrategy composite = strategy::build_composite(blocks);
  Wrapped plain_composite(
      std::make_unique<strategy::CompositeStrategy>(strategy::build_composite(blocks)), false);
  const BacktestRun a = bt.run(s.history(), composite, rs);
  ASSERT_GT(a.trades.size(), 5u);
  EXPECT_EQ(a.trades, bt.run(s.history(), plain_composite, rs).trades);

  const Json steps = Json::array({Json{{"block", "sweep_low"}, {"role", "trigger"}},
                                  Json{{"block", "entry_market"}, {"role", "execute"}}});
  const strategy::Bars bars(s.highs, s.lows, s.closes, s.times);
  auto make = [&] {
    auto p = std::make_unique<strategy::SequentialPipeline>(strategy::build_pipeline("p", steps));
    p->set_multi_tf_bars(bars);
    return p;
  };
  auto scanned = make();
  Wrapped iterated(make(), true);
  const BacktestRun p = bt.run(s.history(), *scanned, rs);
  ASSERT_GT(p.trades.size(), 5u);
  EXPECT_EQ(p.trades, bt.run(s.history(), iterated, rs).trades);
}

// A strategy whose signals depend on having seen every bar: it fires on
// every 7th call. Driven through iter_signals, it must see all bars.
class EverySeventhCall : public strategy::Strategy {
 public:
  const std::string& name() const override { return name_; }
  std::optional<StrategySignal> generate(const strategy::Bars& bars) override {
    if (++calls_ % 7 != 0) return std::nullopt;
    const double c = bars.closes().back();
    return StrategySignal{"long", c, c * 0.5, c * 2.0, 2.0, "low", "x"};
  }
  bool has_iter_signals() const override { return true; }
  void iter_signals(std::span<const double> highs, std::span<const double> lows,
                    std::span<const double> closes, const SignalSink& sink) override {
    const strategy::Bars all(highs, lows, closes, {});
    for (std::size_t i = 0; i < closes.size(); ++i) {
      if (auto s = generate(all.prefix(i + 1)); s && !sink(i, *s)) return;
    }
  }

 private:
  std::string name_ = "every_seventh";
  int calls_ = 0;
};

TEST(BacktesterPaths, StatefulStrategiesKeepTheirBarByBarState) {
  const Series s(flat(60));
  EverySeventhCall strat;
  const BacktestRun r = Backtester(CostModel(0, 0), zero_funding())
                            .run(s.history(), strat, settings(10, 100.0, 5));
  // Calls 7, 14, ... fire at bars 6, 13, 20, ...; each trade holds 5 bars,
  // so every signal finds the backtest flat again.
  ASSERT_EQ(r.trades.size(), 8u);
  for (std::size_t k = 0; k < r.trades.size(); ++k) {
    EXPECT_EQ(r.trades[k].entry_i, 6 + 7 * k);
  }
}

TEST(BacktesterPaths, ProgressAndCancel) {
  const Series s(random_walk(200'000, 3));
  strategy::MomentumBreakout strat;
  std::vector<double> seen;
  Backtester(CostModel(0.045, 0.02)).run(s.history(), strat, RunSettings{}, [&](double f) {
    seen.push_back(f);
    return true;
  });
  ASSERT_GE(seen.size(), 3u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), 1.0);
  EXPECT_THROW(Backtester(CostModel(0, 0)).run(s.history(), strat, RunSettings{},
                                                [](double) { return false; }),
               Cancelled);
  GenerateOnly bar(false);
  const Series small(random_walk(5000, 3));
  EXPECT_THROW(Backtester(CostModel(0, 0)).run(small.history(), bar, RunSettings{},
                                                [](double f) { return f < 0.5; }),
               Cancelled);
  EXPECT_LT(bar.calls, small.closes.size());
}

TEST(BacktesterPaths, RunsAreReproducibleAndTheJsonHasTheContractKeys) {
  const Series s(random_walk(3000, 11));
  const Backtester bt(CostModel(0.045, 0.02));
  const auto make = [] { return std::make_unique<strategy::MomentumBreakout>(); };
  const BacktestRun a = bt.run_with_oos(s.history(), make, 0.3, 10, 200.0, 48);
  const BacktestRun b = bt.run_with_oos(s.history(), make, 0.3, 10, 200.0, 48);
  EXPECT_EQ(dump_json(to_json(a)), dump_json(to_json(b)));
  const Json j = to_json(a);
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"summary", "equity_curve", "trades_detail", "oos"}));
  keys.clear();
  for (const auto& item : j["summary"].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"trades", "winrate", "gross_pnl_usd", "fees_usd",
                                            "funding_usd", "net_pnl_usd", "max_drawdown_pct",
                                            "sharpe", "profit_factor", "trades_per_day"}));
  EXPECT_TRUE(j["oos"]["split_at_ts"].is_number_integer());
  EXPECT_TRUE(j["trades_detail"][0]["entry_i"].is_number_integer());
}

}  // namespace
}  // namespace orvex::backtest
