// The sweep and fair value gap strategies: decisions on hand-built bars and
// the one-shot strategy's clock and state. iter_signals against generate()
// is the property test in causality_test.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "series_fixture.hpp"
#include "strategy/factory.hpp"
#include "strategy/liquidity/btc_sweep_oneshot.hpp"
#include "strategy/liquidity/fvg_mss.hpp"
#include "strategy/liquidity/fvg_reversal.hpp"
#include "strategy/liquidity/liquidity_sweep.hpp"
#include "strategy/liquidity/scalp_sweep.hpp"
#include "strategy/strategy_params.hpp"

namespace orvex::strategy {
namespace {

using testing::Series;

struct Want {
  std::string side;
  double entry, stop, target;
  std::string confidence;
  std::string reason;
};

void expect_signal(const std::optional<StrategySignal>& got, const std::optional<Want>& want,
                   const std::string& name) {
  ASSERT_EQ(got.has_value(), want.has_value()) << name;
  if (!got) return;
  EXPECT_EQ(got->side, want->side) << name;
  EXPECT_NEAR(got->entry, want->entry, 1e-9) << name;
  EXPECT_NEAR(got->stop_loss, want->stop, 1e-9) << name;
  EXPECT_NEAR(got->take_profit, want->target, 1e-9) << name;
  EXPECT_EQ(got->confidence, want->confidence) << name;
  EXPECT_EQ(got->reason, want->reason) << name;
}

// --- LiquiditySweep -------------------------------------------------------

// 35 quiet bars (high 99.95, close 99.9) with a swing high of 100.00 at bar
// 30, then bar 34 with `prev_high` and the decision bar 35.
Series liquidity_series(double high, double close, double prev_high = 99.95) {
  Series s;
  s.repeat(35, 99.95, 99.5, 99.9);
  s.highs[30] = 100.0;
  s.highs[34] = prev_high;
  s.add(high, 99.6, close);
  return s;
}

TEST(LiquiditySweep, ShortsASweptHighThatClosesBackBelow) {
  struct Case {
    std::string name;
    Series series;
    int ema_period;
    std::optional<Want> want;
  };
  const std::string reason = "流动性扫荡：价格扫过高点 @ 100 后回落至 100，EMA20 下方";
  const std::vector<Case> cases = {
      {"deep sweep: high confidence", liquidity_series(100.25, 99.80), 20,
       Want{"short", 99.80, 100.30, 99.05, "high", reason}},
      {"shallow sweep above one buffer: medium", liquidity_series(100.15, 99.80), 20,
       Want{"short", 99.80, 100.30, 99.05, "medium", reason}},
      {"sweep a bar ago: confidence reads only the current bar",
       liquidity_series(99.9, 99.80, 100.25), 20,
       Want{"short", 99.80, 100.30, 99.05, "medium", reason}},
      {"within one buffer is no sweep", liquidity_series(100.09, 99.80), 20, std::nullopt},
      {"close back above the level", liquidity_series(100.5, 100.05), 0, std::nullopt},
      {"close exactly at the level", liquidity_series(100.5, 100.0), 0, std::nullopt},
      {"close above the EMA", liquidity_series(100.25, 99.80), 20, std::nullopt},
      {"EMA not defined yet", liquidity_series(100.25, 99.80), 40, std::nullopt},
  };
  // "close above the EMA": the quiet closes are lowered below the decision close.
  for (const Case& c : cases) {
    Series s = c.series;
    if (c.name == "close above the EMA")
      for (std::size_t k = 0; k + 1 < s.size(); ++k) s.closes[k] = 99.7;
    LiquiditySweep strat(LiquiditySweepParams{3, 0.1, 3, 2.5, 36, c.ema_period});
    expect_signal(strat.generate(s.bars()), c.want, c.name);
  }
}

TEST(LiquiditySweep, LongMirrorsTheShort) {
  // Lows mirrored around 100: a swing low of 100 at bar 30, a low of 99.75.
  Series s;
  s.repeat(35, 100.5, 100.05, 100.1);
  s.lows[30] = 100.0;
  s.add(100.4, 99.75, 100.2);
  LiquiditySweep strat(LiquiditySweepParams{3, 0.1, 3, 2.5, 36, 20});
  expect_signal(strat.generate(s.bars()),
                Want{"long", 100.2, 99.7, 100.2 + 0.3 * 2.5, "high",
                     "流动性扫荡：价格跌破低点 @ 100 后收回至 100，EMA20 上方"},
                "long");
}

// --- ScalpSweep -----------------------------------------------------------

TEST(WilderAtr, SeedsWithTheMeanThenSmooths) {
  const std::vector<double> h{10, 11, 12, 11}, l{9, 10, 10, 9}, c{9.5, 10.5, 11, 10};
  // Three bars are period + 1: nothing is defined yet.
  for (double v : wilder_atr(std::span(h).first(3), l, c, 2)) EXPECT_TRUE(std::isnan(v));
  const std::vector<double> atr = wilder_atr(h, l, c, 2);
  EXPECT_TRUE(std::isnan(atr[1]));
  EXPECT_DOUBLE_EQ(atr[2], (1.5 + 2.0) / 2.0);
  EXPECT_DOUBLE_EQ(atr[3], 1.75 * 0.5 + 2.0 / 2.0);
}

// Bars whose true range is 0.5 throughout (ATR 0.5) deciding at `d`: a
// swing high of 100 at d - 15 and a sweep bar with `sweep_high` at d - 1.
Series scalp_series(std::size_t d, double sweep_high) {
  Series s;
  s.repeat(d - 2, 99.8, 99.3, 99.55);
  s.highs[d - 15] = 100.0;
  s.lows[d - 15] = 99.5;
  s.closes[d - 15] = 99.75;
  s.add(99.95, 99.45, 99.9);
  s.add(sweep_high, sweep_high - 0.5, 100.0);
  s.add(100.0, 99.5, 99.9);
  return s;
}

TEST(ScalpSweep, AtrStopBeyondTheSweepAndItsGuards) {
  struct Case {
    std::string name;
    Series series;
    double rr_target;
    std::optional<Want> want;
  };
  const std::vector<Case> cases = {
      {"stop beyond the wick", scalp_series(60, 100.30), 1.15,
       Want{"short", 99.9, 100.34, 99.394, "medium",
            "5m剥头皮：扫前高 100 后收回，ATR止损，RR=1.15"}},
      {"one bar later is still within reach", scalp_series(51, 100.30), 1.15,
       Want{"short", 99.9, 100.34, 99.394, "medium",
            "5m剥头皮：扫前高 100 后收回，ATR止损，RR=1.15"}},
      {"i = 50 is not past the EMA period", scalp_series(50, 100.30), 1.15, std::nullopt},
      {"too shallow in ATRs", scalp_series(60, 100.04), 1.15, std::nullopt},
      {"a target at or below zero", scalp_series(60, 100.30), 1000.0, std::nullopt},
  };
  for (const Case& c : cases) {
    ScalpSweepParams p;
    p.rr_target = c.rr_target;
    ScalpSweep strat(p);
    expect_signal(strat.generate(c.series.bars()), c.want, c.name);
  }
}

// --- FvgReversal ----------------------------------------------------------

// A bullish gap 100-104 on bar 50 (bar 49's high 100, bar 51's low 104),
// then bars above it and a decision bar `age` bars after the gap's position
// closing at `close`. At age 1 the decision bar is the gap's third bar (its
// low stays 104); at age 0 the series ends on the gap's middle bar.
Series fvg_series(std::size_t age, double close) {
  Series s;
  s.repeat(49, 99.0, 97.0, 98.0);
  s.add(100.0, 98.0, 99.0);
  s.add(106.0, 99.0, 105.0);
  if (age == 0) return s;
  if (age == 1) {
    s.add(107.0, 104.0, close);
    return s;
  }
  s.add(107.0, 104.0, 106.0);
  s.repeat(age - 2, 108.0, 105.0, 106.0);
  s.add(close + 1.0, close - 0.5, close);
  return s;
}

TEST(FvgReversal, BuysARecentBullishGapRetest) {
  auto want = [](double close, const std::string& entry) {
    return Want{"long", close, 99.7, close + 12.0, "medium",
                "1h FVG 回补 @ 100-104，入场 " + entry + "，SL 100，RR=3.0"};
  };
  struct Case {
    std::string name;
    std::size_t age;
    double close;
    std::optional<Want> want;
  };
  const std::vector<Case> cases = {
      {"age 5, inside", 5, 102.0, want(102.0, "102")},
      {"age 2, the first bar after the gap", 2, 102.0, want(102.0, "102")},
      {"age 1, the third bar, closing at its low on the gap's top", 1, 104.0, want(104.0, "104")},
      {"age 12 is the last usable", 12, 102.0, want(102.0, "102")},
      {"age 13 is too old", 13, 102.0, std::nullopt},
      {"age 0: the gap is not complete", 0, 0.0, std::nullopt},
      {"at the lower bound", 5, 100.0, want(100.0, "100")},
      {"at the upper bound", 5, 104.0, want(104.0, "104")},
      {"below the gap", 5, 99.9, std::nullopt},
      {"above the gap", 5, 104.1, std::nullopt},
  };
  for (const Case& c : cases) {
    FvgReversal strat;
    expect_signal(strat.generate(fvg_series(c.age, c.close).bars()), c.want, c.name);
  }
}

// --- FvgMss ---------------------------------------------------------------

// A bullish gap 100-104 on bar 9 (bar 8's high 100, bar 10's low 104),
// `away` bars above it, then price back into it (R = 11 + away, the entry),
// a swing low of 98 at R + 2 sweeping below the gap, a swing high of 102 at
// R + 4 and a decision bar R + 7 closing at 102.5.
Series mss_long_series(std::size_t away = 0) {
  Series s;
  s.repeat(8, 99.5, 99.0, 99.2);
  s.add(100.0, 99.0, 99.8);    // 8
  s.add(106.0, 100.5, 105.0);  // 9: the displacement, the gap's position
  s.add(108.0, 104.0, 107.0);  // 10: completes the gap 100-104
  s.repeat(away, 109.0, 105.0, 107.5);
  s.add(107.0, 103.0, 103.5);  // R: back into the gap
  s.add(103.0, 99.0, 99.5);
  s.add(100.0, 98.0, 98.5);  // R + 2: swing low, the sweep
  s.add(101.0, 98.5, 100.5);
  s.add(102.0, 100.0, 101.5);  // R + 4: swing high, the shift level
  s.add(101.5, 99.5, 100.0);
  s.add(101.0, 99.8, 100.2);
  s.add(103.0, 100.5, 102.5);  // R + 7
  return s;
}

// Prices reflected around 200: highs become lows, so the long becomes a short.
Series mirrored(const Series& s) {
  Series m;
  for (std::size_t k = 0; k < s.size(); ++k)
    m.add(200.0 - s.lows[k], 200.0 - s.highs[k], 200.0 - s.closes[k]);
  return m;
}

TEST(FvgMss, EntersWithTheShiftAfterASweepBeyondTheGap) {
  struct Case {
    std::string name;
    Series series;
    std::string sl_mode;
    std::optional<Want> want;
  };
  Series no_shift = mss_long_series();
  no_shift.closes[18] = 101.9;  // not above the swing high of 102
  // The swing low only reaches the gap's edge, and no other low goes below it.
  Series no_sweep = mss_long_series();
  for (const auto& [k, low] : std::vector<std::pair<std::size_t, double>>{
           {12, 100.1}, {13, 100.0}, {14, 100.2}, {16, 100.1}}) {
    no_sweep.lows[k] = low;
    no_sweep.closes[k] = std::max(no_sweep.closes[k], low + 0.2);
  }
  const std::vector<Case> cases = {
      {"fvg_edge", mss_long_series(), "fvg_edge",
       Want{"long", 102.5, 99.7, 114.5, "high", "做多 FVG @ 100-104 + MSS"}},
      {"swing_extreme", mss_long_series(), "swing_extreme",
       Want{"long", 102.5, 98.0 * 0.997, 114.5, "high", "做多 FVG @ 100-104 + MSS"}},
      {"short mirror", mirrored(mss_long_series()), "swing_extreme",
       Want{"short", 97.5, 102.0 * 1.003, 85.5, "high", "做空 FVG @ 96-100 + MSS"}},
      {"no shift", no_shift, "fvg_edge", std::nullopt},
      {"no sweep", no_sweep, "fvg_edge", std::nullopt},
  };
  for (const Case& c : cases) {
    FvgMssParams p;
    p.sl_mode = c.sl_mode;
    FvgMss strat(p);
    expect_signal(strat.generate(c.series.bars()), c.want, c.name);
  }
}

// The gap's own bars always reach it; the entry is the first later bar back
// inside, so fvg_lookback decides how long a gap may wait for it: with the
// entry 8 bars after the gap's position and the shift 7 bars after that,
// the decision is 15 bars after the gap, within 12 + 3 but not 12 + 2.
TEST(FvgMss, LookbackBoundsTheWaitForPriceToComeBack) {
  struct Case {
    std::size_t away;
    int fvg_lookback;
    bool signals;
  };
  const std::vector<Case> cases = {
      {0, 12, true}, {0, 0, true}, {6, 12, true}, {6, 3, true}, {6, 2, false}, {6, 0, false},
  };
  for (const Case& c : cases) {
    FvgMssParams p;
    p.fvg_lookback = c.fvg_lookback;
    FvgMss strat(p);
    const std::string name =
        "away " + std::to_string(c.away) + " lookback " + std::to_string(c.fvg_lookback);
    expect_signal(strat.generate(mss_long_series(c.away).bars()),
                  c.signals ? std::optional<Want>(Want{"long", 102.5, 99.7, 114.5, "high",
                                                       "做多 FVG @ 100-104 + MSS"})
                            : std::nullopt,
                  name);
  }
}

// --- BtcSweepOneShot ------------------------------------------------------

constexpr std::int64_t kDay = 1'797'292'800'000;  // 2026-12-15 00:00 UTC
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;

// Bar 10 sweeps 65000 (low `sweep_low`); bars 10-12 make a bullish gap
// 65100-65200 on bar 11, complete at bar 12; bar 12's high of 65450 is the
// running swing high and bar 15 closes above it at 65500; bars 16 and 17
// follow.
Series oneshot_series(double sweep_low = 65000.0) {
  Series s;
  s.repeat(10, 65600.0, 65300.0, 65450.0);
  s.add(65100.0, sweep_low, 65050.0);  // 10
  s.add(65300.0, 65050.0, 65250.0);    // 11
  s.add(65450.0, 65200.0, 65400.0);    // 12
  s.add(65380.0, 65250.0, 65300.0);    // 13
  s.add(65350.0, 65220.0, 65280.0);    // 14
  s.add(65520.0, 65300.0, 65500.0);    // 15
  s.add(65560.0, 65340.0, 65520.0);    // 16
  s.add(65600.0, 65450.0, 65580.0);    // 17
  return s;
}

struct FakeClock {
  std::int64_t now;
  BtcSweepOneShot::Clock source() {
    return [this] { return now; };
  }
};

TEST(BtcSweepOneShot, EntersOnceAfterSweepGapAndShift) {
  FakeClock clock{kDay + 13 * kHour};  // shifted hour 1
  BtcSweepOneShot strat({}, clock.source());
  const Series s = oneshot_series();
  const auto got = strat.generate(s.bars());
  // The stop sits 0.3 % below the gap's low; the reason names its bounds.
  expect_signal(got,
                Want{"long", 65500.0, 65100.0 * 0.997, 67000.0, "high",
                     "NY11扫65000→FVG@65100-65200→MSS突破65450→入场65500→TP1=67000(50%"
                     "止盈,移损至入场)→TP2=69000(手动余仓50%)"},
                "signal");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->rr, 2.52);  // 1500 / 595.3 rounded
  EXPECT_EQ(strat.state(), BtcSweepOneShot::kDone);
  EXPECT_EQ(strat.gap_position(), 11);
  EXPECT_EQ(strat.gap_low(), 65100.0);
  EXPECT_EQ(strat.gap_high(), 65200.0);
  EXPECT_EQ(strat.last_signal_time(), clock.now);
  clock.now += kMinute;
  EXPECT_FALSE(strat.generate(s.bars()));
  EXPECT_FALSE(strat.generate(oneshot_series().bars()));
}

TEST(BtcSweepOneShot, AdvancesOnlyAsFarAsTheBarsAllow) {
  FakeClock clock{kDay + 13 * kHour};
  BtcSweepOneShot strat({}, clock.source());
  const Series s = oneshot_series();
  const Bars bars = s.bars();
  EXPECT_FALSE(strat.generate(bars.prefix(10)));
  EXPECT_EQ(strat.state(), BtcSweepOneShot::kWaitingSweep);
  EXPECT_FALSE(strat.generate(bars.prefix(12)));
  EXPECT_EQ(strat.state(), BtcSweepOneShot::kWaitingFvg);
  EXPECT_FALSE(strat.generate(bars.prefix(15)));
  EXPECT_EQ(strat.state(), BtcSweepOneShot::kWaitingMss);
  // As the last bar, bar 15 is compared with itself for the bars after it and
  // becomes the swing high (65520), above its own close.
  EXPECT_FALSE(strat.generate(bars.prefix(16)));
  EXPECT_EQ(strat.state(), BtcSweepOneShot::kWaitingMss);
  const auto got = strat.generate(bars);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->entry, 65500.0);  // the first qualifying bar, not the last

