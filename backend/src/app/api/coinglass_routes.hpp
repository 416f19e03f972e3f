#pragma once
#include "http/router.hpp"

namespace orvex::derivatives {
class CgCache;
class MarketsCache;
class OptionsCache;
}  // namespace orvex::derivatives

namespace orvex::app::api {

// The caches the derivatives routes read; a null one answers the empty
// shapes. Each must outlive the router.
struct CoinglassRoutesDeps {
  const derivatives::CgCache* snapshot = nullptr;
  const derivatives::MarketsCache* markets = nullptr;
  const derivatives::OptionsCache* options = nullptr;
};

// The derivatives market data group (mounted last): the futures snapshot,
// funding, liquidation and options caches as they stand. Plain handlers:
// they only copy what the fetchers replaced whole, and never call the
// gateway.
http::Router coinglass_routes(CoinglassRoutesDeps deps);

}  // namespace orvex::app::api
