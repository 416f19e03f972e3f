/*
 * Runs the periodic health checks: run() loops a pass, then a timer sleep of poll_seconds(), until
 * stop() sets stopped_ and cancels the timer or the coroutine's cancellation is requested. Each
 * pass gets the signing health and hands it to set_signing_health. That health is a fixed "ok" for
 * dryrun or a local key, else a blocking HTTP probe on the blocking executor. The pass then grades
 * the market data beat and pushes the status. transition() compares each status with last_, the
 * previous status per key, and journals and alerts only on a move into or out of "down". A pass's
 * exceptions are caught and logged, so the loop keeps going.
 */
#include "engine/health_monitor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include "alerts/alert_notifier.hpp"
#include "async/loop.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
#include "execution/local_signer.hpp"
#include "market/feed.hpp"
#include "net/http_client.hpp"
#include "trading/store.hpp"

namespace orvex::engine {

namespace asio = boost::asio;

namespace {

constexpr const char* kDownDetail = "fail-closed：相关动作将被拒绝";
constexpr const char* kDownAlertDetail = "fail-closed：相关动作将被拒绝，请尽快检查。";
// A health answer is a few fields; anything larger is not one.
constexpr std::size_t kProbeMaxBody = 64 * 1024;
// Upper bound of the poll, one day in seconds: a larger HEALTH_POLL_S is clamped to it.
constexpr double kMaxPollS = 86400.0;

// A failed probe: "down" with kNeverBeatMs as its age, so it never looks recent, and the failure
// kind in the detail.
ServiceHealth probe_down(const std::string& kind) { return {"down", kNeverBeatMs, "不可达：" + kind}; }

// The mode as text: a string as is, a missing or null mode as "?", any other JSON value dumped, so
// {"mode": 2} gives "2".
std::string mode_text(const Json& body) {
  auto it = body.find("mode");
  if (it == body.end() || it->is_null()) return "?";
  if (it->is_string()) return it->get<std::string>();
  return dump_json(*it);
}

// Clamps HEALTH_POLL_S into [kMinPollS, kMaxPollS], and NaN gives the 10 s default; for example
// 0.1 becomes 0.5 and 100000 becomes 86400.
double poll_seconds() {
  const double poll = config::settings().HEALTH_POLL_S.get();
  if (std::isnan(poll)) return 10.0;
  if (poll < HealthMonitor::kMinPollS) return HealthMonitor::kMinPollS;
  return poll > kMaxPollS ? kMaxPollS : poll;
}

}  // namespace

ServiceHealth probe_signing_service(const std::string& base_url, std::chrono::milliseconds timeout) {
  std::string url = base_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Both timeouts and the body cap bound how long and how much a single probe can take on the
  // worker.
  net::HttpOptions options;
  options.timeout = timeout;
  options.connect_timeout = timeout;
  options.max_body_bytes = kProbeMaxBody;

  // The round trip runs on the steady clock from before the request until after the body is
  // checked, so wall clock jumps do not skew it.
  const auto start = std::chrono::steady_clock::now();
  net::HttpResponse response;
  try {
    response = net::http_get(url + "/health", {}, options);
  } catch (const net::HttpError& e) {
    // HttpError tells a timeout apart from other transport failures; any other exception is
    // reported as a connection failure.
    return probe_down(e.timed_out() ? "超时" : "连接失败");
  } catch (const std::exception&) {
    return probe_down("连接失败");
  }
  if (!response.ok()) return probe_down("HTTP " + std::to_string(response.status));
  // Parsed without exceptions: a malformed body yields a discarded value, which is checked next.
  const Json body = Json::parse(response.body, nullptr, false);
  if (body.is_discarded()) return probe_down("应答不是 JSON");
  if (!body.is_object()) return probe_down("应答不是 JSON 对象");
  const auto rtt = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return {"ok", rtt.count(), mode_text(body) + " 模式"};
}

std::string market_data_status(const MarketDataBeat& beat) {
  // A connected feed with a 20 s beat is "degraded"; so is a disconnected one with a 5 s beat,
  // because the 60 s rule ignores the connection.
  if (beat.connected && beat.beat_ms < 15000) return "ok";
  if (beat.beat_ms < 60000) return "degraded";
  return "down";
}

std::function<MarketDataBeat()> feed_market_data(const market::HyperliquidFeed* feed) {
  // The lambda holds the raw pointer, so the feed must outlive the returned function; a null feed
  // reads as never seen and not connected.
  return [feed] {
    if (feed == nullptr) return MarketDataBeat{};
    return MarketDataBeat{feed->last_beat_ms(), feed->is_connected()};
  };
}

// Every required dependency is checked up front, so a pass never calls an empty function or a null
// store; alerts and push may be absent.
HealthMonitor::HealthMonitor(asio::any_io_executor ex, HealthMonitorDeps deps)
    : deps_(std::move(deps)), timer_(std::move(ex)) {
  if (deps_.store == nullptr) throw std::invalid_argument("health monitor: no store");
  if (!deps_.set_signing_health) throw std::invalid_argument("health monitor: no signing health sink");
  if (!deps_.market_data) throw std::invalid_argument("health monitor: no market data source");
  if (!deps_.build_status) throw std::invalid_argument("health monitor: no status builder");
  if (!deps_.blocking) throw std::invalid_argument("health monitor: no executor for the probe");
}

void HealthMonitor::stop() {
  stopped_ = true;
  // Cancelling the timer wakes a sleeping run() at once; a pass in flight finishes, and run() then
  // sees stopped_.
  timer_.cancel();
}

asio::awaitable<void> HealthMonitor::run() {
  while (!stopped_) {
    co_await pass();
    // A cancellation that came while the probe or an alert was in flight.
    const asio::cancellation_type during_pass = (co_await asio::this_coro::cancellation_state).cancelled();
    if (stopped_ || during_pass != asio::cancellation_type::none) break;
    const std::chrono::duration<double> poll(poll_seconds());
    timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(poll));
    // as_tuple keeps a cancelled wait from throwing; the cancellation state is checked on the next
    // line instead.
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    const asio::cancellation_type cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) break;
  }
}

