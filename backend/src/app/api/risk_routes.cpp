#include "app/api/risk_routes.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "http/validation.hpp"
#include "risk/risk_limits.hpp"
#include "risk/risk_service.hpp"
#include "trading/store.hpp"

namespace orvex::app::api {

namespace asio = boost::asio;

namespace {

// The risk routes read the store without the start-up guard: before it
// exists they fail as a server error.
std::shared_ptr<trading::Store> store_or_fail() {
  std::shared_ptr<trading::Store> store = context().store;
  if (!store) throw std::runtime_error("trading store not created yet");
  return store;
}

Json config_answer(const risk::RiskLimits& limits) {
  Json out;
  out["config"] = limits;
  return out;
}

http::Response status(risk::RiskService& risk, const http::Request&) {
  const std::shared_ptr<trading::Store> store = store_or_fail();
  return http::Response::json(Json(risk.build_status(*store)));
}

http::Response get_config(risk::RiskService& risk, const http::Request&) {
  return http::Response::json(config_answer(risk.get_config()));
}

// Only the fields given (and not null) change; an empty object still stores
// the configuration as it is.
http::Response patch_config(risk::RiskService& risk, const http::Request& req) {
  http::BodyReader body(req);
  body.require_object();
  Json partial = Json::object();
  if (auto v = body.optional_number("max_symbol_exposure_usd")) partial["max_symbol_exposure_usd"] = *v;
  if (auto v = body.optional_int("max_leverage")) partial["max_leverage"] = *v;
  if (auto v = body.optional_number("max_daily_drawdown_pct")) partial["max_daily_drawdown_pct"] = *v;
  if (auto v = body.optional_int("max_positions")) partial["max_positions"] = *v;
  body.finish();
  try {
    return http::Response::json(config_answer(risk.set_limits(partial)));
  } catch (const risk::RiskLimitsError& e) {
    // A value the gate refuses (zero, negative, out of range) is a bad body:
    // nothing was changed or stored.
    std::vector<http::FieldError> errors;
    for (const risk::FieldError& f : e.errors()) errors.push_back({{"body", f.field}, f.message});
    throw http::ValidationError(std::move(errors));
  }
}

// Exactly "activate" trips the switch and "deactivate" (also when the field
// is left out) re-arms it; anything else is refused, so a mistyped trip can
// never re-arm a tripped switch.
asio::awaitable<http::Response> kill_switch(risk::RiskService* risk, http::Request req) {
  http::BodyReader body(req);
  body.require_object();
  const std::string action = body.choice_or("action", {"activate", "deactivate"}, "deactivate");
  body.finish();
  // Only a missing field means the default; an explicit null is not an action.
  if (auto it = body.raw().find("action"); it != body.raw().end() && it->is_null()) {
    throw http::ValidationError({{{"body", "action"}, "应为以下之一: activate, deactivate"}});
  }
  std::shared_ptr<trading::Store> store = store_or_fail();
  const std::string gate_action = action == "activate" ? "trip" : "reset";
  asio::awaitable<std::string> change = risk->apply_kill_switch(std::move(store), gate_action);
  const std::string state = co_await std::move(change);
  Json out;
  out["kill_switch"] = state;
  co_return http::Response::json(out);
}

}  // namespace

http::Router risk_routes(risk::RiskService& risk) {
  http::Router r;
  risk::RiskService* svc = &risk;
  r.add("GET", "/risk", [svc](const http::Request& req) { return status(*svc, req); });
  r.add("GET", "/risk/config", [svc](const http::Request& req) { return get_config(*svc, req); });
  r.add("PATCH", "/risk/config", [svc](const http::Request& req) { return patch_config(*svc, req); });
  r.add_loop("POST", "/risk/kill_switch", [svc](http::Request req) { return kill_switch(svc, std::move(req)); });
  return r;
}

}  // namespace orvex::app::api
