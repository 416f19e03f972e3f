#pragma once
// 1-hour long on a return into a recent bullish fair value gap, stop a
// buffer below the gap, target in multiples of the gap height. Stateless;
// iter_signals() finds the gaps once over the whole series. A gap sits on
// its middle bar (age 0) and is usable from its third bar (age 1) on.
#include <optional>
#include <span>
#include <string>

#include "core/json.hpp"
#include "strategy/strategy.hpp"

namespace orvex::strategy {

struct FvgReversalParams {
  int fvg_lookback = 12;  // a gap is usable for this many bars after its position
  double rr_target = 3.0;  // in multiples of the gap height
  int max_hold_bars = 48;
  double sl_buffer_pct = 0.3;  // in percent, below the gap
  int ema_period = 0;          // 0 or less: no EMA
  bool require_ema_filter = false;  // with an EMA: longs need close >= EMA
};

class FvgReversal final : public Strategy {
 public:
  using Params = FvgReversalParams;
  // The keys above from a stored parameter map (others ignored, nulls mean
  // the default); throws StrategyParamError for a value of the wrong kind.
  static Params params_from_json(const Json& params);

  explicit FvgReversal(Params params = {});

  const std::string& name() const override { return name_; }
  std::optional<StrategySignal> generate(const Bars& bars) override;

  // Decides at positions 5 .. N - 1.
  bool has_iter_signals() const override { return true; }
  void iter_signals(std::span<const double> highs, std::span<const double> lows,
                    std::span<const double> closes, const SignalSink& sink) override;
  std::optional<int> max_hold_bars() const override { return params_.max_hold_bars; }

  const Params& params() const { return params_; }
  double buffer() const { return buffer_; }

 private:
  std::string name_ = "fvg_reversal_1h";
  Params params_;
  double buffer_;
};

}  // namespace orvex::strategy
