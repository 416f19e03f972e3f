#pragma once
// The security layer as this application installs it.
#include <optional>
#include <string>
#include <vector>

#include "http/security_middleware.hpp"

namespace orvex::app {

// API_TOKEN (read now, trimmed by the layer), the rate limits per path, and
// the origins a /ws client may come from: the cross-origin allow list.
http::SecurityOptions security_options(std::vector<std::string> allowed_origins);

// The one start line for a listener on a non-loopback address without a
// token (the API is then open to everyone on the network); nullopt otherwise.
std::optional<std::string> exposure_warning(const std::string& host, bool auth_enabled);

}  // namespace orvex::app
