#include "backtest/funding_rates.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvex::backtest {

FundingRates::FundingRates(std::vector<std::int64_t> times, std::vector<double> rates)
    : times_(std::move(times)), rates_(std::move(rates)) {
  if (times_.size() != rates_.size()) {
    throw std::invalid_argument("资金费率的时间与费率数量不一致");
  }
  if (!std::is_sorted(times_.begin(), times_.end())) {
    throw std::invalid_argument("资金费率的时间需按升序排列");
  }
  for (double r : rates_) {
    if (!std::isfinite(r)) throw std::invalid_argument("资金费率含非有限值");
  }
}

double FundingRates::rate_at(std::int64_t hour_ms) const {
  if (times_.empty()) return kDefaultHourlyRate;
  auto it = std::upper_bound(times_.begin(), times_.end(), hour_ms + kStampSlackMs);
  if (it == times_.begin()) return kDefaultHourlyRate;
  --it;
  if (*it <= hour_ms - kStaleAfterMs) return kDefaultHourlyRate;
  return rates_[static_cast<std::size_t>(it - times_.begin())];
}

namespace {
// The first multiple of `step` strictly above x (floor division for negatives).
std::int64_t next_boundary(std::int64_t x, std::int64_t step) {
  std::int64_t q = x / step;
  if (x % step != 0 && x < 0) --q;
  return (q + 1) * step;
}
}  // namespace

double FundingRates::sum_between(std::int64_t from_ms, std::int64_t to_ms) const {
  double sum = 0.0;
  std::int64_t h = next_boundary(from_ms, kHourMs);
  if (h >= to_ms) return sum;
  if (times_.empty()) {
    for (; h < to_ms; h += kHourMs) sum += kDefaultHourlyRate;
    return sum;
  }
  // One search, then the records are walked along with the hours: the same
  // rates as rate_at() hour by hour.
  std::size_t next = static_cast<std::size_t>(
      std::upper_bound(times_.begin(), times_.end(), h + kStampSlackMs) - times_.begin());
  for (; h < to_ms; h += kHourMs) {
    while (next < times_.size() && times_[next] <= h + kStampSlackMs) ++next;
    if (next == 0 || times_[next - 1] <= h - kStaleAfterMs) {
      sum += kDefaultHourlyRate;
    } else {
      sum += rates_[next - 1];
    }
  }
  return sum;
}

}  // namespace orvex::backtest
