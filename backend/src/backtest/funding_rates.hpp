#pragma once
// The hourly funding rate a simulated position pays or receives at each hour
// boundary: the exchange's recorded rate for that hour when the history has
// one, else a documented constant.
#include <cstdint>
#include <span>
#include <vector>

namespace orvex::backtest {

class FundingRates {
 public:
  // The constant used where no recorded rate applies: 0.01 % per 8 hours,
  // paid hourly (1/8 of it each hour), the exchange's interest-rate
  // baseline that funding sits at when the perpetual trades at its index.
  static constexpr double kDefaultHourlyRate = 0.0001 / 8.0;
  // A record stamped up to this long after the hour still is that hour's
  // (the exchange stamps funding a few milliseconds after the boundary).
  static constexpr std::int64_t kStampSlackMs = 60'000;
  // A record older than this is stale: the constant applies instead, so a
  // history that ends early never spreads one old rate over months.
  static constexpr std::int64_t kStaleAfterMs = 8 * 3'600'000;
  static constexpr std::int64_t kHourMs = 3'600'000;

  // The constant everywhere.
  FundingRates() = default;
  // Recorded rates (fractions per hour) at their times, ascending. Throws
  // std::invalid_argument for arrays of unequal length, times out of order
  // or a non-finite rate.
  FundingRates(std::vector<std::int64_t> times, std::vector<double> rates);

  bool has_history() const { return !times_.empty(); }

  // The rate for the hour boundary at `hour_ms`: the newest record stamped at
  // or before hour_ms + kStampSlackMs and after hour_ms - kStaleAfterMs, else
  // the constant.
  double rate_at(std::int64_t hour_ms) const;

  // The sum of rate_at over every hour boundary strictly between the two
  // times (a position open over that span pays each of them).
  double sum_between(std::int64_t from_ms, std::int64_t to_ms) const;

 private:
  std::vector<std::int64_t> times_;
  std::vector<double> rates_;
};

}  // namespace orvex::backtest
