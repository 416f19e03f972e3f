#include "strategy/trend/momentum_breakout.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/pyfmt.hpp"
#include "strategy/indicators.hpp"
#include "strategy/strategy_params.hpp"
#include "strategy/structure.hpp"

namespace orvex::strategy {
namespace {

// Pivots newer than this many bars before the confirmation point are tried.
constexpr std::int64_t kPivotCandidates = 12;
// Stop candidates are searched this far back from the pivot.
constexpr std::int64_t kStopReach = 59;
constexpr std::size_t kStopCandidates = 3;

// Swing flags over positions [from, to) (generate): one byte per bar.
class Flags {
 public:
  static constexpr std::uint8_t kHigh = 1;
  static constexpr std::uint8_t kLow = 2;

  // Pivots of the window [from, to) alone.
  Flags(std::span<const double> highs, std::span<const double> lows, std::size_t from,
        std::size_t to, int radius)
      : from_(static_cast<std::int64_t>(from)), flags_(to - from, 0) {
    for (const Swing& s : swing_highs(highs.subspan(from, to - from), radius))
      flags_[s.idx] |= kHigh;
    for (const Swing& s : swing_lows(lows.subspan(from, to - from), radius)) flags_[s.idx] |= kLow;
  }
  // The newest flagged position in [floor, k], or -1.
  std::int64_t newest_high(std::int64_t k, std::int64_t floor) const {
    return newest(k, floor, kHigh);
  }
  std::int64_t newest_low(std::int64_t k, std::int64_t floor) const {
    return newest(k, floor, kLow);
  }

 private:
  std::int64_t newest(std::int64_t k, std::int64_t floor, std::uint8_t bit) const {
    floor = std::max(floor, from_);
    k = std::min(k, from_ + static_cast<std::int64_t>(flags_.size()) - 1);
    for (; k >= floor; --k) {
      if (flags_[static_cast<std::size_t>(k - from_)] & bit) return k;
    }
    return -1;
  }

  std::int64_t from_;
  std::vector<std::uint8_t> flags_;
};

// The pivot bits of position p (radius r, r <= p, p + r within the arrays),
// by the rule of swing_highs / swing_lows: strictly beyond the r values
// before, not beaten by the r after.
// Every comparison is made (no early exit): on noisy prices a branch per
// comparison mispredicts more than the extra comparisons cost.
std::uint8_t pivot_bits(const double* highs, const double* lows, std::size_t p, std::size_t r) {
  const double h = highs[p];
  const double l = lows[p];
  bool high = true;
  bool low = true;
  for (std::size_t q = p - r; q < p; ++q) {
    high &= h > highs[q];
    low &= l < lows[q];
  }
  for (std::size_t q = p + 1; q <= p + r; ++q) {
    high &= !(highs[q] > h);
    low &= !(lows[q] < l);
  }
  return static_cast<std::uint8_t>((high ? Flags::kHigh : 0) | (low ? Flags::kLow : 0));
}

// The scan's flags: for each of the latest positions, the newest flagged
// position at or before it, so every look-up is one read. Only the last
// `capacity` positions are kept, a power of two above everything a decision
// looks back at.
class NewestFlags {
 public:
  explicit NewestFlags(std::size_t reach) {
    std::size_t cap = 64;
    while (cap < reach + 2) cap *= 2;
    mask_ = cap - 1;
    high_.assign(cap, -1);
    low_.assign(cap, -1);
  }

  // Positions must come in order 0, 1, 2, ...
  void push(std::size_t position, std::uint8_t bits) {
    const auto p = static_cast<std::int64_t>(position);
    const std::size_t slot = position & mask_;
    const std::size_t prev = (position - 1) & mask_;
    high_[slot] = (bits & Flags::kHigh) ? p : (position > 0 ? high_[prev] : -1);
    low_[slot] = (bits & Flags::kLow) ? p : (position > 0 ? low_[prev] : -1);
  }

