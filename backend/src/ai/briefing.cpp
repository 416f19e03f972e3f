#include "ai/briefing.hpp"

#include <chrono>
#include <cmath>
#include <utility>

#include "ai/chat_service.hpp"
#include "ai/format.hpp"
#include "ai/model_json.hpp"
#include "ai/prompts.hpp"
#include "async/loop.hpp"
#include "core/pyfmt.hpp"
#include "persistence/state_repo.hpp"

namespace orvex::ai {

namespace asio = boost::asio;

namespace {
constexpr double kFundingWatch = 0.0003;  // a fraction per hour

std::optional<double> number_at(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}
}  // namespace

Json factual_briefing(const Json& overview_rows, std::int64_t now_ms) {
  Json key_points = Json::array();
  Json market_view = Json::array();
  Json watch = Json::array();
  if (overview_rows.is_array()) {
    for (const Json& row : overview_rows) {
      if (!row.is_object()) continue;
      const std::string symbol = raw(row.contains("symbol") ? row.at("symbol") : Json(nullptr));
      if (const std::optional<double> change = number_at(row, "change_24h_pct")) {
        const std::string stance = *change > 0.5 ? "bull" : (*change < -0.5 ? "bear" : "neutral");
        const std::string signed_change = pyfmt::signed_fixed(*change, 2);
        market_view.push_back(Json{{"symbol", symbol}, {"stance", stance}, {"note", "24h " + signed_change + "%"}});
        const Json mid = row.contains("mid") ? row.at("mid") : Json(nullptr);
        key_points.push_back(Json{{"level", *change > 0 ? "bull" : "bear"},
                                  {"text", symbol + " 24h " + signed_change + "%,标记价 " + raw(mid)}});
      }
      if (const std::optional<double> funding = number_at(row, "funding");
          funding && std::fabs(*funding) > kFundingWatch) {
        watch.push_back(symbol + " 资金费 " + pyfmt::signed_fixed(*funding * 100.0, 3) + "% 偏离常态");
      }
    }
  }
  Json out;
  out["headline"] = "盘面事实简报（Orvex Agent 未接入：本地 Gateway 无响应或需配置密钥）";
  out["key_points"] = std::move(key_points);
  out["market_view"] = std::move(market_view);
  out["watch"] = std::move(watch);
  out["macro"] = Json::array();
  out["source"] = "factual";
  out["generated_at"] = now_ms;
  return out;
}

std::optional<Json> get_cached() {
  Json cached = persistence::get_meta(kBriefingCacheKey, nullptr);
  if (!cached.is_object()) return std::nullopt;
  return cached;
}

BriefingService::BriefingService(BriefingDeps deps) : deps_(std::move(deps)) {}

std::int64_t BriefingService::now() const {
  if (deps_.now_ms) return deps_.now_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

asio::awaitable<Json> BriefingService::generate() {
  const std::string user = briefing_user_prompt(deps_.snapshot());
  std::optional<std::string> text = co_await deps_.chat->complete_via_gateway(briefing_system_prompt(), user);
  std::optional<Json> object;
  if (text) object = extract_json_object(*text);
  Json briefing;
  if (object && !object->empty()) {
    briefing = std::move(*object);
    briefing["source"] = "orvex-agent";
    briefing["generated_at"] = now();
  } else {
    briefing = factual_briefing(deps_.market_overview(), now());
  }
  auto store = [briefing] { persistence::set_meta(kBriefingCacheKey, briefing); };
  co_await async::run_blocking(deps_.blocking, std::move(store));
  co_return briefing;
}

asio::awaitable<Json> BriefingService::fast() {
  std::optional<Json> cached = co_await async::run_blocking(deps_.blocking, [] { return get_cached(); });
  if (cached) co_return std::move(*cached);
  Json briefing = factual_briefing(deps_.market_overview(), now());
  auto store = [briefing] { persistence::set_meta(kBriefingCacheKey, briefing); };
  co_await async::run_blocking(deps_.blocking, std::move(store));
  co_return briefing;
}

}  // namespace orvex::ai
