#include "app/context.hpp"

#include "config/settings.hpp"
#include "engine/health_monitor.hpp"
#include "http/message.hpp"
#include "market/feed.hpp"
#include "trading/store.hpp"

namespace orvex::app {

Json ServiceHealth::to_json() const {
  Json j;
  j["status"] = status;
  j["last_beat_ms"] = last_beat_ms;
  j["detail"] = detail ? Json(*detail) : Json(nullptr);
  return j;
}

ServiceHealth Context::signing_health() const {
  std::lock_guard lock(mu_);
  return signing_health_;
}

void Context::set_signing_health(ServiceHealth h) {
  std::lock_guard lock(mu_);
  signing_health_ = std::move(h);
}

Context& context() {
  static Context ctx;
  return ctx;
}

void require_context() {
  const Context& ctx = context();
  if (!ctx.store || !ctx.feed) throw http::HttpError(503, "系统初始化中");
}

ServiceHealth market_data_health(std::int64_t beat, bool connected) {
  // The health monitor's rule, so the status record and its alerts agree.
  const std::string status = engine::market_data_status(engine::MarketDataBeat{beat, connected});
  if (status == "ok") return {status, beat, std::nullopt};
  if (status == "degraded") return {status, beat, std::string("行情延迟")};
  return {status, beat, std::string("行情未连接")};
}

Json build_status(const std::string& mode) {
  const Context& ctx = context();
  std::int64_t now = now_ms();
  Json services;
  const market::HyperliquidFeed* feed = ctx.feed.get();
  services["market_data"] =
      market_data_health(feed ? feed->last_beat_ms() : kNeverBeatMs, feed && feed->is_connected()).to_json();
  services["core"] = ServiceHealth{"ok", 0, std::nullopt}.to_json();
  services["signing"] = ctx.signing_health().to_json();
  std::int64_t beat = ctx.orvex_last_beat.load();
  services["orvex"] = (beat != 0 ? ServiceHealth{"ok", now - beat, std::nullopt}
                                 : ServiceHealth{"degraded", kNeverBeatMs, std::string("尚未运行")})
                          .to_json();
  Json j;
  j["ts"] = now;
  j["mode"] = mode;
  j["pending_proposals"] = ctx.store ? ctx.store->pending_proposals().size() : 0;
  j["coinglass_available"] = !config::settings().COINGLASS_API_KEY.get().empty();
  j["services"] = std::move(services);
  return j;
}

}  // namespace orvex::app
