/*
 * Ranks the status strings along the life cycle, treats as active the known ranks below 4, and
 * writes an IctStructure as its JSON record. Empty optionals become JSON null, and the detail
 * fields are nested under one object.
 */
#include "scanner/ict_structure.hpp"

namespace orvex::scanner {

namespace {

// Maps an empty optional to JSON null and a set one to its value, so absent prices and times still
// appear as keys.
template <typename T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

// Matches by string content, so any view equal to a status constant counts; an unknown or
// misspelled status gets -1.
int status_rank(std::string_view status) {
  if (status == kStatusDetected) return 0;
  if (status == kStatusWaitingFill) return 1;
  if (status == kStatusMssConfirmed) return 2;
  if (status == kStatusFilled) return 3;
  if (status == kStatusInvalidated || status == kStatusExpired) return 4;
  return -1;
}

// Unknown strings (-1) and the final statuses (4) both fall outside 0..3, so neither counts as
// active.
bool is_active_status(std::string_view status) {
  const int rank = status_rank(status);
  return rank >= 0 && rank < 4;
}

// Every key is written on every call, optional ones as null, so each record carries the same set
// of keys.
Json IctStructure::to_json() const {
  Json j;
  j["id"] = id;
  j["symbol"] = symbol;
  j["timeframe"] = timeframe;
  j["struct_type"] = struct_type;
  j["direction"] = direction;
  j["status"] = status;
  j["sweep_price"] = or_null(sweep_price);
  j["sweep_time"] = or_null(sweep_time);
  j["fvg_low"] = fvg_low;
  j["fvg_high"] = fvg_high;
  j["fvg_time"] = or_null(fvg_time);
  j["mss_price"] = or_null(mss_price);
  j["mss_time"] = or_null(mss_time);
  j["invalid_level"] = or_null(invalid_level);
  j["score"] = score;
  j["reasons"] = reasons;
  j["current_price"] = current_price;
  j["created_at"] = created_at;
  j["updated_at"] = updated_at;
  j["detail"] = Json{{"gap", detail.gap},
                     {"atr", detail.atr},
                     {"displacement_range", detail.displacement_range},
                     {"bars_since", detail.bars_since}};
  return j;
}

}  // namespace orvex::scanner
