#pragma once
#include "http/router.hpp"

namespace orvex::app::api {

// The strategies group (mounted sixth): the strategy catalog, live
// performance per strategy, the default configuration, the pipeline step
// palette and the block descriptions.
http::Router strategy_routes();

}  // namespace orvex::app::api
