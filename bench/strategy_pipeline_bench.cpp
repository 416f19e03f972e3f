// Strategies over one year of 5-minute bars (525,600) of a random walk, as a
// backtest runs them: the trend strategies through iter_signals, and a
// typical pipeline driven bar by bar through generate() on one instance.
// Goals: MomentumBreakout.iter_signals < 50 ms; EmaTrend on 43,800 hourly
// bars < 10 ms; FvgMss on the same hourly bars < 20 ms; the pipeline < 5 s. "timeline_bytes" is the memory held by
// the pipeline's timeline after the run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "strategy/factory.hpp"
#include "strategy/liquidity/fvg_mss.hpp"
#include "strategy/liquidity/fvg_reversal.hpp"
#include "strategy/liquidity/liquidity_sweep.hpp"
#include "strategy/liquidity/scalp_sweep.hpp"
#include "strategy/trend/ema_trend.hpp"
#include "strategy/trend/momentum_breakout.hpp"

namespace {

using orvex::Json;
using orvex::strategy::Bars;
using orvex::strategy::StrategySignal;

struct Walk {
  std::vector<double> highs, lows, closes;
  std::vector<std::int64_t> ts;
};

Walk make_walk(std::size_t n, std::int64_t step_ms, double sigma) {
  Walk w;
  std::mt19937_64 rng(42);
  std::normal_distribution<double> step(0.0, sigma);
  std::uniform_real_distribution<double> wick(0.0, sigma * 0.75);
  double close = 60'000.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double open = close;
    close = open * std::exp(step(rng));
    w.highs.push_back(std::max(open, close) * (1.0 + wick(rng)));
    w.lows.push_back(std::min(open, close) * (1.0 - wick(rng)));
    w.closes.push_back(close);
    w.ts.push_back(static_cast<std::int64_t>(k) * step_ms);
  }
  return w;
}

const Walk& five_minute() {
  static const Walk w = make_walk(525'600, 300'000, 0.002);
  return w;
}

const Walk& hourly() {
  static const Walk w = make_walk(43'800, 3'600'000, 0.007);
  return w;
}

template <class S>
void run_iter(benchmark::State& state, const Walk& w) {
  std::size_t signals = 0;
  for (auto _ : state) {
    S strat;
    signals = 0;
    strat.iter_signals(w.highs, w.lows, w.closes, [&](std::size_t, const StrategySignal& s) {
      benchmark::DoNotOptimize(s.entry);
      ++signals;
      return true;
    });
  }
  state.counters["bars"] = static_cast<double>(w.closes.size());
  state.counters["signals"] = static_cast<double>(signals);
}

void BM_MomentumBreakoutIterSignals(benchmark::State& state) {
  run_iter<orvex::strategy::MomentumBreakout>(state, five_minute());
}
BENCHMARK(BM_MomentumBreakoutIterSignals)->Unit(benchmark::kMillisecond);

void BM_EmaTrendIterSignalsHourly(benchmark::State& state) {
  run_iter<orvex::strategy::EmaTrend>(state, hourly());
}
BENCHMARK(BM_EmaTrendIterSignalsHourly)->Unit(benchmark::kMillisecond);

void BM_PipelineBarByBar(benchmark::State& state) {
  const Walk& w = five_minute();
  const Json steps = Json::array({Json{{"block", "sweep_low"}, {"role", "trigger"}},
                                  Json{{"block", "mss_bullish"}, {"role", "confirm"}},
                                  Json{{"block", "ema_trend"}, {"role", "filter"}},
                                  Json{{"block", "entry_market"}, {"role", "execute"}}});
  std::size_t signals = 0;
  std::size_t timeline_bytes = 0;
  std::size_t runs = 0;
  for (auto _ : state) {
    // A fresh series identity per run, so per-series memos are filled anew.
    const Bars bars(w.highs, w.lows, w.closes, w.ts);
    auto pipeline = orvex::strategy::build_pipeline("bench", steps);
    pipeline.set_multi_tf_bars(bars);
    signals = 0;
    for (std::size_t i = 0; i < bars.size(); ++i) {
      if (pipeline.generate(bars.prefix(i + 1))) ++signals;
    }
    timeline_bytes = pipeline.get_timeline().memory_bytes();
    runs = pipeline.get_timeline().run_count();
    benchmark::DoNotOptimize(timeline_bytes);
  }
  state.counters["signals"] = static_cast<double>(signals);
  state.counters["timeline_bytes"] = static_cast<double>(timeline_bytes);
  state.counters["timeline_runs"] = static_cast<double>(runs);
  state.counters["per_bar"] = benchmark::Counter(
      static_cast<double>(w.closes.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PipelineBarByBar)->Unit(benchmark::kMillisecond)->Iterations(1);

// The sweep strategies over the 5-minute year and the gap strategies over
// the hourly series, through iter_signals as a backtest runs them.
void BM_LiquiditySweepIterSignals(benchmark::State& state) {
  run_iter<orvex::strategy::LiquiditySweep>(state, five_minute());
}
BENCHMARK(BM_LiquiditySweepIterSignals)->Unit(benchmark::kMillisecond);

void BM_ScalpSweepIterSignals(benchmark::State& state) {
  run_iter<orvex::strategy::ScalpSweep>(state, five_minute());
}
BENCHMARK(BM_ScalpSweepIterSignals)->Unit(benchmark::kMillisecond);

void BM_FvgReversalIterSignalsHourly(benchmark::State& state) {
  run_iter<orvex::strategy::FvgReversal>(state, hourly());
}
BENCHMARK(BM_FvgReversalIterSignalsHourly)->Unit(benchmark::kMillisecond);

void BM_FvgMssIterSignalsHourly(benchmark::State& state) {
  run_iter<orvex::strategy::FvgMss>(state, hourly());
}
BENCHMARK(BM_FvgMssIterSignalsHourly)->Unit(benchmark::kMillisecond);

}  // namespace
