#pragma once
// The one shared context of the process: what routes and background tasks
// reach (live feed, trading store, signer, service health), the system status
// record and the route helpers.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace orvex::market {
class HyperliquidFeed;
}
namespace orvex::trading {
class Store;
}
namespace orvex::execution {
class SigningAdapter;
}

namespace orvex::app {

// A beat older than anything real: "never".
inline constexpr std::int64_t kNeverBeatMs = 1000000000;

struct ServiceHealth {
  std::string status;  // "ok", "degraded" or "down"
  std::int64_t last_beat_ms = 0;
  std::optional<std::string> detail;

  Json to_json() const;
};

class Context {
 public:
  // Set at assembly; loop-owned afterwards (the store checks that itself).
  std::shared_ptr<market::HyperliquidFeed> feed;
  std::shared_ptr<trading::Store> store;
  // The execution adapter, created at assembly from SIGNING_SERVICE_URL.
  std::shared_ptr<execution::SigningAdapter> signer;

  // Written by the health monitor, read by the status record.
  ServiceHealth signing_health() const;
  void set_signing_health(ServiceHealth h);

  // Time of the strategy engine's last run, epoch ms; 0 = not yet.
  std::atomic<std::int64_t> orvex_last_beat{0};

 private:
  mutable std::mutex mu_;
  ServiceHealth signing_health_{"degraded", 0, std::string("探测中")};
};

// The one context of the process.
Context& context();

// Fails the request with 503 "系统初始化中" while the context lacks the
// store or the feed.
void require_context();

// The market_data service record from the feed's beat (milliseconds since its
// last message; kNeverBeatMs without a feed or a message) and its connection.
ServiceHealth market_data_health(std::int64_t beat, bool connected);

// The system status record pushed as "status".
Json build_status(const std::string& mode);

}  // namespace orvex::app
