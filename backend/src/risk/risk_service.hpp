#pragma once
// The risk service: owns the risk gate's limits and kill switch, restores
// them at start, persists every change in `meta`, composes the risk status
// and records kill-switch changes as events (and a trip as an alert).
//
// The kill switch fails closed across restarts: its state is stored beside
// the limits (meta key "risk_kill_switch") and restored at start, so a switch
// that was tripped stays tripped after a restart, and only an explicit reset
// re-arms it. A stored state that cannot be read counts as tripped. A trip
// takes effect in memory before it is stored, so even a failed write leaves
// trading stopped; a reset is stored before the switch re-arms.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "risk/risk_gate.hpp"
#include "risk/risk_limits.hpp"

namespace orvex::alerts {
class AlertNotifier;
}
namespace orvex::trading {
class Store;
}

namespace orvex::risk {

inline constexpr const char* kRiskLimitsKey = "risk_limits";
inline constexpr const char* kKillSwitchKey = "risk_kill_switch";

struct RiskStatus {
  std::int64_t as_of = 0;  // the trading store's time
  std::string kill_switch;  // "armed" or "tripped"
  std::vector<LimitUsage> limits;
  RiskLimits config;
};
// {as_of, kill_switch, limits, config}
void to_json(Json& j, const RiskStatus& status);

class RiskService {
 public:
  // `alerts` may be null (no alert on a trip); it must outlive the service.
  explicit RiskService(alerts::AlertNotifier* alerts = nullptr);
  RiskService(const RiskService&) = delete;
  RiskService& operator=(const RiskService&) = delete;

  RiskGate& gate() { return gate_; }
  const RiskGate& gate() const { return gate_; }

  // Start: the stored limits over the defaults (a stored value that is not an
  // object gives the defaults; a stored field the gate refuses keeps its
  // default and is logged), and the stored kill switch. Any thread.
  RiskLimits load_config();
  RiskLimits get_config() const { return gate_.get_config(); }
  // Applies the given fields and stores the full configuration; the gate
  // refuses bad values (RiskLimitsError, nothing changed or stored). A failed
  // write changes nothing either. Any thread.
  RiskLimits set_limits(const Json& partial);

  // The store's time, the kill switch, the limit usages and the limits. Any
  // thread: the store is read on its loop.
  RiskStatus build_status(trading::Store& store) const;

  // "trip" trips the switch, any other action re-arms it; stores the state
  // and journals the "risk" event (again on every call, also when the state
  // does not change). Returns "tripped" or "armed". Any thread: the change
  // and its event run on the store's loop, one after the other.
  std::string set_kill_switch(trading::Store& store, std::string_view action);
  // set_kill_switch, then on "trip" the external alert (key "kill_switch",
  // level "danger", no cooldown). Cooperative: on the loop.
  boost::asio::awaitable<std::string> apply_kill_switch(std::shared_ptr<trading::Store> store, std::string action);

 private:
  KillSwitch change_kill_switch(trading::Store& store, bool trip);

  RiskGate gate_;
  alerts::AlertNotifier* alerts_;
  std::mutex limits_mu_;  // one limits change (merge, store, apply) at a time
};

}  // namespace orvex::risk
