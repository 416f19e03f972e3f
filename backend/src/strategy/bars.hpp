#pragma once
// A view of closed bars up to one moment: four parallel arrays, oldest first,
// the last position being the current (most recent closed) bar. There are no
// opens and no volumes; where an opens array is needed the closes stand in.
//
// A Bars does not own or copy its arrays. Every Bars built from arrays starts
// a new *series identity*; prefix() views and copies share it. Indicators
// that depend on the whole history (EMA, RSI, MACD, day ranges) are memoised
// per identity, so a backtest that evaluates every prefix of one series pays
// for them once. The contract that makes this exact: while any Bars of an
// identity is alive, the first size() elements of its arrays do not change.
// A caller that rewrites the arrays builds a new Bars from them. Build one
// Bars per series and hand out prefix() views: a Bars built afresh for every
// bar stays correct but recomputes those indicators from the start each time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace orvex::strategy {

class SeriesMemo;

class Bars {
 public:
  // No bars, no identity (memoised indicators are then computed afresh).
  Bars() = default;

  // Arrays of unequal length are cut to the shortest of highs, lows and
  // closes, so no reader can run past one of them; `ts` is cut to that
  // length as well (it may be shorter: blocks never read it).
  Bars(std::span<const double> highs, std::span<const double> lows, std::span<const double> closes,
       std::span<const std::int64_t> ts);

  std::span<const double> highs() const { return highs_; }
  std::span<const double> lows() const { return lows_; }
  std::span<const double> closes() const { return closes_; }
  std::span<const std::int64_t> ts() const { return ts_; }

  std::size_t size() const { return closes_.size(); }
  bool empty() const { return closes_.empty(); }

  // The first min(n, size()) bars, sharing this series' identity.
  Bars prefix(std::size_t n) const;

  // The memo of this series' identity; null for a default-constructed Bars.
  // Internally synchronised, so views on several threads may use it.
  SeriesMemo* memo() const { return memo_.get(); }

 private:
  std::span<const double> highs_{};
  std::span<const double> lows_{};
  std::span<const double> closes_{};
  std::span<const std::int64_t> ts_{};
  std::shared_ptr<SeriesMemo> memo_{};
};

// 0, 1, ..., n - 1: the times of a whole-array scan, where a bar's position
// stands in for its open time.
std::vector<std::int64_t> bar_positions(std::size_t n);

}  // namespace orvex::strategy
