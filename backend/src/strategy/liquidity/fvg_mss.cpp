#include "strategy/liquidity/fvg_mss.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/pyfmt.hpp"
#include "strategy/indicators.hpp"
#include "strategy/strategy_params.hpp"
#include "strategy/structure.hpp"

namespace orvex::strategy {
namespace {

constexpr std::uint8_t kHigh = 1;
constexpr std::uint8_t kLow = 2;

struct Series {
  std::span<const double> highs;
  std::span<const double> lows;
  std::span<const double> closes;
};

double at(std::span<const double> v, std::int64_t k) { return v[static_cast<std::size_t>(k)]; }

// A gap with the first position from idx + 2 on (once the gap is complete
// and its own bars are behind) at which a close, low or high lies within
// it; `entry` is past every decision that may use the gap when there is
// none in time.
struct Gap {
  std::int64_t idx;
  double lo;
  double hi;
  std::int64_t entry;
};

// Gaps, their entries and swing flags over positions [from, to), positions
// absolute. An entry later than idx + max_age is never used (a decision
// that late finds the gap too old), so the search stops there and the
// whole-series scan stays linear.
struct Detected {
  std::int64_t from = 0;
  std::vector<Gap> bullish;
  std::vector<Gap> bearish;
  std::vector<std::uint8_t> bits;

