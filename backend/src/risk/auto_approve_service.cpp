#include "risk/auto_approve_service.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

#include "persistence/state_repo.hpp"

namespace orvex::risk {

namespace db = orvex::persistence;

namespace {

// Python's truth value of a JSON value.
bool truth_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;  // NaN is true, as in Python
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !v.empty();
    case Json::value_t::discarded:
      return false;
  }
  return false;
}

bool is_confidence(const Json& v) { return v.is_string() && (v == "low" || v == "medium" || v == "high"); }

// The update rules of set_config, applied to `config` in place.
void apply_fields(Json& config, const Json& update) {
  if (!update.is_object()) return;
  if (auto it = update.find("enabled"); it != update.end()) config["enabled"] = truth_value(*it);
  if (auto it = update.find("confidence"); it != update.end() && is_confidence(*it)) config["confidence"] = *it;
  if (auto it = update.find("max_amount"); it != update.end() && it->is_number()) {
    const double amount = it->get<double>();
    if (std::isfinite(amount)) config["max_amount"] = amount < 0 ? 0.0 : amount;
  }
}

}  // namespace

Json default_auto_approve_config() {
  Json c = Json::object();
  c["enabled"] = false;
  c["confidence"] = "high";
  c["max_amount"] = 100.0;
  return c;
}

AutoApproveService::AutoApproveService(PushFn push)
    : push_(std::move(push)), config_(std::make_shared<const Json>(default_auto_approve_config())) {}

std::shared_ptr<const Json> AutoApproveService::snapshot() const {
  std::lock_guard lock(mu_);
  return config_;
}

Json AutoApproveService::get_config() const { return *snapshot(); }

Json AutoApproveService::load_config() {
  std::lock_guard write(write_mu_);
  const Json stored = db::get_meta(kAutoApproveKey);
  Json config = default_auto_approve_config();
  if (stored.is_object()) {
    Json known = Json::object();
    for (const auto& [key, value] : stored.items()) {
      if (key == "enabled" || key == "confidence" || key == "max_amount") {
        known[key] = value;
      } else {
        config[key] = value;
      }
    }
    apply_fields(config, known);
  }
  auto next = std::make_shared<const Json>(std::move(config));
  {
    std::lock_guard lock(mu_);
    config_ = next;
  }
  return *next;
}

Json AutoApproveService::set_config(const Json& update) {
  std::lock_guard write(write_mu_);
  Json config = *snapshot();
  apply_fields(config, update);
  db::set_meta(kAutoApproveKey, config);
  auto next = std::make_shared<const Json>(config);
  {
    std::lock_guard lock(mu_);
    config_ = std::move(next);
  }
  if (push_) push_("autoApprove.update", config);
  return config;
}

}  // namespace orvex::risk
