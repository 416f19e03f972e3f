#pragma once
// 5-minute breakout of a confirmed swing pivot in the direction of an EMA.
// Stateless: generate() computes what it needs over the bars it is given;
// iter_signals() and scan_signals() compute the indicators in one pass over
// the whole series. Pivots
// of radius n are looked at only from n bars back, where they are first
// confirmed, so a decision never depends on later bars.
#include <optional>
#include <span>
#include <string>

#include "core/json.hpp"
#include "strategy/strategy.hpp"

namespace orvex::strategy {

struct MomentumBreakoutParams {
  int swing_n = 4;         // pivot radius in bars (below 1 counts as 1)
  double rr_target = 3.0;  // target in multiples of the risk
  int max_hold_bars = 48;
  int ema_period = 50;  // 0 or less switches the trend filter off
};

class MomentumBreakout final : public Strategy {
 public:
  using Params = MomentumBreakoutParams;
  // The keys above from a stored parameter map (others ignored, nulls mean
  // the default); throws StrategyParamError for a value of the wrong kind.
  static Params params_from_json(const Json& params);

  explicit MomentumBreakout(Params params = {});

  const std::string& name() const override { return name_; }
  std::optional<StrategySignal> generate(const Bars& bars) override;

  // Decides at positions 3 * swing_n .. N - 1.
  bool has_iter_signals() const override { return true; }
  void iter_signals(std::span<const double> highs, std::span<const double> lows,
                    std::span<const double> closes, const SignalSink& sink) override;
  // Skips the decision (not the indicators) at positions the caller does
  // not want.
  void scan_signals(std::span<const double> highs, std::span<const double> lows,
                    std::span<const double> closes, const ScanSink& sink) override;
  std::optional<int> max_hold_bars() const override { return params_.max_hold_bars; }

  const Params& params() const { return params_; }

 private:
  std::string name_ = "momentum_breakout_5m";
  Params params_;
};

}  // namespace orvex::strategy