  BtcSweepOneShot above({}, clock.source());
  EXPECT_FALSE(above.generate(oneshot_series(65000.01).bars()));
  EXPECT_EQ(above.state(), BtcSweepOneShot::kWaitingSweep);
}

TEST(BtcSweepOneShot, EntersOnlyAfterTheGapIsComplete) {
  // The displacement bar closes above the running swing high (65080, bar 7),
  // but the gap exists only from its third bar on: the entry is the first
  // later close above the level, bar 16's.
  Series s;
  s.repeat(7, 65000.0, 64900.0, 64950.0);
  s.add(65080.0, 64950.0, 65000.0);  // 7: swing high
  s.add(65000.0, 64900.0, 64950.0);  // 8
  s.add(65050.0, 64900.0, 65000.0);  // 9
  s.add(65060.0, 64980.0, 65040.0);  // 10: the last bar at or below 65000
  s.add(65300.0, 65040.0, 65290.0);  // 11: displacement, the gap's position
  s.add(65320.0, 65100.0, 65150.0);  // 12: completes the gap 65060-65100
  s.add(65350.0, 65120.0, 65200.0);  // 13: swing high, the level
  s.add(65200.0, 65110.0, 65150.0);  // 14
  s.add(65280.0, 65150.0, 65260.0);  // 15
  s.add(65420.0, 65180.0, 65400.0);  // 16: above 65350
  s.add(65430.0, 65270.0, 65425.0);  // 17
  FakeClock clock{kDay + 13 * kHour};
  BtcSweepOneShot strat({}, clock.source());
  const auto got = strat.generate(s.bars());
  ASSERT_TRUE(got);
  EXPECT_EQ(strat.gap_position(), 11);
  EXPECT_EQ(got->entry, 65400.0);
  EXPECT_EQ(got->stop_loss, 65060.0 * 0.997);
  EXPECT_EQ(got->reason.substr(0, got->reason.find("→入场")),
            "NY11扫65000→FVG@65060-65100→MSS突破65350");
}

