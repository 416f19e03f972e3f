#pragma once
#include "http/router.hpp"

namespace orvex::risk {
class RiskService;
}

namespace orvex::app::api {

// The risk group (mounted after signals and pipeline status): the risk
// status, the limits and the kill switch. `risk` must outlive the router.
http::Router risk_routes(risk::RiskService& risk);

}  // namespace orvex::app::api
