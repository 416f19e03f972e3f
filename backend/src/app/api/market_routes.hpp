#pragma once
#include "http/router.hpp"

namespace orvex::app::api {

// Market reads for the charts: candles of a symbol from the live feed's
// buffer, and the latest price and funding of every symbol.
http::Router market_routes();

}  // namespace orvex::app::api
