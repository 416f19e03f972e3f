#pragma once
// A single-use 5-minute long: price sweeps a fixed level from above, a
// bullish fair value gap forms after the sweep, then a close above the
// running swing high (the shift) enters once, never again.
//
// Unlike the other strategies it keeps its progress in the instance and is
// the one strategy that reads the wall clock: its life window and its daily
// deadline follow the current time, not the bar times. The clock is
// injectable so that the time limits can be driven deterministically. Drive
// one instance from one caller; there is no signal_fn().
//
// The gap is the newest bullish fair value gap on or after the sweep bar
// when one is first found; the shift is looked for from its third bar on,
// and the gap's own bounds make the reason and the stop (0.3 % below it).
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "strategy/strategy.hpp"

namespace orvex::strategy {

struct BtcSweepOneShotParams {
  double sweep_target = 65000.0;  // level whose sweep starts the setup
  double tp1_price = 67000.0;     // the signal's target
  double tp2_price = 69000.0;     // named in the reason only
  int sweep_window_minutes = 60;  // life of the instance
  int ny_deadline_hour = 11;      // dead from this hour of the shifted clock on
  int max_hold_bars = 48;
  int leverage = 10;        // kept for the caller; not used by the signal
  double margin_usd = 5.0;  // kept for the caller; not used by the signal
  int swing_n = 2;          // radius of the running swing-high test
};

class BtcSweepOneShot final : public Strategy {
 public:
  using Params = BtcSweepOneShotParams;
  // Current wall-clock time in epoch milliseconds.
  using Clock = std::function<std::int64_t()>;

  static constexpr std::string_view kWaitingSweep = "waiting_sweep";
  static constexpr std::string_view kWaitingFvg = "waiting_fvg";
  static constexpr std::string_view kWaitingMss = "waiting_mss";
  static constexpr std::string_view kDone = "done";
  // The deadline clock runs 12 hours behind UTC.
  static constexpr std::int64_t NY_CST_OFFSET_MS = 43'200'000;

  // The keys above from a stored parameter map (others ignored, nulls mean
  // the default); throws StrategyParamError for a value of the wrong kind.
  static Params params_from_json(const Json& params);

  // The system clock, read in epoch milliseconds.
  static std::int64_t system_now_ms();
  // floor((t - NY_CST_OFFSET_MS) / 1 h) mod 24.
  static int deadline_hour(std::int64_t epoch_ms);

  // Reads the clock once here: the life window starts at construction.
  explicit BtcSweepOneShot(Params params = {}, Clock clock = &BtcSweepOneShot::system_now_ms);

  const std::string& name() const override { return name_; }
  // Advances the setup as far as the bars allow within one call.
  std::optional<StrategySignal> generate(const Bars& bars) override;

  // generate() on every prefix [0..i] on this instance, positions as times,
  // until the setup is done: exactly what the instance called bar after bar
  // yields, at most one signal. The clock is read on every call.
  bool has_iter_signals() const override { return true; }
  void iter_signals(std::span<const double> highs, std::span<const double> lows,
                    std::span<const double> closes, const SignalSink& sink) override;
  std::optional<int> max_hold_bars() const override { return params_.max_hold_bars; }

  const Params& params() const { return params_; }
  std::string_view state() const { return state_; }
  std::int64_t deployed_at() const { return deployed_at_; }
  std::int64_t swept_at() const { return swept_at_; }
  std::int64_t gap_position() const { return gap_position_; }
  double gap_low() const { return gap_low_; }
  double gap_high() const { return gap_high_; }
  std::int64_t last_signal_time() const { return last_signal_time_; }

 private:
  std::string name_ = "btc_sweep_oneshot";
  Params params_;
  Clock clock_;
  std::int64_t window_ms_;
  std::string_view state_ = kWaitingSweep;
  std::int64_t deployed_at_;
  std::int64_t swept_at_ = 0;
  std::int64_t gap_position_ = -1;
  double gap_low_ = 0.0;
  double gap_high_ = 0.0;
  std::int64_t last_signal_time_ = 0;
};

}  // namespace orvex::strategy
