/*
 * Turns a CloseStatus into its lowercase enumerator name; a value outside the five enumerators
 * falls through the switch and reads as "failed".
 */
#include "engine/close_result.hpp"

namespace orvex::engine {

std::string_view to_text(CloseStatus status) {
  switch (status) {
    case CloseStatus::closed:
      return "closed";
    case CloseStatus::not_open:
      return "not_open";
    case CloseStatus::in_flight:
      return "in_flight";
    case CloseStatus::deferred:
      return "deferred";
    case CloseStatus::failed:
      return "failed";
  }
  return "failed";
}

}  // namespace orvex::engine
