#pragma once
#include <functional>
#include <string>

#include "core/json.hpp"
#include "http/router.hpp"

namespace orvex::engine {
class PositionCloser;
}

namespace orvex::app::api {

struct PositionRoutesDeps {
  engine::PositionCloser* closer = nullptr;
  std::function<std::string()> mode;
  std::function<void(const std::string& type, const Json& data)> push;
};

// The manual close of an open position (part of the account group).
http::Router position_routes(PositionRoutesDeps deps);

}  // namespace orvex::app::api
