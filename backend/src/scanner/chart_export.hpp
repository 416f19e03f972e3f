#pragma once
// The chart of one stored ICT structure: candles of its timeframe and what a
// trader draws on them.
//
//   overlays  the zone as a rectangle from its anchor bar on (green for
//             bullish, red for bearish, grey once invalidated or expired),
//             labelled with the structure type and, when final, its status
//   markers   the sweep (at the swept level) and the shift (at the breaking
//             close), where the structure has them and the candles reach
//   lines     the invalidation level (dashed), the zone's midpoint for gaps
//             (dotted: the usual entry on a retrace) and the price when the
//             structure was last scanned (dotted)
//
// The candles shown start kChartBarsBefore bars before the zone's anchor (or
// at the first candle), so the move into the structure is visible, and run
// to the newest candle.
//
// Candle opens: the candle files keep true 5-minute opens; a bar the files do
// not hold opens at the previous bar's close (the market trades around the
// clock, so that is where it opened to within a tick), and only the very
// first bar without either falls back to its high.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "market/bar_series.hpp"

namespace orvex::scanner {

inline constexpr std::size_t kChartBarsBefore = 200;

struct ChartCandle {
  std::int64_t t = 0;
  double o = 0.0, h = 0.0, l = 0.0, c = 0.0;
};

// Candles of `timeframe` ("5m", "15m" or "1h") from 5-minute bars and the
// true opens known for some of them (`opens[i]` for bar i; shorter or empty
// when unknown). A coarser candle opens at its first 5-minute bar's open;
// its last bucket is dropped while still incomplete, as aggregate_5m_to_tf
// does. Any other timeframe is drawn on 5-minute candles.
std::vector<ChartCandle> chart_candles(const market::BarSeries& bars5m, const std::vector<std::optional<double>>& opens,
                                       std::string_view timeframe);

// IctChartData for a stored structure (contract record) and its candles.
Json build_chart_data(const Json& structure, const std::vector<ChartCandle>& candles);

}  // namespace orvex::scanner
