// Causality on random walks. Blocks: the score at bar i is the same whether
// the block sees the whole series or only the prefix ending at i (and
// whatever was evaluated before on the same series), and every score lies in
// [0, 1]. Blocks share per-series memos, so this is also the check that those
// memos answer exactly what recomputation answers. Strategies: for every
// strategy type, iter_signals over the whole series yields exactly what
// generate() yields on every prefix, so a backtest sees what the live engine
// sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "series_fixture.hpp"
#include "strategy/block_registry.hpp"
#include "strategy/composite.hpp"
#include "strategy/factory.hpp"
#include "strategy/liquidity/btc_sweep_oneshot.hpp"
#include "strategy/series_memo.hpp"

namespace orvex::strategy {
namespace {

using testing::random_walk;
using testing::Series;

struct Config {
  std::string name;
  Json params;
};

// Every block at its defaults, plus settings that reach the computed branches
// within a few hundred bars.
std::vector<Config> configs() {
  std::vector<Config> out;
  for (const BlockMeta* m : list_block_meta()) out.push_back({m->name, Json::object()});
  out.push_back({"adr_range", Json{{"lookback_days", 1}}});
  out.push_back({"ema_trend", Json{{"period", 12}}});
  out.push_back({"macd_filter", Json{{"fast", 26}, {"slow", 12}, {"signal", 5}}});
  out.push_back({"rsi_filter", Json{{"period", 5}, {"overbought", 60}, {"oversold", 40}}});
  out.push_back({"atr_volatility", Json{{"period", 7}, {"median_lookback", 50}}});
  out.push_back({"funding_anomaly", Json{{"lookback", 50}, {"z_threshold", 0.5}}});
  out.push_back({"sweep_high", Json{{"lookback", 60}, {"max_bars", 1}}});
  out.push_back({"mss_bearish", Json{{"lookback", 12}}});
  out.push_back({"fvg_bearish", Json{{"lookback", 6}, {"min_gap_pct", 0.5}}});
  out.push_back({"ob_bearish", Json{{"lookback", 60}, {"displacement_threshold", 1.1}}});
  out.push_back({"discount_premium", Json{{"zone", "premium"}, {"eq_band", 0.05}}});
  out.push_back({"lsr_filter", Json{{"max_ratio", 3.0}}});
  out.push_back({"lsr_ratio_extreme", Json{{"extreme_high", 2.0}}});
  return out;
}

ExtraData extra_for(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> rate(0.0001, 0.0002);
  std::vector<double> rates(n);
  for (double& r : rates) r = rate(rng);
  ExtraData extra;
  extra.set_array("funding_rates", std::move(rates));
  extra.set(
      "lsr",
      Json{{"ratio", "2.8"}, {"delta_2m", -0.001}, {"long_whales", 700}, {"short_whales", 100}});
  return extra;
}

void expect_same(const SignalScore& a, const SignalScore& b, const std::string& where) {
  EXPECT_EQ(a.score, b.score) << where;
  EXPECT_EQ(a.explanation, b.explanation) << where;
  EXPECT_EQ(a.direction, b.direction) << where;
  EXPECT_EQ(a.metadata, b.metadata) << where;
}

// Scores of every bar, growing prefixes of one series identity.
std::vector<SignalScore> forward(const SignalBlock& block, const Bars& bars,
                                 const ExtraData& extra) {
  std::vector<SignalScore> out;
  for (std::size_t i = 0; i < bars.size(); ++i) out.push_back(block.evaluate(i, bars, extra));
  return out;
}

// The same, each from a fresh identity holding only the prefix [0..i].
std::vector<SignalScore> fresh(const SignalBlock& block, const Series& s, const ExtraData& extra) {
  std::vector<SignalScore> out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::size_t n = i + 1;
    const Bars prefix(
        std::span<const double>(s.highs).first(n), std::span<const double>(s.lows).first(n),
        std::span<const double>(s.closes).first(n), std::span<const std::int64_t>(s.ts).first(n));
    out.push_back(block.evaluate(i, prefix, extra));
  }
  return out;
}

constexpr std::size_t kBars = 320;

TEST(BlockProperties, CausalAndBounded) {
  const std::vector<Config> all = configs();
  std::map<std::string, std::size_t> hits;
  for (std::uint64_t seed : {1U, 2U, 3U}) {
    Series s = random_walk(kBars, seed);
    const ExtraData extra = extra_for(kBars, seed);
    const Series other = random_walk(kBars, seed + 100);
    for (const Config& config : all) {
      const auto block = build_block(config.name, config.params);
      const std::string tag =
          config.name + " " + config.params.dump() + " seed " + std::to_string(seed);

      const Bars whole = s.bars();
      const std::vector<SignalScore> grown = forward(*block, whole, extra);
      const std::vector<SignalScore> alone = fresh(*block, s, extra);
      // A second identity evaluated newest bar first: its memos are complete
      // before any earlier bar is asked for.
      const Bars again = s.bars();
      for (std::size_t i = kBars; i-- > 0;) {
        const std::string where = tag + " bar " + std::to_string(i);
        const SignalScore backwards = block->evaluate(i, again, extra);
        expect_same(grown[i], alone[i], where);
        expect_same(backwards, alone[i], where + " (newest first)");
        EXPECT_GE(grown[i].score, 0.0) << where;
        EXPECT_LE(grown[i].score, 1.0) << where;
        if (is_hit(grown[i].score)) ++hits[config.name];
      }

      // Another series written over the same storage: same addresses, same
      // length, new identity.
      const Series saved = s;
      std::copy(other.highs.begin(), other.highs.end(), s.highs.begin());
      std::copy(other.lows.begin(), other.lows.end(), s.lows.begin());
      std::copy(other.closes.begin(), other.closes.end(), s.closes.begin());
      const std::vector<SignalScore> rewritten = forward(*block, s.bars(), extra);
      const std::vector<SignalScore> expected = fresh(*block, other, extra);
      for (std::size_t i = 0; i < kBars; ++i) {
        expect_same(rewritten[i], expected[i], tag + " rewritten bar " + std::to_string(i));
      }
      s = saved;
    }
  }
  // Every block reaches a hit on these walks in some setting: a detector
  // that never fires would pass the checks above vacuously.
  for (const BlockMeta* m : list_block_meta()) EXPECT_GT(hits[m->name], 0U) << m->name;
}

TEST(BlockProperties, PositionsPastTheArraysReadAsNoData) {
  const Series s = random_walk(60, 9);
  for (const BlockMeta* m : list_block_meta()) {
    const auto block = build_block(m->name);
    const SignalScore past = block->evaluate(500, s.bars());
    const SignalScore empty = block->evaluate(500, Bars());
    expect_same(past, empty, m->name);
    EXPECT_GE(past.score, 0.0) << m->name;
    EXPECT_LE(past.score, 1.0) << m->name;
  }
}

// --- strategies: iter_signals against generate on every prefix ------------

struct StrategyConfig {
  std::string name;
  // A fresh instance for the series (pipelines read it as their stored bars).
  std::function<std::unique_ptr<Strategy>(const Bars&)> make;
  std::size_t start;  // the first position iter_signals decides at
};

std::function<std::unique_ptr<Strategy>(const Bars&)> classic(const std::string& type,
                                                              Json params) {
  return [type, params](const Bars&) { return build_strategy(type, params).strategy; };
}

std::function<std::unique_ptr<Strategy>(const Bars&)> composite(Json blocks, double threshold) {
  return [blocks, threshold](const Bars&) {
    return std::unique_ptr<Strategy>(std::make_unique<CompositeStrategy>(
        build_composite(blocks, Json{{"threshold", threshold}})));
  };
}

std::function<std::unique_ptr<Strategy>(const Bars&)> pipeline(Json steps, int cooldown) {
  return [steps, cooldown](const Bars& bars) {
    PipelineOptions options;
    options.cooldown_bars = cooldown;
    auto p = std::make_unique<SequentialPipeline>(build_pipeline("walk", steps, options));
    p->set_multi_tf_bars(bars);
    return std::unique_ptr<Strategy>(std::move(p));
  };
}

// The one-shot on a fixed clock within its hours (2026-12-15 13:00 UTC),
// with its level at the low of bar 200 so that every walk sweeps it.
std::function<std::unique_ptr<Strategy>(const Bars&)> oneshot(int swing_n) {
  return [swing_n](const Bars& bars) {
    const double level = bars.lows()[200];
    const Json params{{"sweep_target", level}, {"tp1_price", level * 1.05}, {"swing_n", swing_n}};
    return std::unique_ptr<Strategy>(std::make_unique<BtcSweepOneShot>(
        BtcSweepOneShot::params_from_json(params), [] { return std::int64_t{1'797'339'600'000}; }));
  };
}

Json step(const std::string& block, const std::string& role, Json params = Json::object()) {
  return Json{{"block", block}, {"role", role}, {"params", std::move(params)}};
}

// Each type at its defaults and in settings that reach its other branches.
std::map<std::string, std::vector<StrategyConfig>> strategy_configs() {
  std::map<std::string, std::vector<StrategyConfig>> out;
  out["momentum_breakout"] = {
      {"defaults", classic("momentum_breakout", Json::object()), 12},
      {"radius 2, EMA 20",
       classic("momentum_breakout", Json{{"swing_n", 2}, {"rr_target", 2.0}, {"ema_period", 20}}),
       6},
      {"no filter", classic("momentum_breakout", Json{{"swing_n", 3}, {"ema_period", 0}}), 9},
  };
  out["ema_trend"] = {
      {"defaults", classic("ema_trend", Json::object()), 205},
      {"fast",
       classic("ema_trend", Json{{"ema_period", 30},
                                 {"breakout_bars", 5},
                                 {"ema_slope_lookback", 8},
                                 {"min_slope", 0.0}}),
       35},
  };
  out["liquidity_sweep"] = {
      {"defaults", classic("liquidity_sweep", Json::object()), 9},
      {"no filter",
       classic("liquidity_sweep",
               Json{{"swing_n", 2}, {"sweep_buffer_pct", 0.05}, {"ema_period", 0}}),
       6},
  };
  out["scalp_sweep"] = {
      {"defaults", classic("scalp_sweep", Json::object()), 51},
      {"trend filter", classic("scalp_sweep", Json{{"trend_filter", true}, {"ema_period", 20}}),
       21},
  };
  out["fvg"] = {
      {"defaults", classic("fvg", Json::object()), 5},
      {"EMA filter, long life",
       classic("fvg", Json{{"ema_period", 20}, {"require_ema_filter", true}, {"fvg_lookback", 30}}),
       5},
  };
  out["fvg_mss"] = {
      {"defaults", classic("fvg_mss", Json::object()), 11},
      {"radius 3, swing stop",
       classic("fvg_mss", Json{{"mss_swing_n", 3}, {"sl_mode", "swing_extreme"}}), 14},
      {"radius 1, short life, EMA 30",
       classic("fvg_mss", Json{{"mss_swing_n", 1}, {"fvg_lookback", 3}, {"ema_period", 30}}), 8},
  };
  out["btc_sweep_oneshot"] = {
      {"radius 2", oneshot(2), 0},
      {"radius 1", oneshot(1), 0},
  };
  out["composite"] = {
      {"ict",
       composite(
           Json::array(
               {{{"name", "sweep_low"}}, {{"name", "mss_bullish"}}, {{"name", "rsi_filter"}}}),
           0.5),
       1},
      {"trend",
       composite(Json::array({{{"name", "ema_trend"}, {"params", {{"period", 20}}}},
                              {{"name", "macd_filter"}},
                              {{"name", "fvg_bearish"}}}),
                 0.6),
       1},
  };
  out["pipeline"] = {
      {"sweep, shift, filter",
       pipeline(Json::array({step("sweep_low", "trigger"), step("mss_bullish", "confirm"),
                             step("ema_trend", "filter"), step("entry_market", "execute")}),
                0),
       1},
      {"gap retrace, cooldown",
       pipeline(Json::array({step("fvg_bullish", "trigger", Json{{"min_gap_pct", 0.01}}),
                             step("entry_fvg_retrace", "execute")}),
                6),
       1},
  };
  return out;
}

using Signals = std::vector<std::pair<std::size_t, Json>>;

TEST(StrategyProperties, IterSignalsYieldWhatGenerateYieldsOnEveryPrefix) {
  const auto configs = strategy_configs();
  EXPECT_EQ(configs.size(), known_types().size());
  for (const std::string& type : known_types()) {
    const auto found = configs.find(type);
    ASSERT_NE(found, configs.end()) << type;
    for (const StrategyConfig& c : found->second) {
      const std::string tag = type + " " + c.name;
      std::size_t signals = 0;
      for (std::uint64_t seed : {1U, 2U, 3U}) {
        const Series s = random_walk(1500, seed, 60'000.0);
        const Bars bars = s.bars();
        auto strat = c.make(bars);
        ASSERT_TRUE(strat->has_iter_signals()) << tag;
        Signals iterated;
        strat->iter_signals(s.highs, s.lows, s.closes,
                            [&](std::size_t i, const StrategySignal& sig) {
                              iterated.emplace_back(i, to_json(sig));
                              return true;
                            });
        // One instance called bar after bar, as stateful strategies need.
        auto fresh = c.make(bars);
        Signals prefixed;
        for (std::size_t i = c.start; i < s.size(); ++i) {
          if (auto sig = fresh->generate(bars.prefix(i + 1)))
            prefixed.emplace_back(i, to_json(*sig));
        }
        EXPECT_EQ(iterated, prefixed) << tag << " seed " << seed;
        signals += iterated.size();
      }
      // A configuration that never signals would pass vacuously.
      EXPECT_GT(signals, 0U) << tag;
    }
  }
}

}  // namespace
}  // namespace orvex::strategy
