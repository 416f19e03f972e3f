#pragma once
// What asking to close a position gives back. Every close of an open
// position (manual, stop, target, time limit) goes through one closer: in
// live mode the reduce-only order at the exchange comes first and the books
// change only when it fills; in dryrun the books close at the mark.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "trading/records.hpp"

namespace orvex::engine {

enum class CloseStatus {
  closed,     // booked: `position` is the closed record
  not_open,   // no open position has this id (closed meanwhile elsewhere)
  in_flight,  // a close of this position is already under way
  deferred,   // an earlier attempt failed and its back-off has not run out
  failed,     // the order failed (or filled only in part): still open
};
std::string_view to_text(CloseStatus status);

struct CloseResult {
  CloseStatus status = CloseStatus::failed;
  std::optional<trading::Position> position;  // set when closed
  std::string reason;                         // why, when not closed
};

// Closes one position at about `mark` with the books' `reason` (for example
// "stop_loss" or "止损 65000（标记 65000）"). Runs on the event loop; may
// suspend while the exchange answers.
using CloseFn = std::function<boost::asio::awaitable<CloseResult>(std::string position_id, double mark,
                                                                  std::string reason)>;

}  // namespace orvex::engine