  std::int64_t newest_high(std::int64_t k, std::int64_t floor) const {
    return newest(high_, k, floor);
  }
  std::int64_t newest_low(std::int64_t k, std::int64_t floor) const {
    return newest(low_, k, floor);
  }

 private:
  std::int64_t newest(const std::vector<std::int64_t>& v, std::int64_t k,
                      std::int64_t floor) const {
    if (k < 0) return -1;
    const std::int64_t q = v[static_cast<std::size_t>(k) & mask_];
    return q >= floor ? q : -1;
  }

  std::size_t mask_ = 0;
  std::vector<std::int64_t> high_;
  std::vector<std::int64_t> low_;
};

struct Series {
  std::span<const double> highs;
  std::span<const double> lows;
  std::span<const double> closes;
};

int radius_of(const MomentumBreakout::Params& p) { return std::max(1, p.swing_n); }

// A decision before its text: the reason is only written for signals that
// someone takes.
struct Decision {
  bool is_long;
  double entry;
  double stop;
  double target;
  double level;  // the broken pivot
};

StrategySignal to_signal(const Decision& d, const MomentumBreakout::Params& p) {
  std::string reason;
  reason.reserve(64);
  reason += d.is_long ? "5m 突破确认 swing high @ " : "5m 跌破确认 swing low @ ";
  reason += pyfmt::fixed(d.level, 0);
  reason += "，EMA";
  reason += std::to_string(p.ema_period);
  reason += d.is_long ? " 上方" : " 下方";
  return StrategySignal{d.is_long ? "long" : "short", d.entry,    d.stop,           d.target,
                        p.rr_target,                  "medium", std::move(reason)};
}

// The decision at position i, shared by generate(), iter_signals() and
// scan_signals().
template <class FlagIndex>
std::optional<Decision> decide(std::size_t i, const Series& s, double ema_i,
                               const FlagIndex& flags, const MomentumBreakout::Params& p) {
  const bool filter_off = p.ema_period <= 0;
  if (!filter_off && !is_defined(ema_i)) return std::nullopt;
  const auto at = static_cast<std::int64_t>(i);
  const std::int64_t n = radius_of(p);
  const double close = s.closes[i];
  const std::int64_t newest = at - n;
  const std::int64_t oldest = std::max<std::int64_t>(1, at - n - (kPivotCandidates - 1));

  // Up to kStopCandidates flagged levels from the pivot's previous bar back,
  // newest first, folded with `pick`; nullopt when there is none.
  auto stop_level = [&](std::int64_t pivot, auto newest_flag, std::span<const double> values,
                        auto pick) -> std::optional<double> {
    const std::int64_t floor = std::max<std::int64_t>(0, pivot - kStopReach);
    std::optional<double> out;
    std::int64_t q = newest_flag(pivot - 1, floor);
    for (std::size_t found = 0; q >= 0 && found < kStopCandidates; ++found) {
      const double v = values[static_cast<std::size_t>(q)];
      out = out ? pick(*out, v) : v;
      q = newest_flag(q - 1, floor);
    }
    return out;
  };

  if (filter_off || close > ema_i) {
    const std::int64_t pivot = flags.newest_high(newest, oldest);
    if (pivot >= 0) {
      const double level = s.highs[static_cast<std::size_t>(pivot)];
      if (close > level * 1.0005) {
        const auto stop = stop_level(
            pivot, [&](std::int64_t k, std::int64_t f) { return flags.newest_low(k, f); }, s.lows,
            [](double a, double b) { return std::min(a, b); });
        if (stop && level - *stop > 0.0) {
          const double risk = level - *stop;
          return Decision{true, close, *stop, close + risk * p.rr_target, level};
        }
      }
    }
  }

  if (filter_off || close < ema_i) {
    const std::int64_t pivot = flags.newest_low(newest, oldest);
    if (pivot >= 0) {
      const double level = s.lows[static_cast<std::size_t>(pivot)];
      if (close < level * 0.9995) {
        const auto stop = stop_level(
            pivot, [&](std::int64_t k, std::int64_t f) { return flags.newest_high(k, f); }, s.highs,
            [](double a, double b) { return std::max(a, b); });
        if (stop && *stop - level > 0.0) {
          const double risk = *stop - level;
          return Decision{false, close, *stop, close - risk * p.rr_target, level};
        }
      }
    }
  }
  return std::nullopt;
}

// Progress is reported this often during a scan (a cheap check).
constexpr std::size_t kProgressEvery = 1 << 16;

}  // namespace

MomentumBreakout::Params MomentumBreakout::params_from_json(const Json& params) {
  const ParamReader r(params, "momentum_breakout");
  Params p;
  r.read("swing_n", p.swing_n);
  r.read("rr_target", p.rr_target);
  r.read("max_hold_bars", p.max_hold_bars);
  r.read("ema_period", p.ema_period);
  return p;
}

MomentumBreakout::MomentumBreakout(Params params) : params_(params) {}

std::optional<StrategySignal> MomentumBreakout::generate(const Bars& bars) {
  if (bars.empty()) return std::nullopt;
  const std::size_t i = bars.size() - 1;
  const std::int64_t n = radius_of(params_);
  // Flags are needed from the oldest stop candidate on; a pivot there is
  // decided from n bars before it.
  const std::int64_t reach = 2 * n + kPivotCandidates + kStopReach;
  const auto from =
      static_cast<std::size_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(i) - reach));
  const Flags flags(bars.highs(), bars.lows(), from, i + 1, radius_of(params_));
  const double ema_i =
      params_.ema_period > 0 ? ema_of_closes(bars, params_.ema_period, i) : kUndefined;
  const auto d = decide(i, Series{bars.highs(), bars.lows(), bars.closes()}, ema_i, flags, params_);
  if (!d) return std::nullopt;
  return to_signal(*d, params_);
}

