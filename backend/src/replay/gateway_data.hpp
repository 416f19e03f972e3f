#pragma once
// Synthetic answers of the Coinglass data gateway, for offline runs and test
// stand-ins: every path the derivatives fetchers call, with records of the
// gateway's shapes whose values follow each coin's price (open interest in
// proportion to the market capitalisation, funding from the exchange rate,
// RSI from the closes, liquidations from the day's range). Values move with
// the 5-minute bucket of `now_ms`, so successive snapshots differ like live
// ones; the same inputs always give the same answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace orvex::replay {

// One coin as the answers describe it.
struct GatewayCoin {
  std::string symbol;               // short ticker, "BTC"
  double price = 0.0;               // now
  double price_24h_ago = 0.0;       // 0: unknown (taken as the price)
  double high_24h = 0.0;            // 0: unknown (a band around the price)
  double low_24h = 0.0;
  double funding_rate = 0.0000125;  // per hour, fraction (the exchange's rate)
  std::vector<double> closes;       // recent 5-minute closes, oldest first (may be empty)
};

// The paths answered, each under GET.
std::vector<std::string> gateway_paths();

// The whole body the gateway answers for GET `path` with `query`
// ({"code": "0", "msg": "success", "success": true, "data": ...}), or nullopt
// when the path is not one of gateway_paths(). Coins not in `coins` get
// empty lists.
std::optional<Json> gateway_answer(std::string_view path, const std::vector<std::pair<std::string, std::string>>& query,
                                   const std::vector<GatewayCoin>& coins, std::int64_t now_ms);

// A few coins at fixed prices, for stand-ins without candles.
std::vector<GatewayCoin> sample_gateway_coins();

}  // namespace orvex::replay
