#include "strategy/liquidity/btc_sweep_oneshot.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "core/pyfmt.hpp"
#include "strategy/strategy_params.hpp"
#include "strategy/structure.hpp"

namespace orvex::strategy {
namespace {

constexpr std::int64_t kMsPerMinute = 60'000;
constexpr std::int64_t kMsPerHour = 3'600'000;
// The sweep is looked for among this many most recent bars.
constexpr std::size_t kSweepBars = 13;
// The stop sits this fraction below the gap's low.
constexpr double kStopFactor = 0.997;

// Whether high[k] is above the high n bars before it and at least the high
// n bars after it, both positions clamped to the ends.
bool swing_high_at(std::span<const double> highs, std::int64_t k, int n) {
  const auto last = static_cast<std::int64_t>(highs.size()) - 1;
  const auto at = [&](std::int64_t p) {
    return highs[static_cast<std::size_t>(std::clamp<std::int64_t>(p, 0, last))];
  };
  const double h = at(k);
  return h > at(k - n) && h >= at(k + n);
}

// The running swing high at `from`: the high of the newest swing high at or
// before it; -1e99 before the first.
double running_swing_high_at(std::span<const double> highs, std::int64_t from, int n) {
  for (std::int64_t k = from; k >= 0; --k)
    if (swing_high_at(highs, k, n)) return highs[static_cast<std::size_t>(k)];
  return -1e99;
}

}  // namespace

BtcSweepOneShot::Params BtcSweepOneShot::params_from_json(const Json& params) {
  const ParamReader r(params, "btc_sweep_oneshot");
  Params p;
  r.read("sweep_target", p.sweep_target);
  r.read("tp1_price", p.tp1_price);
  r.read("tp2_price", p.tp2_price);
  r.read("sweep_window_minutes", p.sweep_window_minutes);
  r.read("ny_deadline_hour", p.ny_deadline_hour);
  r.read("max_hold_bars", p.max_hold_bars);
  r.read("leverage", p.leverage);
  r.read("margin_usd", p.margin_usd);
  r.read("swing_n", p.swing_n);
  return p;
}

std::int64_t BtcSweepOneShot::system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int BtcSweepOneShot::deadline_hour(std::int64_t epoch_ms) {
  const std::int64_t shifted = epoch_ms - NY_CST_OFFSET_MS;
  std::int64_t hours = shifted / kMsPerHour;
  if (shifted % kMsPerHour != 0 && shifted < 0) --hours;  // floor, also before 1970
  return static_cast<int>(((hours % 24) + 24) % 24);
}

BtcSweepOneShot::BtcSweepOneShot(Params params, Clock clock)
    : params_(params),
      clock_(clock ? std::move(clock) : Clock(&BtcSweepOneShot::system_now_ms)),
      window_ms_(std::int64_t{params.sweep_window_minutes} * kMsPerMinute),
      deployed_at_(clock_()) {}

std::optional<StrategySignal> BtcSweepOneShot::generate(const Bars& bars) {
  const std::int64_t now = clock_();
  if (deadline_hour(now) >= params_.ny_deadline_hour || now - deployed_at_ > window_ms_) {
    state_ = kDone;
    return std::nullopt;
  }
  if (state_ == kDone) return std::nullopt;

  const std::size_t n = bars.size();
  const auto highs = bars.highs();
  const auto lows = bars.lows();
  const auto closes = bars.closes();
  const std::size_t recent = n > kSweepBars ? n - kSweepBars : 0;

  if (state_ == kWaitingSweep) {
    if (n == 0 || !(*std::min_element(lows.begin() + static_cast<std::ptrdiff_t>(recent),
                                      lows.end()) <= params_.sweep_target))
      return std::nullopt;
    swept_at_ = now;
    state_ = kWaitingFvg;
  }

  if (state_ == kWaitingFvg) {
    std::size_t sweep_pos = recent;
    for (std::size_t k = n; k-- > 0;) {
      if (lows[k] <= params_.sweep_target) {
        sweep_pos = k;
        break;
      }
    }
    // A gap on position sweep_pos or later starts one bar before it.
    const std::size_t from = sweep_pos > 0 ? sweep_pos - 1 : 0;
    std::optional<Fvg> gap;
    for (const Fvg& g : find_fvgs(highs.subspan(from), lows.subspan(from), closes.subspan(from))) {
      if (g.direction == Bias::kBullish && from + g.idx >= sweep_pos) gap = g;
    }
    if (!gap) return std::nullopt;
    gap_position_ = static_cast<std::int64_t>(from + gap->idx);
    gap_low_ = gap->low;
    gap_high_ = gap->high;
    state_ = kWaitingMss;
  }

  // waiting_mss: from the gap's third bar, the first bar at which it is
  // complete.
  const int radius = params_.swing_n;
  const std::int64_t first = std::max<std::int64_t>(gap_position_ + 1, 1);
  const auto size = static_cast<std::int64_t>(n);
  double level = 0.0;
  double swing = first < size ? running_swing_high_at(highs, first - 1, radius) : 0.0;
  for (std::int64_t j = first; j < size; ++j) {
    if (swing_high_at(highs, j, radius)) swing = highs[static_cast<std::size_t>(j)];
    if (swing > level) level = swing;
    const double close = closes[static_cast<std::size_t>(j)];
    if (!(level > 0.0 && close > level)) continue;
    const double entry = close;
    const double stop = gap_low_ * kStopFactor;
    const double target = params_.tp1_price;
    const double rr = entry > stop ? (target - entry) / (entry - stop) : 0.0;
    state_ = kDone;
    last_signal_time_ = now;
    return StrategySignal{
        "long",
        entry,
        stop,
        target,
        pyfmt::round(rr, 2),
        "high",
        "NY11扫" + pyfmt::fixed(params_.sweep_target, 0) + "→FVG@" + pyfmt::fixed(gap_low_, 0) +
            "-" + pyfmt::fixed(gap_high_, 0) + "→MSS突破" + pyfmt::fixed(level, 0) + "→入场" +
            pyfmt::fixed(entry, 0) + "→TP1=" + pyfmt::fixed(target, 0) +
            "(50%止盈,移损至入场)→TP2=" + pyfmt::fixed(params_.tp2_price, 0) + "(手动余仓50%)"};
  }
  return std::nullopt;
}

void BtcSweepOneShot::iter_signals(std::span<const double> highs, std::span<const double> lows,
                                   std::span<const double> closes, const SignalSink& sink) {
  const std::size_t n = std::min({highs.size(), lows.size(), closes.size()});
  const std::vector<std::int64_t> positions = bar_positions(n);
  const Bars all(highs.first(n), lows.first(n), closes.first(n), positions);
  for (std::size_t i = 0; i < n && state_ != kDone; ++i) {
    if (auto signal = generate(all.prefix(i + 1)); signal && !sink(i, *signal)) return;
  }
}

}  // namespace orvex::strategy