TEST(BtcSweepOneShot, TimeLimitsEndTheSetup) {
  struct Case {
    std::string name;
    std::int64_t deployed;
    std::int64_t now;
    bool done;
  };
  const std::vector<Case> cases = {
      {"22:59 UTC is shifted hour 10", kDay + 22 * kHour, kDay + 22 * kHour + 59 * kMinute, false},
      {"23:00 UTC is shifted hour 11", kDay + 22 * kHour, kDay + 23 * kHour, true},
      {"11:59 UTC is shifted hour 23", kDay + 11 * kHour, kDay + 11 * kHour + 59 * kMinute, true},
      {"12:00 UTC is shifted hour 0", kDay + 12 * kHour, kDay + 12 * kHour, false},
      {"60 minutes is within the window", kDay + 13 * kHour, kDay + 14 * kHour, false},
      {"61 minutes is past the window", kDay + 13 * kHour, kDay + 14 * kHour + kMinute, true},
  };
  for (const Case& c : cases) {
    FakeClock clock{c.deployed};
    BtcSweepOneShot strat({}, clock.source());
    clock.now = c.now;
    const auto got = strat.generate(oneshot_series().bars());
    EXPECT_EQ(got.has_value(), !c.done) << c.name;
    EXPECT_EQ(strat.state() == BtcSweepOneShot::kDone, true) << c.name;  // done or signalled
    if (c.done) {
      // Dead for good: not even a later allowed time revives it.
      clock.now = c.deployed;
      EXPECT_FALSE(strat.generate(oneshot_series().bars())) << c.name;
    }
  }
  EXPECT_EQ(BtcSweepOneShot::deadline_hour(kDay + 22 * kHour + 59 * kMinute), 10);
  EXPECT_EQ(BtcSweepOneShot::deadline_hour(kDay + 23 * kHour), 11);
}

