// Structure detectors: the result contracts and the rules chosen for them.
#include "strategy/structure.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "series_fixture.hpp"

namespace orvex::strategy {
namespace {

using testing::from_highs;
using testing::from_lows;
using testing::random_walk;
using testing::Series;

std::vector<std::size_t> idxs(const std::vector<Swing>& swings) {
  std::vector<std::size_t> out;
  for (const Swing& s : swings) out.push_back(s.idx);
  return out;
}

TEST(Atr, MeanOfTheLastTrueRanges) {
  Series s;
  s.repeat(15, 101.0, 99.0, 100.0);
  EXPECT_DOUBLE_EQ(atr(s.highs, s.lows, s.closes), 2.0);
  EXPECT_DOUBLE_EQ(atr(s.highs, s.lows, s.closes, 1), 2.0);

  // A gap above the previous close widens the range to that close.
  s.add(106.0, 104.0, 105.0);
  EXPECT_DOUBLE_EQ(atr(s.highs, s.lows, s.closes), (13 * 2.0 + 6.0) / 14.0);
  EXPECT_DOUBLE_EQ(atr(s.highs, s.lows, s.closes, 1), 6.0);

  // A window slice of period + 1 bars agrees with the whole prefix.
  const std::span<const double> h(s.highs), l(s.lows), c(s.closes);
  EXPECT_DOUBLE_EQ(atr(h.last(15), l.last(15), c.last(15)), atr(h, l, c));
}

TEST(Atr, NoUsableValue) {
  Series s;
  s.repeat(14, 101.0, 99.0, 100.0);
  EXPECT_EQ(atr(s.highs, s.lows, s.closes), 0.0);  // needs period + 1 bars
  EXPECT_EQ(atr(s.highs, s.lows, s.closes, 0), 0.0);
  EXPECT_EQ(atr(s.highs, s.lows, s.closes, -3), 0.0);
  EXPECT_EQ(atr({}, {}, {}), 0.0);
}

TEST(Swings, PivotRules) {
  struct Case {
    std::string name;
    std::vector<double> values;
    int radius;
    std::vector<std::size_t> highs;
    std::vector<std::size_t> lows;
  };
  const std::vector<Case> cases = {
      {"three-bar pivots", {1, 3, 2, 5, 4, 4, 1}, 1, {1, 3}, {2, 4}},
      {"flat top reports its first bar", {1, 5, 5, 1}, 1, {1}, {}},
      {"flat bottom reports its first bar", {5, 3, 3, 6}, 1, {}, {1}},
      {"radius 2", {1, 2, 9, 3, 2}, 2, {2}, {}},
      {"nothing in the last n positions", {1, 2, 3, 4, 9}, 2, {}, {}},
      {"a pivot needs n bars after it", {1, 2, 9, 3}, 2, {}, {}},
      {"radius below 1 counts as 1", {1, 3, 2}, 0, {1}, {}},
      {"too short", {1, 3}, 1, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(idxs(swing_highs(c.values, c.radius)), c.highs) << c.name;
    EXPECT_EQ(idxs(swing_lows(c.values, c.radius)), c.lows) << c.name;
  }
  EXPECT_EQ(swing_highs(std::vector<double>{1, 2, 3, 9, 3, 2, 1}).front(), (Swing{3, 9.0}));
}

TEST(SwingTiers, IntermediateHighIsAShortTermHighAboveItsNeighbours) {
  const Series s = from_highs({100, 102, 101, 104, 102, 103, 101, 100, 99, 106});
  const SwingTiers t = detect_swing_tiers(s.highs, s.lows);
  EXPECT_EQ(t.short_highs, (std::vector<TieredSwing>{{1, 102, 2}, {3, 104, 4}, {5, 103, 6}}));
  // Known once the next short-term high is known.
  EXPECT_EQ(t.intermediate_highs, (std::vector<TieredSwing>{{3, 104, 6}}));
  EXPECT_TRUE(t.intermediate_lows.empty());
  EXPECT_TRUE(t.long_highs.empty());
}

TEST(SwingTiers, LongTermHighIsAnIntermediateHighAboveItsNeighbours) {
  // Short-term highs 101, 105, 102, 110, 103, 107, 104: intermediate 105, 110,
  // 107; long-term 110.
  const Series s =
      from_highs({100, 101, 100, 105, 100, 102, 100, 110, 100, 103, 100, 107, 100, 104, 100});
  const SwingTiers t = detect_swing_tiers(s.highs, s.lows);
  ASSERT_EQ(t.intermediate_highs.size(), 3U);
  EXPECT_EQ(t.long_highs,
            (std::vector<TieredSwing>{{7, 110, t.intermediate_highs[2].confirmed_idx}}));
}

TEST(Mss, CloseAboveTheIntermediateHigh) {
  const Series s = from_highs({100, 102, 101, 104, 102, 103, 101, 100, 99, 106});
  const auto shifts = find_mss(s.closes, detect_swing_tiers(s.highs, s.lows));
  ASSERT_EQ(shifts.size(), 1U);
  EXPECT_EQ(shifts[0].direction, Bias::kBullish);
  EXPECT_EQ(shifts[0].idx, 9U);
  EXPECT_EQ(shifts[0].price, 105.0);
  EXPECT_EQ(shifts[0].broken_swing, (Swing{3, 104.0}));
}

TEST(Mss, OnlyTheLatestIntermediateHighCountsAndBreaksOnce) {
  // Intermediate highs 110 (known at 6) and 107 (known at 10). The close of
  // 108 at 11 breaks 107; 111 at 12 is no new shift, 110 was superseded.
  const Series s = from_highs({100, 105, 101, 110, 102, 104, 100, 107, 101, 103, 100, 109, 112});
  const auto shifts = find_mss(s.closes, detect_swing_tiers(s.highs, s.lows));
  ASSERT_EQ(shifts.size(), 1U);
  EXPECT_EQ(shifts[0].idx, 11U);
  EXPECT_EQ(shifts[0].broken_swing, (Swing{7, 107.0}));
}

TEST(Mss, BearishMirror) {
  std::vector<double> lows = {100, 98, 99, 96, 98, 97, 99, 100, 101, 94};
  const Series s = from_lows(lows);
  const auto shifts = find_mss(s.closes, detect_swing_tiers(s.highs, s.lows));
  ASSERT_FALSE(shifts.empty());
  EXPECT_EQ(shifts.back().direction, Bias::kBearish);
  EXPECT_EQ(shifts.back().idx, 9U);
  EXPECT_EQ(shifts.back().broken_swing, (Swing{3, 96.0}));
}

struct SweepCase {
  std::string name;
  std::vector<double> lows;
  int max_bars;
  std::vector<std::size_t> idx;
  std::vector<double> wick;
};

TEST(Sweeps, IntermediateLowTakenAndReclaimed) {
  // Short-term lows 103 (1), 100 (3), 101.5 (5): 100 is intermediate, known at 6.
  const std::vector<double> base = {105, 103, 104, 100, 102, 101.5, 103, 104};
  auto with = [&](std::vector<double> tail) {
    std::vector<double> v = base;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  const std::vector<SweepCase> cases = {
      {"reclaimed on the next bar", with({99, 101, 102}), 3, {8}, {99}},
      {"max_bars 1 is enough for a one-bar return", with({99, 101}), 1, {8}, {99}},
      {"below 0 counts as 1", with({99, 101}), 0, {8}, {99}},
      {"return within max_bars", with({99, 98, 97, 96, 101}), 4, {8}, {96}},
      {"too slow is a breakout", with({99, 98, 97, 96, 101}), 3, {}, {}},
      {"pending at the end", with({99}), 3, {}, {}},
      {"no breach", with({101, 102}), 3, {}, {}},
  };
  for (const SweepCase& c : cases) {
    const Series s = from_lows(c.lows);
    const auto sweeps =
        find_sweeps(s.highs, s.lows, detect_swing_tiers(s.highs, s.lows), c.max_bars);
    ASSERT_EQ(sweeps.size(), c.idx.size()) << c.name;
    for (std::size_t k = 0; k < sweeps.size(); ++k) {
      EXPECT_EQ(sweeps[k].direction, Bias::kBullish) << c.name;
      EXPECT_EQ(sweeps[k].idx, c.idx[k]) << c.name;
      EXPECT_EQ(sweeps[k].price, 100.0) << c.name;
      EXPECT_EQ(sweeps[k].wick_price, c.wick[k]) << c.name;
    }
  }
}

TEST(Sweeps, BearishMirror) {
  const Series s = from_highs({95, 97, 96, 100, 98, 98.5, 97, 96, 101, 99, 98});
  const auto sweeps = find_sweeps(s.highs, s.lows, detect_swing_tiers(s.highs, s.lows));
  ASSERT_EQ(sweeps.size(), 1U);
  EXPECT_EQ(sweeps[0].direction, Bias::kBearish);
  EXPECT_EQ(sweeps[0].idx, 8U);
  EXPECT_EQ(sweeps[0].price, 100.0);
  EXPECT_EQ(sweeps[0].wick_price, 101.0);
}

TEST(Fvgs, ThreeBarGaps) {
  Series up;
  up.add(100, 98, 99);
  up.add(106, 99, 105);
  up.add(108, 103, 107);
  const auto bull = find_fvgs(up.highs, up.lows, up.closes);
  ASSERT_EQ(bull.size(), 1U);
  EXPECT_EQ(bull[0].direction, Bias::kBullish);
  EXPECT_EQ(bull[0].idx, 1U);  // the middle bar, the displacement
  EXPECT_EQ(bull[0].low, 100.0);
  EXPECT_EQ(bull[0].high, 103.0);
  EXPECT_EQ(bull[0].gap, 3.0);

  Series down;
  down.add(110, 105, 106);
  down.add(106, 100, 101);
  down.add(102, 99, 100);
  const auto bear = find_fvgs(down.highs, down.lows, down.closes);
  ASSERT_EQ(bear.size(), 1U);
  EXPECT_EQ(bear[0].direction, Bias::kBearish);
  EXPECT_EQ(bear[0].idx, 1U);
  EXPECT_EQ(bear[0].low, 102.0);
  EXPECT_EQ(bear[0].high, 105.0);

  Series touching;
  touching.add(100, 98, 99);
  touching.add(104, 99, 103);
  touching.add(105, 100, 104);
  EXPECT_TRUE(find_fvgs(touching.highs, touching.lows, touching.closes).empty());
}

TEST(OrderBlocks, DownBarThenDisplacement) {
  Series s;
  s.add(101, 99, 100);
  s.add(100.5, 98.5, 99);  // down against the previous close
  s.add(103.5, 99, 103);   // +4 against a mean true range of 2
  auto obs = detect_obs(s.highs, s.lows, s.closes, s.closes, 1.5);
  ASSERT_EQ(obs.size(), 1U);
  EXPECT_EQ(obs[0].direction, Bias::kBullish);
  EXPECT_EQ(obs[0].idx, 1U);
  EXPECT_EQ(obs[0].low, 98.5);
  EXPECT_EQ(obs[0].high, 100.5);
  EXPECT_TRUE(detect_obs(s.highs, s.lows, s.closes, s.closes, 2.5).empty());

  // Real opens are honoured: a body of 2 is no displacement of 1.5 x 2.
  const std::vector<double> opens_small = {100, 100, 101};
  EXPECT_TRUE(detect_obs(s.highs, s.lows, s.closes, opens_small, 1.5).empty());
  const std::vector<double> opens_big = {100, 100, 99.2};
  EXPECT_EQ(detect_obs(s.highs, s.lows, s.closes, opens_big, 1.5).size(), 1U);

  // The displacement must close beyond the order block bar.
  Series short_of_high = s;
  short_of_high.highs[1] = 103.5;
  EXPECT_TRUE(detect_obs(short_of_high.highs, short_of_high.lows, short_of_high.closes,
                         short_of_high.closes, 1.1)
                  .empty());

  Series bear;
  bear.add(101, 99, 100);
  bear.add(101.5, 99.5, 101);
  bear.add(101, 96.5, 97);
  obs = detect_obs(bear.highs, bear.lows, bear.closes, bear.closes, 1.5);
  ASSERT_EQ(obs.size(), 1U);
  EXPECT_EQ(obs[0].direction, Bias::kBearish);
  EXPECT_EQ(obs[0].idx, 1U);
}

TEST(Detectors, ResultContractsOnRandomWindows) {
  for (std::uint64_t seed : {11U, 12U, 13U}) {
    const Series s = random_walk(400, seed);
    for (std::size_t start : {0U, 37U, 150U}) {
      for (std::size_t len : {0U, 1U, 2U, 5U, 25U, 49U, 121U}) {
        const std::span<const double> h = std::span<const double>(s.highs).subspan(start, len);
        const std::span<const double> l = std::span<const double>(s.lows).subspan(start, len);
        const std::span<const double> c = std::span<const double>(s.closes).subspan(start, len);
        const std::string where = "seed " + std::to_string(seed) + " start " +
                                  std::to_string(start) + " len " + std::to_string(len);
        for (int radius : {1, 2, 3}) {
          std::size_t prev = 0;
          for (const Swing& sw : swing_highs(h, radius)) {
            EXPECT_GE(sw.idx, static_cast<std::size_t>(radius)) << where;
            EXPECT_LT(sw.idx + static_cast<std::size_t>(radius), len) << where;
            EXPECT_GE(sw.idx, prev) << where;
            prev = sw.idx;
          }
        }
        const SwingTiers tiers = detect_swing_tiers(h, l);
        std::size_t prev = 0;
        for (const Mss& m : find_mss(c, tiers)) {
          EXPECT_LT(m.idx, len) << where;
          EXPECT_GE(m.idx, prev) << where;
          EXPECT_GT(m.idx, m.broken_swing.idx + 1) << where;
          prev = m.idx;
        }
        prev = 0;
        for (const Sweep& sw : find_sweeps(h, l, tiers, 3)) {
          EXPECT_LT(sw.idx + 1, len) << where;  // its return bar is inside
          EXPECT_GE(sw.idx, prev) << where;
          prev = sw.idx;
        }
        prev = 0;
        for (const Fvg& g : find_fvgs(h, l, c)) {
          EXPECT_GE(g.idx, 1U) << where;
          EXPECT_LT(g.idx + 1, len) << where;  // its third bar is inside
          EXPECT_GE(g.idx, prev) << where;
          EXPECT_GT(g.gap, 0.0) << where;
          prev = g.idx;
        }
        prev = 0;
        for (const OrderBlock& ob : detect_obs(h, l, c, c)) {
          EXPECT_LT(ob.idx + 1, len) << where;
          EXPECT_GE(ob.idx, prev) << where;
          prev = ob.idx;
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvex::strategy
