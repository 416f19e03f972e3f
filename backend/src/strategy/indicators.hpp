#pragma once
// Classic indicators shared by the blocks and the classic strategies.
// "Undefined" is NaN: test with is_defined(). The array functions and the
// per-series accessors below run the same arithmetic in the same order, so a
// value read through a Bars' memo equals the one recomputed from its prefix
// bit for bit.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "strategy/bars.hpp"

namespace orvex::strategy {

inline constexpr double kUndefined = std::numeric_limits<double>::quiet_NaN();
inline bool is_defined(double v) { return !std::isnan(v); }

// EMA(values, p): all undefined when p <= 0 or values.size() <= p. Position p
// holds the mean of positions 0..p-1 (value[p] itself is not used); each
// later position j holds a*value[j] + (1-a)*EMA[j-1] with a = 2/(p+1).
std::vector<double> ema(std::span<const double> values, int period);

// SMA(values, p): position j >= p-1 holds the mean of positions j-p+1..j,
// summed oldest first; all undefined when p <= 0 or values.size() < p.
std::vector<double> sma(std::span<const double> values, int period);
// One position of sma(): the same sum, without building the array.
double sma_at(std::span<const double> values, int period, std::size_t j);

// Wilder RSI: averages seeded with the means of the first p gains and losses
// (giving RSI[p]), then (prev*(p-1) + new)/p. 100 when the average loss is 0.
// All undefined when p <= 0 or closes.size() < p + 1.
std::vector<double> rsi(std::span<const double> closes, int period);

// EMA fed one position at a time; push() returns the EMA at that position.
// Inline: scans call it on every bar.
class EmaStepper {
 public:
  explicit EmaStepper(int period);
  double push(double value) {
    if (period_ <= 0) return kUndefined;
    const std::int64_t pos = count_++;
    if (pos < period_) {
      seed_sum_ += value;
      return kUndefined;
    }
    if (pos == period_) {
      // The seed sits one position after the values it averages.
      last_ = seed_sum_ / static_cast<double>(period_);
      return last_;
    }
    last_ = alpha_ * value + (1.0 - alpha_) * last_;
    return last_;
  }

 private:
  int period_;
  double alpha_;
  std::int64_t count_ = 0;
  double seed_sum_ = 0.0;
  double last_ = kUndefined;
};

// RSI fed one close at a time; push() returns the RSI at that position.
class RsiStepper {
 public:
  explicit RsiStepper(int period);
  double push(double close);

 private:
  int period_;
  std::int64_t count_ = 0;
  double prev_close_ = 0.0;
  double gain_sum_ = 0.0;
  double loss_sum_ = 0.0;
  double avg_gain_ = 0.0;
  double avg_loss_ = 0.0;
};

// Per-series values at position i of bars' closes (undefined when i is not
// below bars.size()). Memoised through the series identity of `bars`.
double ema_of_closes(const Bars& bars, int period, std::size_t i);
double rsi_of_closes(const Bars& bars, int period, std::size_t i);

// MACD line (fast EMA - slow EMA) and its signal line: the EMA with period
// `signal` of the MACD line's defined part, which starts at max(fast, slow),
// so the first signal value sits at max(fast, slow) + signal.
struct MacdPoint {
  double macd = kUndefined;
  double signal = kUndefined;
};
MacdPoint macd_of_closes(const Bars& bars, int fast, int slow, int signal, std::size_t i);

// Highest high and lowest low of consecutive blocks of `width` bars counted
// back from the end of `bars`, newest block first; at most `count` blocks,
// stopping at the first one that does not fit.
struct BlockRange {
  double high;
  double low;
};
std::vector<BlockRange> trailing_block_ranges(const Bars& bars, std::size_t width,
                                              std::size_t count);

}  // namespace orvex::strategy
