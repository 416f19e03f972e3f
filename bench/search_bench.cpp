// The strategy search with its default configuration (20 generations × 50
// candidates over every registered block) on 90 days of 5-minute bars
// (25,920) of a random walk, through the task runner as the route starts it:
// load, the generations on the two-thread pool, the held-out re-runs of the
// top candidates. Reports the wall time and the candidates scored per
// second. Goal: under 60 s on a two-core machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include "search/strategy_search.hpp"

namespace {

constexpr std::int64_t kStep = 300'000;

orvex::search::SearchData walk_data(std::int64_t days, std::int64_t now_ms) {
  orvex::search::SearchData d;
  d.symbol = "BTC-PERP";
  const auto n = static_cast<std::size_t>(days * 288);
  std::mt19937_64 rng(7);
  std::normal_distribution<double> step(0.0, 0.002);
  std::uniform_real_distribution<double> wick(0.0, 0.0015);
  double close = 60'000.0;
  const std::int64_t first = (now_ms / kStep) * kStep - static_cast<std::int64_t>(n) * kStep;
  for (std::size_t k = 0; k < n; ++k) {
    const double open = close;
    close = open * std::exp(step(rng));
    d.bars.push_back(std::max(open, close) * (1.0 + wick(rng)), std::min(open, close) * (1.0 - wick(rng)), close,
                     first + static_cast<std::int64_t>(k) * kStep);
  }
  return d;
}

void BM_SearchDefaults(benchmark::State& state) {
  for (auto _ : state) {
    orvex::search::StrategySearch::Options o;
    o.load = [](const std::string&, std::int64_t days, std::int64_t now_ms) { return walk_data(days, now_ms); };
    orvex::search::StrategySearch search(std::move(o));
    orvex::search::SearchConfig config;
    config.random_seed = 1;
    const auto t0 = std::chrono::steady_clock::now();
    const std::string id = search.start(config, 1'700'000'000'000);
    orvex::Json view;
    for (;;) {
      view = *search.get(id);
      if (view["status"] != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (view["status"] != "done") {
      state.SkipWithError(view.dump().c_str());
      return;
    }
    const double tried = view["result"]["candidates_tried"].get<double>();
    state.counters["wall_s"] = seconds;
    state.counters["candidates_tried"] = tried;
    state.counters["candidates_per_s"] = tried / seconds;
    state.counters["best_fitness"] = view["result"]["best_fitness"].get<double>();
  }
}
BENCHMARK(BM_SearchDefaults)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
