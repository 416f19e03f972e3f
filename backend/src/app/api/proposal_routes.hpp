#pragma once
#include "http/router.hpp"

namespace orvex::engine {
class ProposalService;
}

namespace orvex::app::api {

// The proposals group (mounted after the account group): the proposal list,
// a posted proposal payload, the decision on a proposal, and the debug
// route that creates a test proposal. Every route runs on the event loop
// and answers 503 "系统初始化中" while the store or the feed is missing.
// `service` must outlive the router.
http::Router proposal_routes(engine::ProposalService& service);

}  // namespace orvex::app::api