  Detected(const Series& s, std::size_t lo, std::size_t hi, int radius, std::int64_t max_age)
      : from(static_cast<std::int64_t>(lo)), bits(hi - lo, 0) {
    const std::size_t len = hi - lo;
    const auto h = s.highs.subspan(lo, len);
    const auto l = s.lows.subspan(lo, len);
    const auto end = static_cast<std::int64_t>(hi);
    for (const Fvg& g : find_fvgs(h, l, s.closes.subspan(lo, len))) {
      Gap gap{from + static_cast<std::int64_t>(g.idx), g.low, g.high, 0};
      auto inside = [&](double v) { return gap.lo <= v && v <= gap.hi; };
      const std::int64_t last = std::min(end - 1, gap.idx + max_age);
      gap.entry = gap.idx + 2;
      while (gap.entry <= last && !inside(at(s.closes, gap.entry)) &&
             !inside(at(s.lows, gap.entry)) && !inside(at(s.highs, gap.entry)))
        ++gap.entry;
      if (gap.entry > last) gap.entry = std::numeric_limits<std::int64_t>::max();
      (g.direction == Bias::kBullish ? bullish : bearish).push_back(gap);
    }
    for (const Swing& sw : swing_highs(h, radius)) bits[sw.idx] |= kHigh;
    for (const Swing& sw : swing_lows(l, radius)) bits[sw.idx] |= kLow;
  }
  bool has(std::int64_t p, std::uint8_t bit) const {
    const std::int64_t k = p - from;
    return k >= 0 && k < static_cast<std::int64_t>(bits.size()) &&
           (bits[static_cast<std::size_t>(k)] & bit) != 0;
  }
};

int radius_of(const FvgMssParams& p) { return std::max(1, p.mss_swing_n); }

std::int64_t max_age_of(const FvgMssParams& p) {
  return std::int64_t{p.fvg_lookback} + p.mss_max_wait;
}

// The sweep beyond the gap and the close through the swing formed after it,
// over positions max(0, entry - 1) .. i. Only flags up to `known` (the last
// pivot that bars up to i confirm) are read.
bool shift_passes(bool is_long, std::int64_t entry, std::int64_t i, std::int64_t known, double lo,
                  double hi, const Series& s, const Detected& d) {
  const std::int64_t first = std::max<std::int64_t>(0, entry - 1);
  std::int64_t sweep = -1;
  for (std::int64_t k = first; k <= known; ++k) {
    if (is_long) {
      if (d.has(k, kLow) && at(s.lows, k) < lo && (sweep < 0 || at(s.lows, k) < at(s.lows, sweep)))
        sweep = k;
    } else if (d.has(k, kHigh) && at(s.highs, k) > hi &&
               (sweep < 0 || at(s.highs, k) > at(s.highs, sweep))) {
      sweep = k;
    }
  }
  if (sweep < 0) return false;
  const double close = at(s.closes, i);
  if (is_long) {
    double level = 0.0;
    for (std::int64_t k = sweep + 1; k <= known; ++k)
      if (d.has(k, kHigh)) level = std::max(level, at(s.highs, k));
    return level != 0.0 && close > level;
  }
  std::optional<double> level;
  for (std::int64_t k = sweep + 1; k <= known; ++k)
    if (d.has(k, kLow)) level = level ? std::min(*level, at(s.lows, k)) : at(s.lows, k);
  return level && close < *level;
}

// The decision at `pos` from what bars 0..pos show: only the first
// `known_bullish` / `known_bearish` gaps (those complete by pos) are looked
// at, and a swing flag counts only once the radius bars after it have
// closed, so a whole-series scan decides exactly as a prefix ending at pos.
std::optional<StrategySignal> decide(std::size_t pos, const Series& s, double ema_i,
                                     const Detected& d, std::size_t known_bullish,
                                     std::size_t known_bearish, const FvgMssParams& p,
                                     double buf) {
  const auto i = static_cast<std::int64_t>(pos);
  if (i < 5) return std::nullopt;
  const std::int64_t max_age = max_age_of(p);
  const std::int64_t known = i - radius_of(p);
  const double close = at(s.closes, i);
  const bool swing_stop = p.sl_mode == "swing_extreme";

  for (const bool is_long : {true, false}) {
    if (is_defined(ema_i) && (is_long ? !(close > ema_i) : !(close < ema_i))) continue;
    const std::span<const Gap> gaps = is_long ? std::span(d.bullish).first(known_bullish)
                                              : std::span(d.bearish).first(known_bearish);
    for (auto it = gaps.rbegin(); it != gaps.rend(); ++it) {
      const std::int64_t age = i - it->idx;
      if (age > max_age) break;  // older gaps are older still
      if (age < 1) continue;
      const std::int64_t entry = it->entry;
      if (entry > i || i - entry > p.mss_max_wait) continue;
      const double lo = it->lo;
      const double hi = it->hi;
      if (!shift_passes(is_long, entry, i, known, lo, hi, s, d)) continue;
      const double risk = hi - lo;
      if (!(risk > 0.0)) continue;
      double stop = 0.0;
      double target = 0.0;
      if (is_long) {
        double base = lo;
        if (swing_stop)
          for (std::int64_t k = entry; k <= known; ++k)
            if (d.has(k, kLow)) base = std::min(base, at(s.lows, k));
        stop = base * (1.0 - buf);
        target = close + risk * p.rr_target;
      } else {
        double base = hi;
        if (swing_stop)
          for (std::int64_t k = entry; k <= known; ++k)
            if (d.has(k, kHigh)) base = std::max(base, at(s.highs, k));
        stop = base * (1.0 + buf);
        target = close - risk * p.rr_target;
      }
      return StrategySignal{is_long ? "long" : "short",
                            close,
                            stop,
                            target,
                            p.rr_target,
                            "high",
                            std::string(is_long ? "做多" : "做空") + " FVG @ " +
                                pyfmt::fixed(lo, 0) + "-" + pyfmt::fixed(hi, 0) + " + MSS"};
    }
  }
  return std::nullopt;
}

}  // namespace

FvgMss::Params FvgMss::params_from_json(const Json& params) {
  const ParamReader r(params, "fvg_mss");
  Params p;
  r.read("fvg_lookback", p.fvg_lookback);
  r.read("mss_swing_n", p.mss_swing_n);
  r.read("mss_max_wait", p.mss_max_wait);
  r.read("rr_target", p.rr_target);
  r.read("max_hold_bars", p.max_hold_bars);
  r.read("sl_buffer_pct", p.sl_buffer_pct);
  r.read("sl_mode", p.sl_mode);
  r.read("ema_period", p.ema_period);
  return p;
}

FvgMss::FvgMss(Params params)
    : params_(std::move(params)), buffer_(params_.sl_buffer_pct / 100.0) {}

std::optional<StrategySignal> FvgMss::generate(const Bars& bars) {
  if (bars.size() < 6) return std::nullopt;
  const std::size_t i = bars.size() - 1;
  const Series s{bars.highs(), bars.lows(), bars.closes()};
  // Gaps back to the oldest usable one (its first bar is one before its
  // position); the shift test reads flags from one bar after that gap on,
  // each decided from radius bars before it.
  const std::int64_t max_age = std::max<std::int64_t>(0, max_age_of(params_));
  const auto from = static_cast<std::size_t>(
      std::max<std::int64_t>(0, static_cast<std::int64_t>(i) - max_age - 1 - radius_of(params_)));
  const Detected d(s, from, i + 1, radius_of(params_), max_age_of(params_));
  const double ema_i =
      params_.ema_period > 0 ? ema_of_closes(bars, params_.ema_period, i) : kUndefined;
  return decide(i, s, ema_i, d, d.bullish.size(), d.bearish.size(), params_, buffer_);
}

void FvgMss::iter_signals(std::span<const double> highs, std::span<const double> lows,
                          std::span<const double> closes, const SignalSink& sink) {
  const std::size_t n = std::min({highs.size(), lows.size(), closes.size()});
  const Series s{highs.first(n), lows.first(n), closes.first(n)};
  const Detected d(s, 0, n, radius_of(params_), max_age_of(params_));
  EmaStepper ema_line(params_.ema_period);
  const auto start = static_cast<std::size_t>(3 * std::int64_t{radius_of(params_)} + 5);
  std::size_t bullish = 0;  // gaps complete by i: idx + 1 <= i
  std::size_t bearish = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double ema_i = ema_line.push(s.closes[i]);
    const auto now = static_cast<std::int64_t>(i);
    while (bullish < d.bullish.size() && d.bullish[bullish].idx + 1 <= now) ++bullish;
    while (bearish < d.bearish.size() && d.bearish[bearish].idx + 1 <= now) ++bearish;
    if (i < start) continue;
    if (auto signal = decide(i, s, ema_i, d, bullish, bearish, params_, buffer_);
        signal && !sink(i, *signal))
      return;
  }
}

}  // namespace orvex::strategy
