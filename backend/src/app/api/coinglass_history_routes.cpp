#include "app/api/coinglass_history_routes.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "derivatives/recorder.hpp"
#include "http/validation.hpp"

namespace orvex::app::api {

namespace {

constexpr std::int64_t kDefaultLimit = 500;

http::Response recorded(const CoinglassHistoryRoutesDeps& deps, const http::Request& req) {
  http::QueryReader q(req);
  const std::optional<std::string> symbol = q.optional_string("symbol");
  const std::int64_t limit = q.int_or("limit", kDefaultLimit);
  q.finish();
  if (limit < 0) throw http::ValidationError({{{"query", "limit"}, "limit 不能为负数"}});

  derivatives::HistoryTail tail =
      derivatives::history_tail(deps.directory(), symbol, static_cast<std::size_t>(limit));
  Json rows = Json::array();
  for (const derivatives::RecordedRow& row : tail.rows) rows.push_back(row.to_json());

  Json j = Json::object();
  j["coverage"] = tail.coverage.to_json();
  j["rows"] = std::move(rows);
  return http::Response::json(j);
}

}  // namespace

http::Router coinglass_history_routes(CoinglassHistoryRoutesDeps deps) {
  http::Router r;
  r.add("GET", "/coinglass/recorded",
        [deps = std::move(deps)](const http::Request& req) { return recorded(deps, req); });
  return r;
}

}  // namespace orvex::app::api
