#pragma once
// The health monitor: every HEALTH_POLL_S seconds it works out the health of
// the signing path and of the market data, hands the signing health to the
// application (the proposal lifecycle refuses automatic execution while it is
// "down"), journals and alerts when a service goes down or comes back, and
// pushes the system status.
//
// A service already down at start raises nothing until it has been seen in
// another state: the last statuses start empty with every monitor.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "engine/price_tick.hpp"

namespace orvex::alerts {
class AlertNotifier;
}
namespace orvex::market {
class HyperliquidFeed;
}
namespace orvex::trading {
class Store;
}

namespace orvex::engine {

// A beat older than anything real: "never".
inline constexpr std::int64_t kNeverBeatMs = 1000000000;

// The service-health record: status "ok", "degraded" or "down"; the age of
// the last sign of life (for the signing path: the probe's round trip);
// a short explanation.
struct ServiceHealth {
  std::string status;
  std::int64_t last_beat_ms = 0;
  std::optional<std::string> detail;

  bool operator==(const ServiceHealth&) const = default;
};

// GET {base_url without trailing slashes}/health. Success: "ok", the round
// trip in whole ms, "{mode} 模式" ("?" when the answer has no mode). Any
// failure: "down", kNeverBeatMs, "不可达：{kind}" with kind 超时, 连接失败,
// HTTP {status}, 应答不是 JSON or 应答不是 JSON 对象. Blocks: call it off
// the loop.
ServiceHealth probe_signing_service(const std::string& base_url,
                                    std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

// The market data's beat (ms since the feed's last message, kNeverBeatMs
// without one) and whether the feed reports itself connected.
struct MarketDataBeat {
  std::int64_t beat_ms = kNeverBeatMs;
  bool connected = false;
};
// "ok" when connected with a beat below 15 s, else "degraded" below 60 s,
// else "down".
std::string market_data_status(const MarketDataBeat& beat);
// Reads the feed (loop thread); without a feed: never seen, not connected.
std::function<MarketDataBeat()> feed_market_data(const market::HyperliquidFeed* feed);

struct HealthMonitorDeps {
  trading::Store* store = nullptr;  // required: journals the transitions
  alerts::AlertNotifier* alerts = nullptr;  // none: no external alerts
  std::function<void(const ServiceHealth&)> set_signing_health;  // required
  std::function<MarketDataBeat()> market_data;                   // required
  StatusFn build_status;                                         // required
  PushFn push;
  // Required: runs the signing probe (blocking HTTP) off the loop.
  boost::asio::any_io_executor blocking;
};

class HealthMonitor {
 public:
  static constexpr const char* kMarketDataLabel = "行情数据(HL)";
  // A smaller (or non-numeric) HEALTH_POLL_S would probe the signing service
  // in a tight loop.
  static constexpr double kMinPollS = 0.5;

  // `ex` is the loop's executor (the sleep timer). Throws
  // std::invalid_argument when a required dependency is missing.
  HealthMonitor(boost::asio::any_io_executor ex, HealthMonitorDeps deps);
  HealthMonitor(const HealthMonitor&) = delete;
  HealthMonitor& operator=(const HealthMonitor&) = delete;

  // The task: a pass, then HEALTH_POLL_S seconds of sleep (read at each
  // pass), until stop() or the task's cancellation. Spawn once, on the loop.
  boost::asio::awaitable<void> run();
  // One pass; never throws (an error is logged "[health] 巡检异常: ...").
  boost::asio::awaitable<void> pass();
  // Loop thread: ends run() at once when it sleeps, otherwise when the
  // probe or alert in flight returns.
  void stop();

  // The signing health by mode and configuration (dryrun, local key, or the
  // probe of SIGNING_SERVICE_URL), with its label for events and alerts.
  struct Signing {
    ServiceHealth health;
    std::string label;
  };
  boost::asio::awaitable<Signing> signing_health();

  // The last status seen per service key ("signing", "market_data").
  const std::map<std::string, std::string, std::less<>>& last_statuses() const { return last_; }

 private:
  boost::asio::awaitable<void> transition(std::string key, std::string status, std::string label);
  boost::asio::awaitable<void> run_pass();

  HealthMonitorDeps deps_;
  boost::asio::steady_timer timer_;
  std::map<std::string, std::string, std::less<>> last_;
  bool stopped_ = false;
};

}  // namespace orvex::engine
