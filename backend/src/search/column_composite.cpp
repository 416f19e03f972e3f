/*
 * Evaluates each signal block once over a whole price series into a per-bar score and direction
 * column, builds a per-bar ATR column, and replays the composite's combination rule over those
 * columns. Callers build columns with compute_column and atr_column, share them as shared_ptr
 * among candidates, and hand them to a ColumnComposite together with the closes. ColumnComposite
 * holds the ATR vector by reference and the closes as a span, so both must stay alive while it is
 * used. generate, iter_signals and scan_signals all funnel into signal_at, which reads bar i of
 * every column.
 */
#include "search/column_composite.hpp"

#include <algorithm>

#include "strategy/bars.hpp"
#include "strategy/block_registry.hpp"
#include "strategy/structure.hpp"

namespace orvex::search {

ScoreColumn compute_column(const std::string& name, const Json& params, std::span<const double> highs,
                           std::span<const double> lows, std::span<const double> closes) {
  const std::unique_ptr<strategy::SignalBlock> block = strategy::build_block(name, params);
  // Arrays of unequal length are cut to the shortest, so every column has exactly n entries.
  const std::size_t n = std::min({highs.size(), lows.size(), closes.size()});
  // Positions as times and one series identity, as the composite's scan has.
  const std::vector<std::int64_t> positions = strategy::bar_positions(n);
  const strategy::Bars all(highs, lows, closes, positions);
  const strategy::ExtraData none;
  ScoreColumn col;
  col.required = block->meta().produces_direction;
  col.score.resize(n);
  col.dir.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // prefix(i + 1) gives the block bars 0..i only, as the live composite sees them at that bar,
    // so the column matches live scores at the cost of n evaluations over growing prefixes.
    const strategy::SignalScore s = block->evaluate(i, all.prefix(i + 1), none);
    col.score[i] = s.score;
    // Any direction other than "bullish" or "bearish" counts as none, the same as a missing one.
    col.dir[i] = !s.direction ? 0 : *s.direction == "bullish" ? 1 : *s.direction == "bearish" ? -1 : 0;
  }
  return col;
}

std::vector<double> atr_column(std::span<const double> highs, std::span<const double> lows,
                               std::span<const double> closes) {
  const std::size_t n = std::min({highs.size(), lows.size(), closes.size()});
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Recomputing on each prefix keeps the value at i free of later bars.
    out[i] = strategy::atr(highs.first(i + 1), lows.first(i + 1), closes.first(i + 1));
  }
  return out;
}

ColumnComposite::ColumnComposite(std::vector<std::shared_ptr<const ScoreColumn>> columns,
                                 const std::vector<double>& atr, std::span<const double> closes,
                                 CompositeShape shape)
    : columns_(std::move(columns)), atr_(atr), closes_(closes), shape_(shape) {}

std::optional<strategy::StrategySignal> ColumnComposite::signal_at(std::size_t i) const {
  // The composite's evaluation at i: a required block at exactly 0.0 vetoes;
  // otherwise the mean of the scores, summed in block order (weights 1.0).
  double sum = 0.0;
  double total = 0.0;
  int bullish = 0;
  int bearish = 0;
  for (const auto& col : columns_) {
    const double score = col->score[i];
    // One required column at exactly 0.0 suppresses the signal whatever the other scores are.
    if (col->required && score == 0.0) return std::nullopt;
    sum += score * 1.0;
    total += 1.0;
    if (col->dir[i] > 0) ++bullish;
    if (col->dir[i] < 0) ++bearish;
  }
  // With no columns, sum and total are both 0, so the floor on the divisor makes the mean 0 rather
  // than NaN.
  const double mean = sum / std::max(total, 0.0001);
  if (mean < shape_.threshold) return std::nullopt;

  strategy::StrategySignal s;
  // A tie in the direction vote, including no votes, goes long. Example: scores 0.6, 0.2, 0.7 with
  // two bearish and one bullish give mean 0.5 and a short; at entry 100, ATR 2 and sl_atr_mult
  // 1.5, risk is 3, so the stop is 103 and a 2.0 target is 94.
  s.side = bearish > bullish ? "short" : "long";
  const double entry = closes_[i];
  const double risk = atr_[i] * shape_.sl_atr_mult;
  const bool is_long = s.side == "long";
  s.entry = entry;
  s.stop_loss = is_long ? entry - risk : entry + risk;
  s.take_profit = is_long ? entry + risk * shape_.rr_target : entry - risk * shape_.rr_target;
  s.rr = shape_.rr_target;
  // The bounds are strict, so a mean of exactly 0.7 is "medium" and exactly 0.4 is "low".
  s.confidence = mean > 0.7 ? "high" : mean > 0.4 ? "medium" : "low";
  return s;
}

std::optional<strategy::StrategySignal> ColumnComposite::generate(const strategy::Bars& bars) {
  // The bars are taken to start at the same bar as the columns, so only their count is used; a
  // series longer than the columns has no score to read.
  if (bars.empty() || bars.size() > closes_.size()) return std::nullopt;
  return signal_at(bars.size() - 1);
}

void ColumnComposite::iter_signals(std::span<const double>, std::span<const double>,
                                   std::span<const double> closes, const SignalSink& sink) {
  const std::size_t n = std::min(closes.size(), closes_.size());
  // Bar 0 is never offered; a sink returning false stops the walk.
  for (std::size_t i = 1; i < n; ++i) {
    if (auto s = signal_at(i); s && !sink(i, *s)) return;
  }
}

void ColumnComposite::scan_signals(std::span<const double>, std::span<const double>,
                                   std::span<const double> closes, const ScanSink& sink) {
  const std::size_t n = std::min(closes.size(), closes_.size());
  // wanted is the first bar the sink will accept next, as returned from its last signal; bars
  // before it are skipped without evaluating.
  std::size_t wanted = 1;
  for (std::size_t i = 1; i < n; ++i) {
    if (i < wanted) continue;
    if (auto s = signal_at(i)) {
      wanted = sink.signal(i, *s);
      if (wanted == kScanStop) return;
    }
  }
}

}  // namespace orvex::search
