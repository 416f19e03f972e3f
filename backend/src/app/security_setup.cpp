#include "app/security_setup.hpp"

#include "core/env.hpp"

namespace orvex::app {

http::SecurityOptions security_options(std::vector<std::string> allowed_origins) {
  http::SecurityOptions o;
  o.token = env::get_or("API_TOKEN", "");
  // Requests per path and client within the sliding 60 s window; every other
  // path under /api/ gets the default.
  o.limits = {
      {"/api/chat", 10},     {"/api/briefing/refresh", 5}, {"/api/settings/keys", 10},
      {"/api/settings/mode", 5}, {"/api/proposals", 20},   {"/api/backtests", 10},
  };
  o.default_limit = 120;
  o.window_s = 60.0;
  o.ws_origins = std::move(allowed_origins);
  return o;
}

std::optional<std::string> exposure_warning(const std::string& host, bool auth_enabled) {
  if (auth_enabled || http::is_loopback_host(host)) return std::nullopt;
  return "[main] 警告: 服务监听在 " + host +
         "（非本机回环地址）且未设置 API_TOKEN，网络上的任何人都能调用 API（含下单与改设置）并接收推送；请设置 API_TOKEN";
}

}  // namespace orvex::app
