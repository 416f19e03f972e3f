#pragma once
// The account group (mounted first among the groups so far): balance, PnL,
// the equity curve, open positions, events, closed trades, decisions and
// the global auto-approval switch.
//
// Plain handlers on the worker threads: every read of the store (and of
// the live feed it is marked against) is handed to the event loop through
// store.on_loop, and the blocking reads (the exchange balance, the closed
// trades in the database) stay on the worker.
#include <functional>

#include "core/json.hpp"
#include "http/router.hpp"

namespace orvex::execution {
struct BalanceEntry;
}

namespace orvex::app::api {

struct AccountRoutesDeps {
  // The exchange balance that live mode shows as equity
  // (execution::fetch_hl_balance). Blocks; called on a worker thread.
  std::function<execution::BalanceEntry()> balance;
  // The global auto-approval configuration: read, and apply an update
  // object (any thread). The two routes are left out without them.
  std::function<Json()> auto_approve_get;
  std::function<Json(const Json& update)> auto_approve_set;
};

http::Router account_routes(AccountRoutesDeps deps);

}  // namespace orvex::app::api
