#pragma once
#include "http/router.hpp"

namespace orvex::app::api {

// The signals and pipeline-status groups (mounted after the scanners): the
// strategy engine's signal log, today's signal count, and each pipeline
// strategy's latest step state. Plain handlers: each request opens its own
// database connection and creates the table it reads when missing.
http::Router signal_routes();

}  // namespace orvex::app::api
