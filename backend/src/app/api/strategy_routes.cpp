#include "app/api/strategy_routes.hpp"

#include "app/api/body_lists.hpp"
#include "catalog/strategy_catalog.hpp"
#include "http/validation.hpp"
#include "persistence/strategy_repo.hpp"
#include "strategy/factory.hpp"

namespace orvex::app::api {

namespace {

constexpr const char* kNotFound = "策略不存在";

Json list_json(const std::vector<Json>& items) {
  Json out = Json::array();
  for (const Json& i : items) out.push_back(i);
  return out;
}

// A duplicate name is the caller's mistake, not a server fault.
template <class F>
http::Response guarded_write(F&& write) {
  try {
    return write();
  } catch (const persistence::DuplicateName& e) {
    throw http::HttpError(409, "策略名称已存在: " + e.name());
  }
}

http::Response list(const http::Request& req) {
  http::QueryReader q(req);
  const std::optional<std::string> status = q.optional_string("status");
  q.finish();
  return http::Response::json(list_json(catalog::list_strategies(status)));
}

http::Response lab_list(const http::Request&) {
  return http::Response::json(list_json(catalog::list_lab_strategies()));
}

http::Response approve(const http::Request& req) {
  auto s = catalog::approve_strategy(req.param("strategy_id"));
  if (!s) throw http::HttpError(404, "策略不存在或非 lab 状态");
  return http::Response::json(*s);
}

http::Response archive(const http::Request& req) {
  auto s = catalog::archive_strategy(req.param("strategy_id"));
  if (!s) throw http::HttpError(404, "策略不存在或非 active/lab 状态");
  return http::Response::json(*s);
}

http::Response remove(const http::Request& req) {
  if (!catalog::delete_strategy(req.param("strategy_id"))) throw http::HttpError(404, kNotFound);
  return http::Response::json(Json{{"ok", true}});
}

http::Response performance(const http::Request&) {
  return http::Response::json(list_json(catalog::performance()));
}

http::Response get_one(const http::Request& req) {
  auto s = catalog::get_strategy(req.param("strategy_id"));
  if (!s) throw http::HttpError(404, kNotFound);
  return http::Response::json(*s);
}

http::Response create(const http::Request& req) {
  http::BodyReader body(req);
  body.require_object();
  catalog::StrategyCreate c;
  c.name = body.required_string("name");
  c.strategy_type = body.string_or("strategy_type", c.strategy_type);
  c.params = body.optional_object("params").value_or(Json::object());
  std::vector<http::FieldError> extra;
  c.steps = object_list(body, "steps", extra).value_or(Json::array());
  c.description = body.string_or("description", "");
  c.status = body.choice_or("status", {"lab", "active", "archived"}, "lab");
  finish_with(body, std::move(extra));
  return guarded_write([&] { return http::Response::json(catalog::create_strategy(c)); });
}

http::Response update(const http::Request& req) {
  http::BodyReader body(req);
  body.require_object();
  Json changes = Json::object();
  auto put = [&changes](const char* key, const auto& value) {
    if (value) changes[key] = *value;
  };
  put("name", body.optional_string("name"));
  put("strategy_type", body.optional_string("strategy_type"));
  put("status", body.optional_choice("status", {"lab", "active", "archived"}));
  put("enabled", body.optional_bool("enabled"));
  put("params", body.optional_object("params"));
  std::vector<http::FieldError> extra;
  put("steps", object_list(body, "steps", extra));
  put("auto_approve", body.optional_bool("auto_approve"));
  put("auto_confidence", body.optional_choice("auto_confidence", {"low", "medium", "high"}));
  put("auto_max_amount", body.optional_number("auto_max_amount"));
  put("description", body.optional_string("description"));
  finish_with(body, std::move(extra));
  if (changes.empty()) throw http::HttpError(400, "无有效更新字段");
  return guarded_write([&] {
    auto s = catalog::update_strategy(req.param("strategy_id"), changes);
    if (!s) throw http::HttpError(404, kNotFound);
    return http::Response::json(*s);
  });
}

http::Response config(const http::Request&) {
  return http::Response::json(catalog::default_config());
}

http::Response types(const http::Request&) {
  return http::Response::json(catalog::list_strategy_types());
}

http::Response pipeline_steps(const http::Request&) {
  return http::Response::json(strategy::list_pipeline_step_options());
}

http::Response blocks(const http::Request&) { return http::Response::json(catalog::list_blocks()); }

}  // namespace

http::Router strategy_routes() {
  http::Router r;
  // Blocking handlers (database), in this order: the fixed path
  // /strategies/performance comes before /strategies/{strategy_id}.
  r.add("GET", "/strategies", list);
  r.add("GET", "/strategies/lab/list", lab_list);
  r.add("POST", "/strategies/{strategy_id}/approve", approve);
  r.add("POST", "/strategies/{strategy_id}/archive", archive);
  r.add("DELETE", "/strategies/{strategy_id}", remove);
  r.add("GET", "/strategies/performance", performance);
  r.add("GET", "/strategies/{strategy_id}", get_one);
  r.add("POST", "/strategies", create);
  r.add("PATCH", "/strategies/{strategy_id}", update);
  r.add("GET", "/strategy/config", config);
  r.add("GET", "/strategy/types", types);
  r.add("GET", "/pipeline/steps", pipeline_steps);
  r.add("GET", "/blocks", blocks);
  return r;
}

}  // namespace orvex::app::api
