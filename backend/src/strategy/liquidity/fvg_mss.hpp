#pragma once
// 1-hour fair value gap with a liquidity sweep beyond it and a market
// structure shift: after price comes back into a gap, a swing beyond the
// gap's far edge must be swept and the swing formed after it closed through;
// the trade goes with the shift. Both sides, long first. Stateless.
//
// A gap sits on its middle bar and is used from its third bar on; the entry
// into it is the first bar after the gap's own bars that trades inside it,
// so fvg_lookback bounds how long a gap may wait for price to return.
//
// Decisions use only what the bars up to the decision show: a gap once its
// third bar has closed, a swing pivot once the mss_swing_n bars after it
// have closed. iter_signals() detects gaps and pivots once over the whole
// series but reads each only from the bar where it is known, so it yields
// exactly what generate() yields on every prefix: a backtest sees the shifts
// the live engine sees, on the same bars.
#include <optional>
#include <span>
#include <string>

#include "core/json.hpp"
#include "strategy/strategy.hpp"

namespace orvex::strategy {

struct FvgMssParams {
  int fvg_lookback = 12;  // gap life before price comes back into it
  int mss_swing_n = 2;    // pivot radius for sweeps and shifts (below 1 counts as 1)
  int mss_max_wait = 12;  // most bars from the first entry into the gap to the shift
  double rr_target = 3.0;  // in multiples of the gap height
  int max_hold_bars = 48;
  double sl_buffer_pct = 0.3;  // in percent
  // "fvg_edge": stop beyond the gap's far edge; "swing_extreme": beyond the
  // most extreme swing since the entry into the gap.
  std::string sl_mode = "fvg_edge";
  int ema_period = 0;  // 0 or less: no trend filter
};

class FvgMss final : public Strategy {
 public:
  using Params = FvgMssParams;
  // The keys above from a stored parameter map (others ignored, nulls mean
  // the default); throws StrategyParamError for a value of the wrong kind.
  static Params params_from_json(const Json& params);

  explicit FvgMss(Params params = {});

  const std::string& name() const override { return name_; }
  std::optional<StrategySignal> generate(const Bars& bars) override;

  // Decides at positions 3 * mss_swing_n + 5 .. N - 1.
  bool has_iter_signals() const override { return true; }
  void iter_signals(std::span<const double> highs, std::span<const double> lows,
                    std::span<const double> closes, const SignalSink& sink) override;
  std::optional<int> max_hold_bars() const override { return params_.max_hold_bars; }

  const Params& params() const { return params_; }
  double buffer() const { return buffer_; }

 private:
  std::string name_ = "fvg_mss";
  Params params_;
  double buffer_;
};

}  // namespace orvex::strategy
