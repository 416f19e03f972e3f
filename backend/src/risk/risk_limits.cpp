#include "risk/risk_limits.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <utility>

namespace orvex::risk {

namespace {

std::string join_messages(const std::vector<FieldError>& errors) {
  std::string out;
  for (const FieldError& e : errors) {
    if (!out.empty()) out += "；";
    out += e.message;
  }
  return out;
}

// A JSON number as a double (booleans are not numbers in nlohmann::json).
std::optional<double> number_of(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::optional<double> positive_amount(const Json& v) {
  auto d = number_of(v);
  if (!d || !std::isfinite(*d) || !(*d > 0)) return std::nullopt;
  return d;
}

}  // namespace

std::optional<std::int64_t> positive_whole(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u < 1 || u > static_cast<std::uint64_t>(kMaxCountLimit)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 1 || i > kMaxCountLimit) return std::nullopt;
    return i;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || d < 1 || d > static_cast<double>(kMaxCountLimit) || std::floor(d) != d)
      return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

void to_json(Json& j, const RiskLimits& limits) {
  j = Json::object();
  j["max_symbol_exposure_usd"] = limits.max_symbol_exposure_usd;
  j["max_leverage"] = limits.max_leverage;
  j["max_daily_drawdown_pct"] = limits.max_daily_drawdown_pct;
  j["max_positions"] = limits.max_positions;
}

RiskLimitsError::RiskLimitsError(std::vector<FieldError> errors)
    : std::invalid_argument(join_messages(errors)), errors_(std::move(errors)) {}

RiskLimits merge_limits(const RiskLimits& base, const Json& partial) {
  if (!partial.is_object()) throw RiskLimitsError(std::vector<FieldError>{{"", "风控限额必须是 JSON 对象"}});
  RiskLimits out = base;
  std::vector<FieldError> errors;

  auto amount = [&](const char* field, double& target) {
    auto it = partial.find(field);
    if (it == partial.end() || it->is_null()) return;
    if (auto v = positive_amount(*it)) {
      target = *v;
    } else {
      errors.push_back({field, fmt::format("{} 必须是大于 0 的有限数值", field)});
    }
  };
  auto count = [&](const char* field, std::int64_t& target) {
    auto it = partial.find(field);
    if (it == partial.end() || it->is_null()) return;
    if (auto v = positive_whole(*it)) {
      target = *v;
    } else {
      errors.push_back({field, fmt::format("{} 必须是 1 到 {} 之间的整数", field, kMaxCountLimit)});
    }
  };
  amount("max_symbol_exposure_usd", out.max_symbol_exposure_usd);
  count("max_leverage", out.max_leverage);
  amount("max_daily_drawdown_pct", out.max_daily_drawdown_pct);
  count("max_positions", out.max_positions);

  if (!errors.empty()) throw RiskLimitsError(std::move(errors));
  return out;
}

}  // namespace orvex::risk
