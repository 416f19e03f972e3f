#pragma once
#include "http/router.hpp"

namespace orvex::app::api {

// The backtests group (mounted seventh): background backtest jobs (submit,
// poll, cancel), the synchronous run, stored runs and a strategy's runs.
// The job pool ("bt-job" threads) lives as long as the routes.
http::Router backtest_routes();

}  // namespace orvex::app::api
