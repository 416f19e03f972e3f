#pragma once
// One ICT structure as the radar reports, stores and answers it, and the
// life cycle a trader reads from its status.
//
// Status values and what they mean:
//   "detected"      formed on the last bar scanned; price has not moved on yet
//   "waiting_fill"  a gap whose price has moved away and not yet come back
//   "mss_confirmed" a shift of structure closed in the structure's direction
//                   (an MSS itself, a sweep that a shift followed, or a
//                   sweep→FVG whose shift came before the retrace)
//   "filled"        price has traded back into the gap: the entry zone is live
//   "invalidated"   a close beyond `invalid_level`: the idea is dead
//   "expired"       too old to act on (see ict_detector.hpp for the ages)
// The first four are active; the last two are final, and a final status
// never turns active again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace orvex::scanner {

inline constexpr const char* kStatusDetected = "detected";
inline constexpr const char* kStatusWaitingFill = "waiting_fill";
inline constexpr const char* kStatusFilled = "filled";
inline constexpr const char* kStatusMssConfirmed = "mss_confirmed";
inline constexpr const char* kStatusInvalidated = "invalidated";
inline constexpr const char* kStatusExpired = "expired";

// True for the four statuses that still call for attention.
bool is_active_status(std::string_view status);
// Order along the life cycle: detected 0, waiting_fill 1, mss_confirmed 2,
// filled 3, invalidated and expired 4; -1 for anything else.
int status_rank(std::string_view status);

struct IctStructureDetail {
  double gap = 0.0;                 // zone height (price units)
  double atr = 0.0;                 // ATR at the structure's anchor bar
  double displacement_range = 0.0;  // high - low of the displacement bar
  std::int64_t bars_since = 0;      // bars from the anchor to the last bar scanned
};

struct IctStructure {
  std::string id;
  std::string symbol;
  std::string timeframe;
  std::string struct_type;  // "fvg", "sweep", "mss", "sweep_fvg"
  std::string direction;    // "bullish", "bearish"
  std::string status;
  std::optional<double> sweep_price;
  std::optional<std::int64_t> sweep_time;
  double fvg_low = 0.0;
  double fvg_high = 0.0;
  std::optional<std::int64_t> fvg_time;
  std::optional<double> mss_price;
  std::optional<std::int64_t> mss_time;
  std::optional<double> invalid_level;
  double score = 0.0;
  std::vector<std::string> reasons;
  double current_price = 0.0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  IctStructureDetail detail;
  // Not part of the answer: the bar time after which the structure is too old
  // to act on, kept with the stored row so a structure that no later scan
  // sees still ages out.
  std::int64_t expires_at = 0;

  // The contract record (fields in contract order, optional ones null).
  Json to_json() const;
};

}  // namespace orvex::scanner
