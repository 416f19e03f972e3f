#include "app/api/signal_routes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "http/validation.hpp"
#include "persistence/signal_repo.hpp"
#include "persistence/strategy_repo.hpp"

namespace orvex::app::api {

namespace {

constexpr std::int64_t kDayS = 86'400;

Json list_json(std::vector<Json> rows) {
  Json out = Json::array();
  for (Json& r : rows) out.push_back(std::move(r));
  return out;
}

// An empty strategy_id selects nothing in particular: every row.
std::optional<std::string> strategy_filter(const http::QueryReader& q) {
  std::optional<std::string> id = q.optional_string("strategy_id");
  if (id && id->empty()) return std::nullopt;
  return id;
}

bool non_empty(const Json& v) {
  return (v.is_string() && !v.get_ref<const std::string&>().empty()) || (v.is_array() && !v.empty());
}

// The markets a pipeline strategy trades: its stored `markets`, else
// `market`, as a list; ["BTC"] when it names none, is gone, or cannot be read.
Json markets_of(const std::string& strategy_id) {
  const Json fallback = Json::array({"BTC"});
  try {
    const std::optional<Json> s = persistence::get_strategy(strategy_id);
    if (!s) return fallback;
    auto params = s->find("params");
    if (params == s->end() || !params->is_object()) return fallback;
    for (const char* key : {"markets", "market"}) {
      auto it = params->find(key);
      if (it == params->end() || !non_empty(*it)) continue;
      return it->is_string() ? Json::array({*it}) : *it;
    }
  } catch (const std::exception&) {
    // A status row outlives its strategy's readable configuration.
  }
  return fallback;
}

http::Response signals(const http::Request& req) {
  http::QueryReader q(req);
  const std::optional<std::string> strategy_id = strategy_filter(q);
  const std::int64_t limit = q.int_or("limit", 50);
  q.finish();
  return http::Response::json(list_json(persistence::list_signals(strategy_id, limit)));
}

http::Response signals_today(const http::Request&) {
  // 00:00 UTC of the current day, epoch ms.
  const std::int64_t today_start = now_ms() / 1000 / kDayS * kDayS * 1000;
  Json out;
  out["count"] = persistence::count_signals_since(today_start);
  return http::Response::json(out);
}

http::Response pipeline_status(const http::Request& req) {
  http::QueryReader q(req);
  const std::optional<std::string> strategy_id = strategy_filter(q);
  q.finish();
  std::vector<Json> rows = persistence::list_pipeline_status(strategy_id);
  for (Json& row : rows) {
    auto id = row.find("strategy_id");
    row["markets"] = id != row.end() && id->is_string() ? markets_of(id->get<std::string>()) : Json::array({"BTC"});
  }
  return http::Response::json(list_json(std::move(rows)));
}

http::Response pipeline_history(const http::Request& req) {
  http::QueryReader q(req);
  const std::int64_t limit = q.int_or("limit", 20);
  q.finish();
  return http::Response::json(list_json(persistence::pipeline_status_history(req.param("strategy_id"), limit)));
}

}  // namespace

http::Router signal_routes() {
  http::Router r;
  r.add("GET", "/signals", signals);
  r.add("GET", "/signals/today", signals_today);
  r.add("GET", "/pipeline/status", pipeline_status);
  r.add("GET", "/pipeline/status/{strategy_id}/history", pipeline_history);
  return r;
}

}  // namespace orvex::app::api
