#pragma once
// The composite strategy over precomputed block score series.
//
// A block is stateless and causal: its score at bar i depends on bars 0..i
// only. So the search evaluates each distinct (block, parameters) once over
// the whole in-sample series (a ScoreColumn) and every candidate holding
// that block reads the column instead of re-running the block at every bar.
// ColumnComposite combines columns exactly as CompositeStrategy combines live
// block scores (same veto, same sum order, same vote, same ATR stop and
// target), so it produces the same signals, and the Backtester simulates them
// like any other strategy; a test holds the two paths to the same trades.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "strategy/strategy.hpp"

namespace orvex::search {

struct ScoreColumn {
  std::vector<double> score;     // the block's score at every bar
  std::vector<std::int8_t> dir;  // 0 none, 1 bullish, -1 bearish
  bool required = false;         // the block declares a direction: vetoes at 0.0

  std::size_t bytes() const { return score.size() * (sizeof(double) + sizeof(std::int8_t)); }
};

// The block built from `name` and `params`, scored at every position of the
// arrays as the composite asks it (on the prefix ending there). Throws what
// the registry throws for the name or parameters.
ScoreColumn compute_column(const std::string& name, const Json& params, std::span<const double> highs,
                           std::span<const double> lows, std::span<const double> closes);

// The ATR (default period) of every prefix: the composite's stop distance unit.
std::vector<double> atr_column(std::span<const double> highs, std::span<const double> lows,
                               std::span<const double> closes);

// The settings the search gives every candidate (the composite builder's
// defaults, with the configured target and hold limit).
struct CompositeShape {
  double threshold = 0.4;
  double rr_target = 2.0;
  int max_hold_bars = 48;
  double sl_atr_mult = 1.5;
};

class ColumnComposite final : public strategy::Strategy {
 public:
  // The columns in block (registry) order; every column and `atr` cover the
  // `closes` given. The pointers must outlive the strategy.
  ColumnComposite(std::vector<std::shared_ptr<const ScoreColumn>> columns, const std::vector<double>& atr,
                  std::span<const double> closes, CompositeShape shape);

  const std::string& name() const override { return name_; }
  std::optional<strategy::StrategySignal> generate(const strategy::Bars& bars) override;
  bool has_iter_signals() const override { return true; }
  void iter_signals(std::span<const double> highs, std::span<const double> lows,
                    std::span<const double> closes, const SignalSink& sink) override;
  void scan_signals(std::span<const double> highs, std::span<const double> lows,
                    std::span<const double> closes, const ScanSink& sink) override;
  std::optional<int> max_hold_bars() const override { return shape_.max_hold_bars; }

 private:
  std::optional<strategy::StrategySignal> signal_at(std::size_t i) const;

  std::string name_ = "搜索候选";
  std::vector<std::shared_ptr<const ScoreColumn>> columns_;
  const std::vector<double>& atr_;
  std::span<const double> closes_;
  CompositeShape shape_;
};

}  // namespace orvex::search
