// Structure blocks, discount/premium and the execution markers.
#include "strategy/blocks/ict_blocks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "series_fixture.hpp"
#include "strategy/blocks/block_support.hpp"

namespace orvex::strategy {
namespace {

using testing::from_highs;
using testing::from_lows;
using testing::Series;

TEST(Recency, GradesByBarsAgo) {
  EXPECT_DOUBLE_EQ(blocks::recency(0, 24), 1.0);
  EXPECT_DOUBLE_EQ(blocks::recency(6, 24), 0.75);
  EXPECT_DOUBLE_EQ(blocks::recency(24, 24), 0.0);  // the window's first bar
  EXPECT_DOUBLE_EQ(blocks::recency(48, 48), 0.0);
  EXPECT_DOUBLE_EQ(blocks::recency(30, 24), 0.0);
  EXPECT_DOUBLE_EQ(blocks::recency(0, 0), 1.0);  // guarded: no division by a zero lookback
  EXPECT_DOUBLE_EQ(blocks::recency(0, -5), 1.0);
}

// Intermediate low 100 at 3 swept at 8 (wick 99), reclaimed at 9; rising after.
const std::vector<double> kSweptLows = {105, 103, 104, 100, 102, 101.5, 103, 104,
                                        99,  101, 102, 103, 104, 105,   106};

TEST(SweepBlocks, ScoreByRecency) {
  const Series s = from_lows(kSweptLows);
  const SweepLowBlock block;
  const SignalScore score = block.evaluate(14, s.bars());  // six bars after the sweep
  EXPECT_DOUBLE_EQ(score.score, 0.925);
  EXPECT_EQ(score.explanation, "Sweep L @ bar 8: low=100.00 wick=99.00");
  EXPECT_EQ(score.direction, "bullish");
  EXPECT_EQ(score.metadata, (Json{{"sweep_idx", 8}, {"sweep_price", 100.0}}));

  const SignalScore before = block.evaluate(8, s.bars());  // the return is not in yet
  EXPECT_EQ(before.score, 0.0);
  EXPECT_EQ(before.explanation, "无扫低点");
  EXPECT_FALSE(before.direction.has_value());

  const SignalScore high = SweepHighBlock().evaluate(14, s.bars());
  EXPECT_EQ(high.score, 0.0);
  EXPECT_EQ(high.explanation, "无扫高点");
}

TEST(SweepBlocks, AbsolutePositionsBehindAWindow) {
  Series s;
  s.repeat(30, 112, 110, 111);  // flat: no swings
  const Series tail = from_lows(kSweptLows);
  for (std::size_t k = 0; k < tail.size(); ++k) s.add(tail.highs[k], tail.lows[k], tail.closes[k]);
  const SignalScore score = SweepLowBlock().evaluate(44, s.bars());
  EXPECT_DOUBLE_EQ(score.score, 0.925);
  EXPECT_EQ(score.explanation, "Sweep L @ bar 38: low=100.00 wick=99.00");
  EXPECT_EQ(score.metadata.at("sweep_idx"), 38);
}

TEST(SweepBlocks, HighMirror) {
  const Series s = from_highs({95, 97, 96, 100, 98, 98.5, 97, 96, 101, 99, 98});
  const SignalScore score = SweepHighBlock(Json{{"max_bars", 1}}).evaluate(10, s.bars());
  EXPECT_DOUBLE_EQ(score.score, 0.7 + 0.3 * (1.0 - 2.0 / 24.0));
  EXPECT_EQ(score.explanation, "Sweep H @ bar 8: high=100.00 wick=101.00");
  EXPECT_EQ(score.direction, "bearish");
}

TEST(MssBlocks, ScoreByRecency) {
  Series s = from_highs({100, 102, 101, 104, 102, 103, 101, 100, 99, 106});
  const BullishMssBlock block;
  SignalScore now = block.evaluate(9, s.bars());
  EXPECT_DOUBLE_EQ(now.score, 1.0);
  EXPECT_EQ(now.explanation, "MSS bullish @ bar 9: close 105.00 broke ITH 104.00");
  EXPECT_EQ(now.direction, "bullish");
  EXPECT_EQ(now.metadata, (Json{{"mss_idx", 9}, {"broken_swing_idx", 3}}));

  s.repeat(24, 106, 104, 105);
  const SignalScore later = block.evaluate(33, s.bars());
  EXPECT_DOUBLE_EQ(later.score, 0.9);  // 24 bars ago with lookback 48
  EXPECT_EQ(later.metadata.at("mss_idx"), 9);

  const SignalScore bear = BearishMssBlock().evaluate(33, s.bars());
  EXPECT_EQ(bear.score, 0.0);
  EXPECT_EQ(bear.explanation, "无 Bearish MSS");
}

TEST(MssBlocks, BearishText) {
  const Series s = from_lows({100, 98, 99, 96, 98, 97, 99, 100, 101, 94});
  const SignalScore score = BearishMssBlock().evaluate(9, s.bars());
  EXPECT_DOUBLE_EQ(score.score, 1.0);
  EXPECT_EQ(score.explanation, "MSS bearish @ bar 9: close 95.00 broke ITL 96.00");
  EXPECT_EQ(score.direction, "bearish");
}

// Bars with true range 10 (ATR 10) and one bullish gap of `gap` completed by
// the last bar; the gap sits on the bar before it (its middle bar).
Series gap_series(std::size_t flat, double gap) {
  Series s;
  s.repeat(flat, 100, 90, 95);
  s.add(103, 93, 101 + gap);
  s.add(110 + gap, 100 + gap, 105 + gap);
  return s;
}

TEST(FvgBlocks, WidthAgainstAtr) {
  struct Case {
    double gap;
    Json params;
    double score;
  };
  const std::vector<Case> cases = {
      {0.5, Json::object(), 1.0},              // 0.05 ATR
      {0.4, Json::object(), 0.0},              // 0.04 ATR: still reported
      {0.4, Json{{"min_gap_pct", 0.0}}, 1.0},  // guarded: every gap passes
      {0.4, Json{{"min_gap_pct", -1.0}}, 1.0},
      {0.4, Json{{"min_gap_pct", 0.03}}, 1.0},
  };
  for (const Case& c : cases) {
    const Series s = gap_series(18, c.gap);
    const SignalScore score = BullishFvgBlock(c.params).evaluate(19, s.bars());
    EXPECT_EQ(score.score, c.score) << c.gap << " " << c.params.dump();
    EXPECT_EQ(score.direction, "bullish");
    EXPECT_EQ(score.metadata.at("fvg_idx"), 18);
    EXPECT_EQ(score.metadata.at("fvg_low"), 100.0);
    EXPECT_EQ(score.metadata.at("fvg_high"), 100.0 + c.gap);
  }
  EXPECT_EQ(BearishFvgBlock().evaluate(19, gap_series(18, 0.5).bars()).explanation,
            "无 Bearish FVG");
}

TEST(FvgBlocks, ExplanationUsesTheWindowPosition) {
  const Series s = gap_series(38, 0.5);
  const SignalScore score = BullishFvgBlock().evaluate(39, s.bars());
  EXPECT_EQ(score.explanation, "Bullish FVG @ bar 23: [100.00, 100.50] gap=0.50");
  EXPECT_EQ(score.metadata.at("fvg_idx"), 38);
  // Before its third bar has closed the gap is not there.
  EXPECT_EQ(BullishFvgBlock().evaluate(38, s.bars()).explanation, "无 Bullish FVG");
}

TEST(FvgBlocks, NoAtrSkips) {
  const Series s = gap_series(1, 0.5);  // three bars: too few for an ATR
  const SignalScore score = BullishFvgBlock().evaluate(2, s.bars());
  EXPECT_EQ(score.score, 0.0);
  EXPECT_EQ(score.explanation, "ATR 为零，跳过");
  EXPECT_FALSE(score.direction.has_value());
  EXPECT_TRUE(score.metadata.empty());
}

TEST(ObBlocks, ScoreAndText) {
  Series s;
  s.add(101, 99, 100);
  s.add(100.5, 98.5, 99);
  s.add(103.5, 99, 103);
  const SignalScore score = BullishObBlock().evaluate(2, s.bars());
  EXPECT_DOUBLE_EQ(score.score, 0.7 + 0.3 * (1.0 - 1.0 / 24.0));
  EXPECT_EQ(score.explanation, "Bullish OB @ bar 1: [98.50, 100.50]");
  EXPECT_EQ(score.direction, "bullish");
  EXPECT_EQ(score.metadata, (Json{{"ob_idx", 1}, {"ob_low", 98.5}, {"ob_high", 100.5}}));
  EXPECT_EQ(BearishObBlock().evaluate(2, s.bars()).explanation, "无 Bearish OB");
  EXPECT_EQ(BullishObBlock(Json{{"displacement_threshold", 2.5}}).evaluate(2, s.bars()).score, 0.0);
}

// Range 100..200 over the window; the last close sets the position.
Series pd_series(double last_close) {
  Series s;
  s.add(200, 100, 150);
  s.repeat(3, 160, 140, 150);
  s.add(last_close + 0.5, last_close - 0.5, last_close);
  return s;
}

TEST(DiscountPremium, Zones) {
  struct Case {
    std::string zone;
    double band;
    double close;
    double score;
    std::string explanation;
  };
  const std::vector<Case> cases = {
      {"discount", 0.1, 145, 0.0, "价格在 discount 区 (pos=0.45)，要求 discount → 阻断"},
      {"discount", 0.1, 135, 1.0, "价格在 discount 区 (pos=0.35)，要求 discount → 放行"},
      {"discount", 0.0, 150, 0.0, "价格在 premium 区 (pos=0.50)，要求 discount → 阻断"},
      {"premium", 0.0, 150, 0.0, "价格在 premium 区 (pos=0.50)，要求 premium → 阻断"},
      {"premium", 0.1, 165, 1.0, "价格在 premium 区 (pos=0.65)，要求 premium → 放行"},
      {"premium", 0.1, 155, 0.0, "价格在 premium 区 (pos=0.55)，要求 premium → 阻断"},
      {"either", 0.0, 135, 1.0, "PD discount (pos=0.35)"},
      {"both", 0.0, 150, 1.0, "价格在 premium 区 (pos=0.50)，要求 both → 放行"},
      {"discount", -0.1, 145, 1.0, "价格在 discount 区 (pos=0.45)，要求 discount → 放行"},
  };
  for (const Case& c : cases) {
    const Series s = pd_series(c.close);
    const DiscountPremiumBlock block(Json{{"zone", c.zone}, {"eq_band", c.band}});
    const SignalScore score = block.evaluate(4, s.bars());
    EXPECT_EQ(score.score, c.score) << c.explanation;
    EXPECT_EQ(score.explanation, c.explanation);
    EXPECT_FALSE(score.direction.has_value());
    EXPECT_EQ(score.metadata.at("pd_zone"), c.close < 150 ? "discount" : "premium");
  }
  const SignalScore score = DiscountPremiumBlock().evaluate(4, pd_series(145).bars());
  EXPECT_EQ(score.metadata, (Json{{"pd_pos", 0.45},
                                  {"pd_zone", "discount"},
                                  {"range_high", 200.0},
                                  {"range_low", 100.0},
                                  {"equilibrium", 150.0}}));
}

TEST(DiscountPremium, PassesWithoutARange) {
  const Series s = pd_series(145);
  const SignalScore first = DiscountPremiumBlock().evaluate(0, s.bars());
  EXPECT_EQ(first.score, 1.0);
  EXPECT_EQ(first.explanation, "数据不足，放行");

  Series flat;
  flat.repeat(5, 100, 100, 100);
  EXPECT_EQ(DiscountPremiumBlock().evaluate(4, flat.bars()).explanation, "range 为零，放行");
  // A lookback of 0 leaves the current bar alone.
  EXPECT_EQ(DiscountPremiumBlock(Json{{"lookback", 0}}).evaluate(4, s.bars()).explanation,
            "数据不足，放行");
  // No bars at all (a pipeline without a base series).
  EXPECT_EQ(DiscountPremiumBlock().evaluate(0, Bars()).explanation, "数据不足，放行");
}

TEST(ExecutionMarkers, AlwaysHit) {
  struct Case {
    SignalScore score;
    std::string explanation;
    Json metadata;
  };
  const Bars none;
  const std::vector<Case> cases = {
      {EntryMarketBlock().evaluate(0, none), "管道确认，市价入场", Json{{"entry_type", "market"}}},
      {EntryFvgRetraceBlock().evaluate(0, none), "管道确认，等回踩 FVG 50% 入场",
       Json{{"entry_type", "fvg_retrace"}, {"fill_pct", 0.5}}},
      // Whole percentages round half to even on the exact product.
      {EntryFvgRetraceBlock(Json{{"fill_pct", 0.125}}).evaluate(0, none),
       "管道确认，等回踩 FVG 12% 入场", Json{{"entry_type", "fvg_retrace"}, {"fill_pct", 0.125}}},
      {EntryFvgRetraceBlock(Json{{"fill_pct", 0.615}}).evaluate(7, none),
       "管道确认，等回踩 FVG 62% 入场", Json{{"entry_type", "fvg_retrace"}, {"fill_pct", 0.615}}},
      {TpLiquidityBlock().evaluate(3, none), "止盈瞄准对面流动性池",
       Json{{"tp_type", "liquidity"}, {"lookback", 60}, {"min_rr", 1.0}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.score.score, 1.0);
    EXPECT_EQ(c.score.explanation, c.explanation);
    EXPECT_FALSE(c.score.direction.has_value());
    EXPECT_EQ(c.score.metadata, c.metadata) << c.explanation;
  }
}

}  // namespace
}  // namespace orvex::strategy
