#include "app/api/artifact_routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "ai/artifacts.hpp"
#include "http/validation.hpp"

namespace orvex::app::api {

namespace {

using Store = std::shared_ptr<const ai::ArtifactStore>;

constexpr const char* kNotFound = "artifact 不存在";

http::Response list(const Store& store) {
  Json out = Json::array();
  for (Json& meta : store->list_artifacts()) out.push_back(std::move(meta));
  return http::Response::json(out);
}

http::Response one(const Store& store, const http::Request& req) {
  std::optional<Json> env = store->get_artifact(req.param("artifact_id"));
  if (!env) throw http::HttpError(404, kNotFound);
  return http::Response::json(*env);
}

http::Response remove(const Store& store, const http::Request& req) {
  if (!store->delete_artifact(req.param("artifact_id"))) throw http::HttpError(404, kNotFound);
  return http::Response::json(Json{{"ok", true}});
}

// Body ArtifactGenerateRequest: symbol ("BTC"), limit (150), ict (false),
// title (null).
http::Response generate(const Store& store, const http::Request& req) {
  http::BodyReader body(req);
  body.require_object();
  ai::CandlestickRequest r;
  r.symbol = body.string_or("symbol", "BTC");
  r.limit = body.int_or("limit", 150);
  r.ict = body.bool_or("ict", false);
  r.title = body.optional_string("title");
  body.finish();
  try {
    return http::Response::json(store->generate_candlestick(r));
  } catch (const ai::ArtifactInputError& e) {
    throw http::HttpError(400, e.what());
  }
}

}  // namespace

http::Router artifact_routes(Store store) {
  http::Router r;
  r.add("GET", "/artifacts", [store](const http::Request&) { return list(store); });
  r.add("POST", "/artifacts/generate", [store](const http::Request& req) { return generate(store, req); });
  r.add("GET", "/artifacts/{artifact_id}", [store](const http::Request& req) { return one(store, req); });
  r.add("DELETE", "/artifacts/{artifact_id}", [store](const http::Request& req) { return remove(store, req); });
  return r;
}

}  // namespace orvex::app::api