void MomentumBreakout::iter_signals(std::span<const double> highs, std::span<const double> lows,
                                    std::span<const double> closes, const SignalSink& sink) {
  ScanSink every;
  every.signal = [&sink](std::size_t i, const StrategySignal& s) {
    return sink(i, s) ? i + 1 : kScanStop;
  };
  scan_signals(highs, lows, closes, every);
}

// One pass: the EMA and the swing flags advance on every bar (a pivot of
// radius r is flagged at position p + r, when it is confirmed), and the
// decision runs only where the caller wants a signal.
void MomentumBreakout::scan_signals(std::span<const double> highs, std::span<const double> lows,
                                    std::span<const double> closes, const ScanSink& sink) {
  const std::size_t n = std::min({highs.size(), lows.size(), closes.size()});
  const Series s{highs.first(n), lows.first(n), closes.first(n)};
  const auto r = static_cast<std::size_t>(radius_of(params_));
  // A decision at i reads flags back to i - r - kPivotCandidates - kStopReach.
  NewestFlags flags(r + static_cast<std::size_t>(kPivotCandidates + kStopReach) + 2);
  // Stepped along instead of stored: the same arithmetic as the memo's EMA.
  EmaStepper ema_line(params_.ema_period);
  const std::size_t start = 3 * r;
  std::size_t wanted = start;
  for (std::size_t i = 0; i < n; ++i) {
    const double ema_i = ema_line.push(s.closes[i]);
    if (i >= r) {
      const std::size_t p = i - r;
      flags.push(p, p >= r ? pivot_bits(highs.data(), lows.data(), p, r) : 0);
    }
    if (i % kProgressEvery == 0 && i > 0 && sink.progress && !sink.progress(i)) return;
    if (i < wanted) continue;
    if (auto d = decide(i, s, ema_i, flags, params_)) {
      wanted = sink.signal(i, to_signal(*d, params_));
      if (wanted == kScanStop) return;
      wanted = std::max(wanted, i + 1);
    }
  }
}

}  // namespace orvex::strategy
