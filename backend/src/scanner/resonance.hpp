#pragma once
// The resonance detector: where an ICT structure and the options market
// point at the same price or the same way, the idea is worth more than
// either alone.
//
// For each active structure of BTC or ETH (the options currencies) scoring
// at least `min_score`, the signals looked for:
//   key_strike     (weight 0.5) a strike the options market defends — the
//                  gamma wall or an open-interest concentration alerted in
//                  the last kResonanceAlertAgeMs — lies in the structure's
//                  zone, widened by kZonePadding either way: dealers hedging
//                  around it and the zone's order flow meet at one level
//   flow_in_zone   (weight 0.3) an IV or volume spike alert of the same
//                  window whose strike lies in the widened zone: someone is
//                  paying for exactly that level
//   sentiment      (weight 0.2) the currency's positioning agrees with the
//                  structure's direction: bullish with a put/call open-
//                  interest ratio at or below kBullishPcr and calls priced
//                  at least as rich as puts (skew ratio at or below 1),
//                  bearish with a ratio at or above kBearishPcr or a put
//                  skew at or above kBearishSkew
// A structure with at least one signal resonates; its resonance score is
// half its own score plus 50 times the summed weights (capped at 1).
//
// Result: {"min_score", "generated_at", "count", "items": [{"symbol",
// "direction", "resonance_score", "signals": [{"kind", "text", "strike",
// "alert_id"}], "structure": IctStructure}], "options": {"BTC": {...},
// "ETH": {...}}} with items strongest first and "options" holding each
// currency's put_call_ratio, skew_ratio, iv_mean and scanned_at (null when
// never scanned).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace orvex::scanner {

inline constexpr double kZonePadding = 0.002;  // 0.2 %: a strike just outside a zone still anchors it
inline constexpr std::int64_t kResonanceAlertAgeMs = 24LL * 3'600'000;  // a day-old alert still describes positioning
inline constexpr double kBullishPcr = 0.7;   // calls clearly outnumber puts
inline constexpr double kBearishPcr = 1.0;   // more puts than calls outstanding
inline constexpr double kBearishSkew = 1.1;  // puts a tenth richer than calls

// The pure rule: `structures` (contract records), the stored options status
// per currency, and recent alerts (contract records).
Json find_resonance(const std::vector<Json>& structures, const std::map<std::string, std::optional<Json>>& status,
                    const std::vector<Json>& alerts, double min_score, std::int64_t now);

// find_resonance on what the scanner repository holds. Blocking (SQLite).
Json detect_resonance(double min_score, std::int64_t now);
Json detect_resonance(double min_score);

}  // namespace orvex::scanner
