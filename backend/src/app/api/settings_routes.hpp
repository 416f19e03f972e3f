#pragma once
// The settings group (mounted fourth): stored API keys (masked list, save,
// delete), the global auto-approval switch and the run mode.
#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "http/router.hpp"

namespace orvex::app {
class Hub;
}

namespace orvex::app::api {

// The global auto-approval service's two operations (any thread).
struct AutoApproveAccess {
  std::function<Json()> get_config;
  std::function<Json(const Json& update)> set_config;
};

struct SettingsRoutesDeps {
  Hub* hub = nullptr;                     // the mode switch pushes "status"
  boost::asio::any_io_executor blocking;  // the environment-file rewrite runs here
  // The environment file that the mode switch rewrites (read at each switch).
  std::function<std::filesystem::path()> env_file;
  // Without the service the auto-approval routes are not mounted.
  AutoApproveAccess auto_approve;
};

http::Router settings_routes(SettingsRoutesDeps deps);

// How the key list shows a value: "" when empty; no character of a value
// shorter than 4 characters; the first 2 characters and "••••" up to 15
// characters; the first 4, "••••••••" and the last 4 from 16 on. A mask
// never shows more than half of a value. Characters are code points.
std::string mask_value(std::string_view value);

}  // namespace orvex::app::api