// --- factory --------------------------------------------------------------

TEST(ClassicFactory, TypesAndAliasesBuildTheirClasses) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"liquidity_sweep", "liquidity_sweep_5m"}, {"scalp_sweep", "scalp_sweep_5m"},
      {"fvg", "fvg_reversal_1h"},                {"fvg_reversal", "fvg_reversal_1h"},
      {"fvg_sweep", "fvg_reversal_1h"},          {"fvg_mss", "fvg_mss"},
      {"btc_sweep_oneshot", "btc_sweep_oneshot"},
  };
  for (const auto& [type, name] : rows) {
    const BuiltStrategy built = build_strategy(type, Json{{"max_hold_bars", 7}});
    EXPECT_EQ(built.strategy->name(), name) << type;
    EXPECT_EQ(built.strategy->max_hold_bars(), 7) << type;
  }
  const BuiltStrategy sweep = build_strategy("liquidity_sweep", Json{{"sweep_buffer_pct", 0.2}});
  EXPECT_DOUBLE_EQ(dynamic_cast<LiquiditySweep&>(*sweep.strategy).buffer(), 0.002);
  EXPECT_THROW(build_strategy("fvg_mss", Json{{"sl_mode", 1}}), StrategyParamError);
}

}  // namespace
}  // namespace orvex::strategy
