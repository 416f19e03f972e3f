#pragma once
#include "http/router.hpp"

namespace orvex::app::api {

// The search group (mounted after the backtests): the block list, starting,
// polling and cancelling a strategy search, and saving one of its top
// candidates as a lab composite strategy. The search runner (one
// "search-run" thread, a two-thread "search" pool) lives as long as the routes.
http::Router search_routes();

}  // namespace orvex::app::api
