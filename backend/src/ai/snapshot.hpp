#pragma once
// The live snapshot: a plain-text block of the facts the system holds at the
// moment of a request (prices, funding, derivatives data, account, positions,
// pending proposals, risk usage, recent events). The model is told to reason
// from these alone. Built on the event-loop thread, synchronously; it only
// reads. It never carries a key, a token or any setting.
#include <functional>
#include <memory>
#include <string>

#include "core/json.hpp"

namespace orvex::trading {
class MarketView;
class Store;
}  // namespace orvex::trading

namespace orvex::ai {

// Where the snapshot's facts come from. The derivatives readers are optional:
// unset, or answering null or an empty list, leaves their lines out.
struct SnapshotSources {
  const trading::MarketView* market = nullptr;  // required
  trading::Store* store = nullptr;              // required
  // The risk status: {kill_switch, limits: [{label, used, limit, unit}]}.
  // Unset or throwing leaves the risk lines out.
  std::function<Json()> risk_status;
  // The futures snapshot's coin records, in the gateway's order.
  std::function<std::shared_ptr<const Json>()> coinglass_coins;
  // The markets cache's liquidation ranking (a list of objects).
  std::function<std::shared_ptr<const Json>()> liquidation;
};

// The first record of `coins` whose `symbol`, upper-cased, equals `symbol`
// upper-cased; nullptr when none.
const Json* get_coin(const Json& coins, const std::string& symbol);

// The snapshot text: lines joined by single line feeds, no final line feed.
// Fail-soft: the derivatives, account, risk and events parts each drop out
// alone on a failure.
std::string build_snapshot(const SnapshotSources& sources);

}  // namespace orvex::ai
