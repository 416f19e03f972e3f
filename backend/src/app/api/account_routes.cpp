#include "app/api/account_routes.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/context.hpp"
#include "app/feed_market_view.hpp"
#include "config/settings.hpp"
#include "execution/local_signer.hpp"
#include "http/validation.hpp"
#include "market/feed.hpp"
#include "persistence/state_repo.hpp"
#include "trading/portfolio.hpp"
#include "trading/store.hpp"

namespace orvex::app::api {

namespace {

using Balance = std::function<execution::BalanceEntry()>;

// Execution sends real orders in every mode but "dryrun"; the account shows
// the exchange's balance whenever that is so.
bool live_mode() { return config::settings().MODE.get() != "dryrun"; }

// Runs fn(store, market) on the event loop and returns its result by value.
template <typename F>
auto on_loop(F fn) {
  require_context();
  const Context& ctx = context();
  std::shared_ptr<market::HyperliquidFeed> feed = ctx.feed;
  return ctx.store->on_loop([feed, f = std::move(fn)](trading::Store& store) mutable {
    const FeedMarketView market(*feed);
    return f(store, static_cast<const trading::MarketView&>(market));
  });
}

std::int64_t limit_of(const http::Request& req) {
  http::QueryReader q(req);
  const std::int64_t limit = q.int_or("limit", 50);
  q.finish();
  return limit;
}

trading::Pnl current_pnl() {
  return on_loop([](trading::Store& store, const trading::MarketView& market) {
    return trading::portfolio::pnl(store, market);
  });
}

http::Response balance(const Balance& fetch_balance) {
  require_context();
  Json j = Json::object();
  if (live_mode()) {
    const execution::BalanceEntry b = fetch_balance();
    j["equity_usd"] = b.usd;
    j["error"] = b.error;
  } else {
    j["equity_usd"] = current_pnl().equity_usd;
    j["error"] = "";
  }
  return http::Response::json(j);
}

http::Response pnl(const Balance& fetch_balance) {
  require_context();
  trading::Pnl p = current_pnl();
  // The books' figures stand; only the equity is the exchange's, when it
  // could be read.
  if (live_mode()) {
    const execution::BalanceEntry b = fetch_balance();
    if (b.error.empty()) p.equity_usd = b.usd;
  }
  return http::Response::json(Json(p));
}

http::Response equity_curve() {
  std::vector<persistence::EquityPoint> curve =
      on_loop([](trading::Store& store, const trading::MarketView&) { return trading::portfolio::equity_curve(store); });
  return http::Response::json(Json(curve));
}

http::Response positions() {
  std::vector<trading::PositionView> views = on_loop([](trading::Store& store, const trading::MarketView& market) {
    return trading::portfolio::list_positions(store, market);
  });
  return http::Response::json(Json(views));
}

http::Response events(const http::Request& req) {
  const std::int64_t limit = limit_of(req);
  return http::Response::json(on_loop([limit](trading::Store& store, const trading::MarketView&) {
    return trading::portfolio::events(store, limit);
  }));
}

http::Response decisions(const http::Request& req) {
  const std::int64_t limit = limit_of(req);
  return http::Response::json(on_loop([limit](trading::Store& store, const trading::MarketView&) {
    return trading::portfolio::decisions(store, limit);
  }));
}

http::Response closed_trades(const http::Request& req) {
  const std::int64_t limit = limit_of(req);
  require_context();
  // A negative limit gives none, as for events and decisions (the database
  // would read it as "no limit").
  Json out = Json::array();
  if (limit > 0) {
    for (Json& trade : persistence::list_closed_trades(limit)) out.push_back(std::move(trade));
  }
  return http::Response::json(out);
}

}  // namespace

http::Router account_routes(AccountRoutesDeps deps) {
  Balance fetch_balance = deps.balance ? std::move(deps.balance) : Balance(&execution::fetch_hl_balance);
  http::Router r;
  r.add("GET", "/balance", [fetch_balance](const http::Request&) { return balance(fetch_balance); });
  r.add("GET", "/pnl", [fetch_balance](const http::Request&) { return pnl(fetch_balance); });
  r.add("GET", "/pnl/equity_curve", [](const http::Request&) { return equity_curve(); });
  r.add("GET", "/positions", [](const http::Request&) { return positions(); });
  r.add("GET", "/events", events);
  r.add("GET", "/closed-trades", closed_trades);
  r.add("GET", "/decisions", decisions);
  if (deps.auto_approve_get && deps.auto_approve_set) {
    auto get = deps.auto_approve_get;
    auto set = deps.auto_approve_set;
    r.add("GET", "/auto_approve", [get](const http::Request&) { return http::Response::json(get()); });
    // Any object: the auto-approval service applies the keys it knows, by
    // its own rules, and ignores the rest.
    r.add("POST", "/auto_approve", [set](const http::Request& req) {
      http::BodyReader body(req);
      body.require_object();
      body.finish();
      const Json update = body.raw();
      return http::Response::json(set(update));
    });
  }
  return r;
}

}  // namespace orvex::app::api
