#include "strategy/indicators.hpp"

#include "strategy/series_memo.hpp"

namespace orvex::strategy {

EmaStepper::EmaStepper(int period)
    : period_(period), alpha_(period > 0 ? 2.0 / (static_cast<double>(period) + 1.0) : 0.0) {}

RsiStepper::RsiStepper(int period) : period_(period) {}

double RsiStepper::push(double close) {
  if (period_ <= 0) return kUndefined;
  const std::int64_t pos = count_++;
  if (pos == 0) {
    prev_close_ = close;
    return kUndefined;
  }
  const double change = close - prev_close_;
  prev_close_ = close;
  const double gain = change > 0.0 ? change : 0.0;
  const double loss = change < 0.0 ? -change : 0.0;
  const auto p = static_cast<double>(period_);
  if (pos < period_) {
    gain_sum_ += gain;
    loss_sum_ += loss;
    return kUndefined;
  }
  if (pos == period_) {
    gain_sum_ += gain;
    loss_sum_ += loss;
    avg_gain_ = gain_sum_ / p;
    avg_loss_ = loss_sum_ / p;
  } else {
    avg_gain_ = (avg_gain_ * (p - 1.0) + gain) / p;
    avg_loss_ = (avg_loss_ * (p - 1.0) + loss) / p;
  }
  if (avg_loss_ == 0.0) return 100.0;
  return 100.0 - 100.0 / (1.0 + avg_gain_ / avg_loss_);
}

std::vector<double> ema(std::span<const double> values, int period) {
  std::vector<double> out;
  out.reserve(values.size());
  EmaStepper stepper(period);
  for (double v : values) out.push_back(stepper.push(v));
  return out;
}

double sma_at(std::span<const double> values, int period, std::size_t j) {
  if (period <= 0 || j >= values.size()) return kUndefined;
  const auto p = static_cast<std::size_t>(period);
  if (j + 1 < p) return kUndefined;
  double sum = 0.0;
  for (std::size_t k = j + 1 - p; k <= j; ++k) sum += values[k];
  return sum / static_cast<double>(period);
}

std::vector<double> sma(std::span<const double> values, int period) {
  std::vector<double> out(values.size(), kUndefined);
  for (std::size_t j = 0; j < values.size(); ++j) out[j] = sma_at(values, period, j);
  return out;
}

std::vector<double> rsi(std::span<const double> closes, int period) {
  std::vector<double> out;
  out.reserve(closes.size());
  RsiStepper stepper(period);
  for (double c : closes) out.push_back(stepper.push(c));
  return out;
}

// Without an identity there is nothing to share: a throw-away memo computes
// the prefix afresh with the same code.
double ema_of_closes(const Bars& bars, int period, std::size_t i) {
  if (SeriesMemo* memo = bars.memo()) return memo->ema(bars, period, i);
  SeriesMemo local(bars.size());
  return local.ema(bars, period, i);
}

double rsi_of_closes(const Bars& bars, int period, std::size_t i) {
  if (SeriesMemo* memo = bars.memo()) return memo->rsi(bars, period, i);
  SeriesMemo local(bars.size());
  return local.rsi(bars, period, i);
}

MacdPoint macd_of_closes(const Bars& bars, int fast, int slow, int signal, std::size_t i) {
  if (SeriesMemo* memo = bars.memo()) return memo->macd(bars, fast, slow, signal, i);
  SeriesMemo local(bars.size());
  return local.macd(bars, fast, slow, signal, i);
}

std::vector<BlockRange> trailing_block_ranges(const Bars& bars, std::size_t width,
                                              std::size_t count) {
  if (SeriesMemo* memo = bars.memo()) return memo->block_ranges(bars, width, count);
  SeriesMemo local(bars.size());
  return local.block_ranges(bars, width, count);
}

}  // namespace orvex::strategy
