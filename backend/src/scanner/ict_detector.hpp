#pragma once
// The ICT detector: fair value gaps, liquidity sweeps, market-structure
// shifts and sweep→FVG setups on one coin and timeframe, built on the
// structure library (strategy/structure.hpp), each graded 0-100 and given a
// status (see ict_structure.hpp) as of the last bar it is shown.
//
// What is found:
//   fvg        a three-bar gap of at least kMinGapAtr ATRs; zone = the gap;
//              dies on a close beyond its far edge.
//   sweep      an intermediate-term swing traded through and held again
//              within 3 bars (find_sweeps); zone = the wick beyond the swept
//              level; dies on a close beyond the wick. A sweep is a
//              reversal only once structure shifts its way: without a shift
//              within kSweepConfirmBars bars it expires.
//   mss        a close through the latest intermediate-term swing
//              (find_mss); zone = from the broken level to the breaking
//              close; dies on a close beyond the origin of the breaking leg
//              (the extreme between the broken swing and the break).
//   sweep_fvg  a sweep followed within kComboBars bars by a gap in the same
//              direction: the classic reversal entry (stop beyond the sweep
//              wick, entry on the retrace into the gap); dies on a close
//              beyond the sweep wick.
//
// Strength, 0-100: a weighted mean of the parts that can be judged, each
// 0..1, so a part without data (volume, which the live feed does not keep)
// neither helps nor hurts:
//   size          (35) the zone or the break against ATR
//   displacement  (25) the range of the bar that made the structure against ATR
//   volume        (15) that bar's volume against the mean of the 20 before it
//   confluence    (25) what else agrees: a sweep before a gap, a shift after
//                      it, a long-term swing taken
// Parts are capped at 1 where a larger value tells a trader nothing more.
//
// Ages (bars of the structure's own timeframe): a zone stays worth watching
// for kExpiryBars5m / 15m / 1h bars from its anchor (4 hours on 5m, 12
// hours on 15m, 3 days on 1h: roughly the session, the day and the week's
// swing of each chart). Structures are reported while their anchor is
// within twice that age of the last bar, so a stored structure that has
// aged or died is seen once more and its stored status moves on.
//
// Pure computation: no clock, no I/O. Structure ids depend only on the coin,
// timeframe, type, direction and anchor bar time, so the same structure seen
// by a later scan gets the same id.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "market/bar_series.hpp"
#include "scanner/ict_structure.hpp"

namespace orvex::scanner {

// A gap narrower than this many ATRs is noise on every timeframe scanned.
inline constexpr double kMinGapAtr = 0.1;
// A sweep must produce a shift of structure within this many bars to count
// as a reversal (an hour on 5m).
inline constexpr std::int64_t kSweepConfirmBars = 12;
// A gap this many bars or fewer after a sweep belongs to the sweep's move.
inline constexpr std::int64_t kComboBars = 10;
// How far back a sweep or shift counts as confluence of another structure.
inline constexpr std::int64_t kConfluenceBars = 10;
// ATR period for every size measure (the library's default).
inline constexpr int kDetectorAtrPeriod = 14;
// Volume is compared with the mean of this many earlier bars.
inline constexpr std::size_t kVolumeLookback = 20;
inline constexpr std::int64_t kExpiryBars5m = 48;
inline constexpr std::int64_t kExpiryBars15m = 48;
inline constexpr std::int64_t kExpiryBars1h = 72;
// Weights of the strength parts.
inline constexpr double kWeightSize = 35.0;
inline constexpr double kWeightDisplacement = 25.0;
inline constexpr double kWeightVolume = 15.0;
inline constexpr double kWeightConfluence = 25.0;

// Bar length of "5m", "15m" or "1h" in ms; 300,000 for anything else.
std::int64_t timeframe_ms(std::string_view timeframe);
// The age limit above; kExpiryBars5m for an unknown timeframe.
std::int64_t expiry_bars(std::string_view timeframe);

struct ScanInput {
  std::string coin;       // "BTC"
  std::string timeframe;  // "5m", "15m" or "1h"
  std::span<const double> highs;
  std::span<const double> lows;
  std::span<const double> closes;
  std::span<const std::int64_t> times;  // bar open times, epoch ms, ascending
  // Same length as the bars when known; empty otherwise.
  std::span<const double> volumes{};
  std::optional<double> current_price;  // the mark; the last close when absent
  double min_score = 30.0;              // structures below it are not reported
};

// Every structure of the input at or above min_score, in order of their
// anchor bars (ties: fvg, sweep, mss, sweep_fvg). created_at and
// updated_at are the close time of the last bar (the caller stamps its own
// clock). Arrays are read up to the shortest; fewer than
// kDetectorAtrPeriod + 3 bars give nothing.
std::vector<IctStructure> scan_symbol(const ScanInput& input);

// The same with the arguments of the scanner service.
std::vector<IctStructure> scan_symbol(const std::string& coin, const std::string& timeframe,
                                      std::span<const double> highs, std::span<const double> lows,
                                      std::span<const double> closes, std::span<const std::int64_t> times,
                                      std::optional<double> current_price, double min_score);

// 5-minute bars into "15m" or "1h" bars: buckets of the open time rounded
// down to the timeframe; high the highest, low the lowest, close the last
// bar's close, time the bucket start. A last bucket with fewer than its
// whole count of 5-minute bars (3 or 12) is still forming and is dropped;
// earlier thin buckets (gaps in the data) are kept. Throws
// std::invalid_argument for another timeframe.
market::BarSeries aggregate_5m_to_tf(const market::BarSeries& bars, std::string_view timeframe);

}  // namespace orvex::scanner
