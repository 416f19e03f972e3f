#pragma once
// The account group (mounted first among the groups so far): balance, PnL,
// the equity curve, open positions, events, closed trades and decisions.
//
// Plain handlers on the worker threads: every read of the store (and of
// the live feed it is marked against) is handed to the event loop through
// store.on_loop, and the blocking reads (the exchange balance, the closed
// trades in the database) stay on the worker.
#include <functional>

#include "http/router.hpp"

namespace orvex::execution {
struct BalanceEntry;
}

namespace orvex::app::api {

struct AccountRoutesDeps {
  // The exchange balance that live mode shows as equity
  // (execution::fetch_hl_balance). Blocks; called on a worker thread.
  std::function<execution::BalanceEntry()> balance;
};

http::Router account_routes(AccountRoutesDeps deps);

}  // namespace orvex::app::api
