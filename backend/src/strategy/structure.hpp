#pragma once
// Pure price-structure detectors over double arrays (whole series or window
// slices). Every `idx` is a position within the arrays passed; results are
// ordered by `idx` ascending (callers take the last of a direction as the
// latest); short or empty arrays give empty results. Arrays of unequal
// length are read up to the shortest. Each detector runs in time linear in
// the arrays it is given.
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace orvex::strategy {

enum class Bias { kBullish, kBearish };
// "bullish" / "bearish".
std::string_view bias_name(Bias bias);

// ATR: the plain mean of the last `period` true ranges, a true range being
// max(high, previous close) - min(low, previous close). A plain mean keeps
// the value local to its last period + 1 bars, so it costs O(period) however
// long the history, and a window slice and the whole prefix agree on it.
// Needs period + 1 bars (every averaged range has a previous close); returns
// 0.0 (no usable ATR) with fewer bars, a period below 1, or a non-finite
// result.
inline constexpr int kDefaultAtrPeriod = 14;
double atr(std::span<const double> highs, std::span<const double> lows,
           std::span<const double> closes, int period = kDefaultAtrPeriod);

struct Swing {
  std::size_t idx;
  double price;
  bool operator==(const Swing&) const = default;
};

// Pivots of radius n: a swing high at p is strictly above the n values
// before it and at least as high as the n after it, so a flat top reports
// its first bar, where the level was set. Decided from p-n..p+n: nothing is
// reported in the first or the last n positions. The default radius 2 (a
// five-bar fractal) confirms a level ten minutes after it prints on 5-minute
// bars without flagging every wiggle. A radius below 1 counts as 1.
inline constexpr int kDefaultSwingRadius = 2;
std::vector<Swing> swing_highs(std::span<const double> highs, int radius = kDefaultSwingRadius);
std::vector<Swing> swing_lows(std::span<const double> lows, int radius = kDefaultSwingRadius);

// A classified swing and the position at whose close its tier was known.
struct TieredSwing {
  std::size_t idx;
  double price;
  std::size_t confirmed_idx;
  bool operator==(const TieredSwing&) const = default;
};

// Three tiers of swings:
//  short-term: three-bar pivots (radius 1), known one bar later;
//  intermediate-term: a short-term high with a strictly lower short-term
//    high before it and a lower-or-equal one after it (lows mirrored), known
//    when that next short-term swing is known;
//  long-term: the same rule applied to the intermediate-term swings.
// The first and last swing of a tier have only one neighbour and never
// qualify for the next tier.
struct SwingTiers {
  std::vector<TieredSwing> short_highs;
  std::vector<TieredSwing> short_lows;
  std::vector<TieredSwing> intermediate_highs;
  std::vector<TieredSwing> intermediate_lows;
  std::vector<TieredSwing> long_highs;
  std::vector<TieredSwing> long_lows;
};
SwingTiers detect_swing_tiers(std::span<const double> highs, std::span<const double> lows);

// Market structure shift: a close beyond the most recent intermediate-term
// swing known at that bar. Only the latest swing counts (an older one that a
// newer swing has superseded is no longer the structure), and each swing
// shifts at most once. Bullish: close above an intermediate-term high;
// bearish: close below an intermediate-term low. On one bar a bullish shift
// is listed before a bearish one.
struct Mss {
  Bias direction;
  std::size_t idx;  // the breaking bar
  double price;     // its close
  Swing broken_swing;
};
std::vector<Mss> find_mss(std::span<const double> closes, const SwingTiers& tiers);

// Liquidity sweep of an intermediate-term swing: the first bar after the
// swing that trades through its level (idx; it always comes after the
// swing's tier is known, since an earlier breach would itself have been a
// lower short-term swing), followed
// within the next max_bars bars by a bar that holds the level again (its low
// at or above a swept low; its high at or below a swept high). Only highs and
// lows are given, so holding the level is the evidence that price returned;
// a breach that does not return in time is a breakout, not a sweep. `price`
// is the swept level, `wick_price` the extreme between breach and return.
// Minor (short-term) swings are left out: on 5-minute bars nearly every bar
// takes one. When one bar sweeps several levels, the farthest is reported.
// `max_bars` below 1 counts as 1. A sweep still waiting for its return at the
// end of the arrays is not reported yet.
struct Sweep {
  Bias direction;  // bullish: a low swept; bearish: a high swept
  std::size_t idx;
  double price;
  double wick_price;
};
std::vector<Sweep> find_sweeps(std::span<const double> highs, std::span<const double> lows,
                               const SwingTiers& tiers, int max_bars = 3);

// Fair value gap over three bars a, b, c: bullish when high[a] < low[c]
// (gap from that high to that low), bearish when low[a] > high[c] (gap from
// high[c] to low[a]); gap = high - low > 0. `idx` is the middle bar b, the
// displacement candle where traders mark the gap. The gap is complete only
// at the close of c = idx + 1: callers use it from idx + 1 on, and a gap is
// never reported without its third bar. The gap's own bars reach into it
// (c's extreme is one of its edges), so price coming back to the gap is
// looked for from idx + 2 on.
struct Fvg {
  Bias direction;
  std::size_t idx;
  double low;
  double high;
  double gap;
};
std::vector<Fvg> find_fvgs(std::span<const double> highs, std::span<const double> lows,
                           std::span<const double> closes);

// Order block: a down bar followed by an upward displacement (bullish), or an
// up bar followed by a downward one (bearish); idx, low and high are the
// down (up) bar's. A bar's body runs from its open to its close; where the
// open equals the close (callers without opens pass the closes), the
// previous close stands in for the open, as a 24/7 market opens where it
// last closed. The displacement bar is the next one: its body must move at
// least `threshold` times the mean true range of the up to 10 bars before
// it, and it must close beyond the order block bar's far extreme.
inline constexpr double kDefaultDisplacement = 1.5;
struct OrderBlock {
  Bias direction;
  std::size_t idx;
  double low;
  double high;
};
std::vector<OrderBlock> detect_obs(std::span<const double> highs, std::span<const double> lows,
                                   std::span<const double> closes, std::span<const double> opens,
                                   double threshold = kDefaultDisplacement);

}  // namespace orvex::strategy
