#include "risk/risk_service.hpp"

#include <utility>

#include "alerts/alert_notifier.hpp"
#include "core/log.hpp"
#include "persistence/state_repo.hpp"
#include "trading/store.hpp"

namespace orvex::risk {

namespace db = orvex::persistence;

void to_json(Json& j, const RiskStatus& status) {
  j = Json::object();
  j["as_of"] = status.as_of;
  j["kill_switch"] = status.kill_switch;
  j["limits"] = status.limits;
  j["config"] = status.config;
}

RiskService::RiskService(alerts::AlertNotifier* alerts) : alerts_(alerts) {}

RiskLimits RiskService::load_config() {
  std::lock_guard lock(limits_mu_);
  const Json stored = db::get_meta(kRiskLimitsKey);
  RiskLimits limits = RiskLimits{};
  if (stored.is_object()) {
    // Field by field: one damaged value must not drop the others, and it
    // falls back to its (protective) default rather than switching a guard off.
    for (const char* field :
         {"max_symbol_exposure_usd", "max_leverage", "max_daily_drawdown_pct", "max_positions"}) {
      auto it = stored.find(field);
      if (it == stored.end()) continue;
      Json one = Json::object();
      one[field] = *it;
      try {
        limits = merge_limits(limits, one);
      } catch (const RiskLimitsError& e) {
        logf("[risk] 存储的风控限额无效，使用默认值: {}", e.what());
      }
    }
  }
  gate_.replace_limits(limits);

  // Read raw: a row that is there but unreadable must not pass for "never
  // tripped" (get_meta would give the same null for both).
  const auto raw = db::read_raw_meta({kKillSwitchKey});
  KillSwitch state = KillSwitch::armed;
  if (auto it = raw.find(kKillSwitchKey); it != raw.end()) {
    const Json value = Json::parse(it->second, nullptr, false);
    if (value.is_string() && value == "tripped") {
      state = KillSwitch::tripped;
      logf("[risk] Kill switch 上次运行时已触发，保持触发状态，需手动重置");
    } else if (!(value.is_string() && value == "armed")) {
      state = KillSwitch::tripped;
      logf("[risk] Kill switch 存储状态无法识别，按已触发处理，需手动重置");
    }
  }
  gate_.set_kill_switch(state);
  return limits;
}

RiskLimits RiskService::set_limits(const Json& partial) {
  std::lock_guard lock(limits_mu_);
  const RiskLimits merged = merge_limits(gate_.get_config(), partial);
  db::set_meta(kRiskLimitsKey, Json(merged));
  gate_.replace_limits(merged);
  return merged;
}

RiskStatus RiskService::build_status(trading::Store& store) const {
  return store.on_loop([this](trading::Store& s) {
    RiskStatus status;
    status.as_of = s.now();
    status.kill_switch = std::string(to_text(gate_.kill_switch()));
    status.limits = gate_.get_limits(s);
    status.config = gate_.get_config();
    return status;
  });
}

KillSwitch RiskService::change_kill_switch(trading::Store& store, bool trip) {
  if (trip) {
    gate_.set_kill_switch(KillSwitch::tripped);
    db::set_meta(kKillSwitchKey, "tripped");
    store.add_event("warning", "risk", "Kill switch 已触发");
  } else {
    db::set_meta(kKillSwitchKey, "armed");
    gate_.set_kill_switch(KillSwitch::armed);
    store.add_event("info", "risk", "Kill switch 已重置");
  }
  return gate_.kill_switch();
}

std::string RiskService::set_kill_switch(trading::Store& store, std::string_view action) {
  const bool trip = action == "trip";
  const KillSwitch state = store.on_loop([this, trip](trading::Store& s) { return change_kill_switch(s, trip); });
  return std::string(to_text(state));
}

boost::asio::awaitable<std::string> RiskService::apply_kill_switch(std::shared_ptr<trading::Store> store,
                                                                    std::string action) {
  std::string state = set_kill_switch(*store, action);
  if (action == "trip" && alerts_ != nullptr) {
    alerts::Alert alert;
    alert.title = "Kill switch 已触发";
    alert.detail = "所有新提案将被自动拒绝，不再产生新交易。";
    alert.key = "kill_switch";
    alert.level = "danger";
    alert.cooldown_s = 0;
    bool delivered = co_await alerts_->notify(std::move(alert));
    (void)delivered;  // best effort: the switch is tripped either way
  }
  co_return state;
}

}  // namespace orvex::risk
