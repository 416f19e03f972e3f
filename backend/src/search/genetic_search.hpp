#pragma once
// The genetic search over composite block sets, as one blocking run over
// bars already loaded. See fitness.hpp for the score, the verdicts and the
// deflated Sharpe ratio.
//
// Guarding against fitting noise:
// - The bars are split chronologically: the first 70 % (in sample) are all
//   the search ever reads; the last 30 % (held out; floor(bars × 0.3) bars,
//   the backtester's own split) are read only after the search has ended, to
//   re-run the top candidates.
// - Fitness punishes few trades, drawdown and results that differ across
//   in-sample sub-periods; the best candidate's Sharpe is deflated for the
//   number of candidates tried.
//
// One generation: the candidates not scored before (the score of each
// canonical candidate is kept, so a duplicate is never re-scored) are
// backtested on the in-sample bars, in parallel, each result stored at its
// candidate's position, so thread scheduling never changes a result. Then
// the next population: the best tenth (at least one) passes unchanged; the
// rest are children of two tournament winners (3 drawn at random, the
// fittest wins), crossed over with probability 0.8 and mutated with
// probability 0.4 (again while the child repeats one already in the new
// population, up to 5 times, then a fresh random candidate). Ranking ties
// are broken by the canonical key. All randomness comes from one
// std::mt19937_64 seeded with the run's seed, on the calling thread: the same
// seed and bars give the same ranking.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backtest/funding_rates.hpp"
#include "core/json.hpp"
#include "market/bar_series.hpp"

namespace orvex::search {

inline constexpr double kOosFrac = 0.3;
inline constexpr std::size_t kTopCount = 5;
inline constexpr std::size_t kMinBars = 300;
// Costs of the fitness backtests: the backtest request's defaults.
inline constexpr double kTakerFeePct = 0.045;
inline constexpr double kSlippagePct = 0.02;

struct SearchConfig {
  std::string symbol = "BTC-PERP";
  std::int64_t days = 90;
  std::int64_t generations = 20;
  std::int64_t population_size = 50;
  std::int64_t min_blocks = 2;
  std::int64_t max_blocks = 8;
  double rr_target = 2.0;
  std::int64_t max_hold_bars = 48;
  std::int64_t leverage = 10;
  double margin = 100.0;
  std::optional<std::vector<std::string>> enabled_block_names;
  std::optional<std::uint64_t> random_seed;
};

// The configuration as given (the twelve fields, null where unset).
Json to_json(const SearchConfig& c);

struct ConfigError {
  std::string field;
  std::string message;
};

// Reads a request body (a JSON object; every key optional). Wrong kinds and
// values out of range are collected, one per field: symbol a text of letters,
// digits and "-" (1 to 32); days 2..365 (one day is fewer bars than a
// search needs); generations 1..200; population_size
// 4..500; min_blocks >= 1; max_blocks >= min_blocks and <= 24; rr_target in
// (0, 20]; max_hold_bars 1..2000; leverage 1..100; margin in (0, 1e7];
// enabled_block_names null or a non-empty list of registered block names
// (repeats dropped) holding at least min_blocks; random_seed null or an
// integer 0..2^53 − 1 (what a browser keeps exact).
SearchConfig config_from_json(const Json& body, std::vector<ConfigError>& errors);
// The same checks on a configuration built in code.
std::vector<ConfigError> validate(const SearchConfig& c);

struct SearchProgress {
  std::string phase;
  std::int64_t generation = 0;
  std::int64_t generations = 0;
  std::size_t evaluated = 0;  // distinct candidates scored so far
  std::optional<double> best_fitness;
};

// Runs body(0) .. body(count - 1), in any order and on any threads, and
// returns when all have. body never throws.
using ParallelFor = std::function<void(std::size_t count, const std::function<void(std::size_t)>& body)>;

struct SearchHooks {
  // Any thread; must be thread-safe.
  std::function<void(const SearchProgress&)> progress;
  // Polled between evaluations, from any thread; true stops the run.
  std::function<bool()> cancelled;
  // Sequential when empty.
  ParallelFor parallel;
};

class SearchCancelled : public std::runtime_error {
 public:
  SearchCancelled() : std::runtime_error("搜索已取消") {}
};

struct SearchData {
  std::string symbol;
  market::BarSeries bars;  // 5-minute bars, oldest first
  backtest::FundingRates funding;
};

// The result map: top_strategies (rank, blocks, fitness, in_sample,
// out_of_sample, verdict, verdict_label), candidates_tried,
// generations_run, best_fitness, deflated_sharpe, seed, min_trades,
// min_oos_trades, data (symbol, bars, in_sample_bars, out_of_sample_bars,
// start_ts, split_at_ts, end_ts). Throws std::invalid_argument for an invalid
// configuration or fewer than kMinBars bars, SearchCancelled when cancelled.
Json run_search(const SearchConfig& config, std::uint64_t seed, const SearchData& data,
                const SearchHooks& hooks = {});

// What the in-sample scoring reads: the first bars.size() − floor(bars.size()
// × kOosFrac) bars.
std::size_t in_sample_bars(std::size_t bars);

}  // namespace orvex::search
