// The trend strategies' decisions, and an iteration stopped by its sink.
// iter_signals against generate() is the property test in causality_test.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/pyfmt.hpp"
#include "series_fixture.hpp"
#include "strategy/indicators.hpp"
#include "strategy/trend/ema_trend.hpp"
#include "strategy/trend/momentum_breakout.hpp"

namespace orvex::strategy {
namespace {

using testing::random_walk;
using testing::Series;

// 80 quiet bars (high 99, low 98) with a swing high of 100 at bar 73 (six bars
// before the decision bar 79, pivot radius 4) and swing lows at 65 (97) and
// 55 (96); `tweak` edits the bars before the decision bar is appended.
Series breakout_series(double close, const std::function<void(Series&)>& tweak = nullptr) {
  Series s;
  s.repeat(79, 99.0, 98.0, 98.5);
  s.lows[55] = 96.0;
  s.lows[65] = 97.0;
  s.highs[73] = 100.0;
  if (tweak) tweak(s);
  s.add(std::max(close, 99.0), 98.0, close);
  return s;
}

struct Expected {
  std::string side;
  double entry, stop, target;
  std::string reason;
};

void expect_signal(const std::optional<StrategySignal>& got, const std::optional<Expected>& want,
                   const std::string& name) {
  ASSERT_EQ(got.has_value(), want.has_value()) << name;
  if (!got) return;
  EXPECT_EQ(got->side, want->side) << name;
  EXPECT_DOUBLE_EQ(got->entry, want->entry) << name;
  EXPECT_DOUBLE_EQ(got->stop_loss, want->stop) << name;
  EXPECT_DOUBLE_EQ(got->take_profit, want->target) << name;
  EXPECT_EQ(got->confidence, "medium") << name;
  EXPECT_EQ(got->reason, want->reason) << name;
}

TEST(MomentumBreakout, BreaksTheNewestConfirmedPivotWithItsThreshold) {
  struct Case {
    std::string name;
    Series series;
    int ema_period;
    std::optional<Expected> want;
  };
  const std::string up = "5m 突破确认 swing high @ 100，EMA0 上方";
  const std::vector<Case> cases = {
      {"100.05 is not above 100 x 1.0005", breakout_series(100.05), 0, std::nullopt},
      {"100.06 breaks; stop is the lowest of 97 and 96", breakout_series(100.06), 0,
       Expected{"long", 100.06, 96.0, 112.06, up}},
      {"only the three newest lows count",
       breakout_series(100.06,
                       [](Series& s) {
                         s.lows[60] = 97.5;
                         s.lows[55] = 97.2;
                         s.lows[50] = 90.0;
                       }),
       0, Expected{"long", 100.06, 97.0, 109.06, up}},
      {"an unbroken newest pivot ends the scan",
       breakout_series(99.8, [](Series& s) { s.highs[68] = 99.5; }), 0, std::nullopt},
      {"the older pivot breaks when it is the newest",
       breakout_series(99.8,
                       [](Series& s) {
                         s.highs[68] = 99.5;
                         s.highs[73] = 99.0;
                       }),
       0,
       Expected{"long", 99.8, 96.0, 99.8 + 3.5 * 3.0, "5m 突破确认 swing high @ 100，EMA0 上方"}},
      {"above a defined EMA", breakout_series(100.06), 50,
       Expected{"long", 100.06, 96.0, 112.06, "5m 突破确认 swing high @ 100，EMA50 上方"}},
      {"EMA not yet defined", breakout_series(100.06), 100, std::nullopt},
  };
  for (const Case& c : cases) {
    MomentumBreakout strat(MomentumBreakoutParams{4, 3.0, 48, c.ema_period});
    expect_signal(strat.generate(c.series.bars()), c.want, c.name);
  }
}

// A pivot high at 64 (100) under a pivot low at 73 (105) that the decision
// bar's close of 100.06 breaks both ways; a swing high of 110 at 30 serves as
// the short's stop and, when `with_low`, a swing low of 97 at 60 as the long's.
Series two_sided_series(bool with_low) {
  Series s;
  s.repeat(69, 99.5, 98.5, 99.0);
  s.highs[30] = 110.0;
  s.highs[64] = 100.0;
  if (with_low) s.lows[60] = 97.0;
  for (int k = 69; k <= 77; ++k) {
    const double low = k < 73 ? 106.0 : (k == 73 ? 105.0 : 105.5);
    s.add(107.0 + 0.1 * (k - 69), low, 106.5);
  }
  s.add(106.0, 105.5, 105.6);
  s.add(105.6, 100.0, 100.06);
  return s;
}

TEST(MomentumBreakout, LongSideFirstThenShortWithoutAFilter) {
  MomentumBreakout strat(MomentumBreakoutParams{4, 3.0, 48, 0});
  expect_signal(strat.generate(two_sided_series(true).bars()),
                Expected{"long", 100.06, 97.0, 109.06, "5m 突破确认 swing high @ 100，EMA0 上方"},
                "both qualify");
  expect_signal(
      strat.generate(two_sided_series(false).bars()),
      Expected{"short", 100.06, 110.0, 100.06 - 15.0, "5m 跌破确认 swing low @ 105，EMA0 下方"},
      "long has no stop");
}

// Closes rising 0.2 % a bar, highs and lows 0.1 % around them.
Series uptrend(std::size_t n) {
  Series s;
  double close = 100.0;
  for (std::size_t k = 0; k < n; ++k) {
    s.add(close * 1.001, close * 0.999, close);
    close *= 1.002;
  }
  return s;
}

TEST(EmaTrend, BreakoutWithAtrStopOnceEmaAndSlopeExist) {
  EmaTrend strat;
  // EMA200 first exists at position 200; its 24-value slope first at 223.
  EXPECT_FALSE(strat.generate(uptrend(200).bars()));
  EXPECT_FALSE(strat.generate(uptrend(223).bars()));

  const Series s = uptrend(224);
  const std::size_t i = 223;
  const auto got = strat.generate(s.bars());
  ASSERT_TRUE(got);
  // ATR: EMA(14) of true ranges whose first is 0, seeded with the mean of the first 14.
  auto tr = [&](std::size_t k) {
    return std::max({s.highs[k] - s.lows[k], std::fabs(s.highs[k] - s.closes[k - 1]),
                     std::fabs(s.lows[k] - s.closes[k - 1])});
  };
  double atr_value = 0.0;
  for (std::size_t k = 1; k < 14; ++k) atr_value += tr(k);
  atr_value /= 14.0;
  for (std::size_t k = 15; k <= i; ++k) atr_value = 2.0 / 15.0 * tr(k) + 13.0 / 15.0 * atr_value;
  const std::vector<double> line = ema(s.closes, 200);
  const double close = s.closes[i];
  EXPECT_EQ(got->side, "long");
  EXPECT_EQ(got->entry, close);
  EXPECT_NEAR(got->stop_loss, close - 2.0 * atr_value, 1e-9);
  EXPECT_NEAR(got->take_profit, close + 2.0 * atr_value * 2.5, 1e-9);
  EXPECT_EQ(got->rr, 2.5);
  EXPECT_EQ(got->reason, "1h EMA200 上升 + 突破 10bar 高点 @ " + pyfmt::fixed(s.highs[i - 1], 0) +
                             "，斜率 " + pyfmt::signed_fixed((line[i] - line[200]) / line[200], 5));
}

TEST(EmaTrend, SlopeGuardAndVolatilityFloor) {
  // Flat at 100 (range 0.4), then one bar that closes beyond the range: the
  // EMA's slope is then about +-0.00005, below the default 0.0001.
  auto flat_then = [](double close) {
    Series s;
    s.repeat(250, 100.2, 99.8, 100.0);
    s.add(std::max(close, 100.0) + 0.1, std::min(close, 100.0) - 0.1, close);
    return s;
  };
  struct Case {
    std::string name;
    double close;
    EmaTrendParams params;
    std::optional<std::string> side;
  };
  EmaTrendParams guard_off;
  guard_off.min_slope = 0.0;
  EmaTrendParams far_slope = guard_off;
  far_slope.ema_slope_lookback = 1000;  // reaches before the first bar: slope 0
  EmaTrendParams quiet = guard_off;
  quiet.min_vol_ratio = 0.01;
  const std::vector<Case> cases = {
      {"flat slope is guarded", 100.5, EmaTrendParams{}, std::nullopt},
      {"guard off: a rising EMA is enough", 100.5, guard_off, "long"},
      {"guard off: a falling EMA is enough", 99.5, guard_off, "short"},
      {"a zero slope is neither up nor down", 100.5, far_slope, std::nullopt},
      {"too quiet a market", 100.5, quiet, std::nullopt},
  };
  for (const Case& c : cases) {
    EmaTrend strat(c.params);
    const auto got = strat.generate(flat_then(c.close).bars());
    ASSERT_EQ(got.has_value(), c.side.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->side, *c.side) << c.name;
      const std::string word = *c.side == "long" ? " 上升 + 突破 10bar 高点 @ 100，斜率 +0.0000"
                                                 : " 下降 + 跌破 10bar 低点 @ 100，斜率 -0.0000";
      EXPECT_EQ(got->reason.substr(0, 9 + word.size()), "1h EMA200" + word) << got->reason;
    }
  }
}

TEST(IterSignals, StopsWhenTheSinkSaysSo) {
  const Series s = random_walk(1500, 1, 60'000.0);
  MomentumBreakout strat;
  int calls = 0;
  strat.iter_signals(s.highs, s.lows, s.closes, [&](std::size_t, const StrategySignal&) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace orvex::strategy
