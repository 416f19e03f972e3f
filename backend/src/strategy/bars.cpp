#include "strategy/bars.hpp"

#include <algorithm>
#include <numeric>

#include "strategy/series_memo.hpp"

namespace orvex::strategy {

Bars::Bars(std::span<const double> highs, std::span<const double> lows,
           std::span<const double> closes, std::span<const std::int64_t> ts) {
  const std::size_t n = std::min({highs.size(), lows.size(), closes.size()});
  highs_ = highs.first(n);
  lows_ = lows.first(n);
  closes_ = closes.first(n);
  ts_ = ts.first(std::min(n, ts.size()));
  memo_ = std::make_shared<SeriesMemo>(n);
}

Bars Bars::prefix(std::size_t n) const {
  Bars out = *this;
  n = std::min(n, size());
  out.highs_ = highs_.first(n);
  out.lows_ = lows_.first(n);
  out.closes_ = closes_.first(n);
  out.ts_ = ts_.first(std::min(n, ts_.size()));
  return out;
}

std::vector<std::int64_t> bar_positions(std::size_t n) {
  std::vector<std::int64_t> positions(n);
  std::iota(positions.begin(), positions.end(), std::int64_t{0});
  return positions;
}

}  // namespace orvex::strategy