asio::awaitable<HealthMonitor::Signing> HealthMonitor::signing_health() {
  const config::Settings& s = config::settings();
  // Dryrun and a local key need no remote service, so they report "ok" with a zero beat and no
  // probe.
  if (s.MODE.get() == "dryrun") co_return Signing{{"ok", 0, "模拟撮合 (dryrun)"}, "签名/执行服务 (模拟)"};
  if (execution::has_local_key()) co_return Signing{{"ok", 0, "本地签名 (HL_PRIVATE_KEY)"}, "签名/执行服务 (本地)"};
  std::string url = s.SIGNING_SERVICE_URL.get();
  // The URL is copied into the probe, which runs on the blocking executor, so the loop is not held
  // up by the HTTP call.
  auto probe = [url] { return probe_signing_service(url); };
  auto op = async::run_blocking(deps_.blocking, std::move(probe));
  ServiceHealth health = co_await std::move(op);
  co_return Signing{std::move(health), "签名/执行服务"};
}

asio::awaitable<void> HealthMonitor::pass() {
  std::string error;
  try {
    co_await run_pass();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown error";
  }
  // A failed pass skips its remaining steps, market data and push included, and is only logged;
  // the next pass runs as usual.
  if (!error.empty()) logf("[health] 巡检异常: {}", error);
}

asio::awaitable<void> HealthMonitor::run_pass() {
  Signing signing = co_await signing_health();
  // The sink receives the signing health on every pass, whether it changed or not.
  deps_.set_signing_health(signing.health);
  co_await transition("signing", signing.health.status, signing.label);

  const std::string market = market_data_status(deps_.market_data());
  co_await transition("market_data", market, kMarketDataLabel);

  if (deps_.push) deps_.push("status", deps_.build_status(config::settings().MODE.get()));
}

asio::awaitable<void> HealthMonitor::transition(std::string key, std::string status, std::string label) {
  // The previous status is read before the new one is stored, so the first sighting of a key only
  // records it.
  auto it = last_.find(key);
  const std::optional<std::string> previous =
      it == last_.end() ? std::nullopt : std::optional<std::string>(it->second);
  last_[key] = status;
  if (!previous || *previous == status) co_return;

  alerts::Alert alert;
  std::string error;
  if (status == "down") {
    // The alert goes out even when the journal write fails: the user must
    // hear that trading actions are being refused.
    try {
      deps_.store->add_event("danger", "system", label + " 不可达", std::string(kDownDetail));
    } catch (const std::exception& e) {
      error = e.what();
    }
    alert.title = label + " 宕机";
    alert.detail = kDownAlertDetail;
    alert.key = key + "_down";
    alert.level = "danger";
    alert.cooldown_s = alerts::kDefaultCooldownS;
  } else if (*previous == "down") {
    try {
      deps_.store->add_event("success", "system", label + " 已恢复");
    } catch (const std::exception& e) {
      error = e.what();
    }
    alert.title = label + " 已恢复";
    alert.key = key + "_recovery";
    alert.level = "info";
    alert.cooldown_s = 0;
  } else {
    co_return;  // between "ok" and "degraded": nothing to record
  }
  if (!error.empty()) logf("[health] 巡检异常: {}", error);
  // Without a notifier the journal event is the only record of the transition.
  if (deps_.alerts != nullptr) {
    alerts::AlertNotifier* notifier = deps_.alerts;
    auto op = notifier->notify(std::move(alert));
    co_await std::move(op);
  }
}

}  // namespace orvex::engine
