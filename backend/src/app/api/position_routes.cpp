#include "app/api/position_routes.hpp"

#include <memory>
#include <optional>

#include "app/context.hpp"
#include "engine/position_closer.hpp"
#include "market/feed.hpp"
#include "trading/store.hpp"

namespace orvex::app::api {

namespace asio = boost::asio;

namespace {

constexpr const char* kNotOpen = "持仓不存在或已平仓";

// Cooperative: the closer and the store belong to the loop. In live mode the
// reduce-only order goes out first and the books change only on its fill;
// a failed order leaves the position open and says why.
asio::awaitable<http::Response> close_position(std::shared_ptr<PositionRoutesDeps> deps, http::Request req) {
  require_context();
  const std::string id = req.param("position_id");
  Context& ctx = context();
  const trading::Position* open = ctx.store->find_position(id);
  if (open == nullptr) throw http::HttpError(404, kNotOpen);
  const std::string symbol = open->symbol;
  const std::optional<double> mid = ctx.feed->get_mid(symbol);
  const bool has_mid = mid.has_value() && *mid != 0;
  // Simulated closes fall back to the entry; a real order needs a real mark
  // for its price bound.
  if (!has_mid && deps->mode() == "live") throw http::HttpError(502, "平仓失败：无标记价");
  const double mark = has_mid ? *mid : open->entry;

  engine::CloseResult r = co_await deps->closer->close_manual(id, mark, "manual");
  switch (r.status) {
    case engine::CloseStatus::closed:
      if (deps->push) {
        deps->push("event", Json{{"level", "info"}, {"category", "trade"}, {"title", "手动平仓 " + symbol}});
        deps->push("position.close", Json{{"id", id}});
      }
      co_return http::Response::json(Json{{"ok", true}});
    case engine::CloseStatus::not_open:
      throw http::HttpError(404, kNotOpen);
    case engine::CloseStatus::in_flight:
      throw http::HttpError(409, "平仓进行中，请稍候");
    case engine::CloseStatus::deferred:
    case engine::CloseStatus::failed:
      break;
  }
  throw http::HttpError(502, "平仓失败：" + r.reason);
}

}  // namespace

http::Router position_routes(PositionRoutesDeps deps) {
  auto shared = std::make_shared<PositionRoutesDeps>(std::move(deps));
  http::Router r;
  r.add_loop("POST", "/positions/{position_id}/close",
             [shared](http::Request req) { return close_position(shared, std::move(req)); });
  return r;
}

}  // namespace orvex::app::api
