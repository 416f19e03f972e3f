#pragma once
// The records of execution: an order to open a position, and the fill that
// comes back whatever the way of executing (simulated, local signer,
// signing service). Failures are fills with `ok` false and a reason text.
#include <string>

namespace orvex::execution {

struct Order {
  std::string symbol;             // system symbol, e.g. "BTC-PERP"
  std::string side;               // "long" or "short"
  double notional_usd = 0.0;      // position value in USD (margin times leverage)
  double max_price = 0.0;         // worst acceptable fill: a ceiling for "long", a floor for "short"
  double max_slippage_pct = 0.0;  // allowed slippage in percent (0.1 means 0.1 %)
};

struct Fill {
  std::string order_id;  // identifier at the executing side; empty on most failures
  double price = 0.0;    // average fill price; 0 on failure
  double fee_usd = 0.0;  // fee charged, positive USD; 0 on failure
  bool ok = false;       // true only if the order was filled and accepted
  std::string reason;    // failure text, or a note (a warning) on success
  // Quantity filled, in coins; 0 when the executing side did not say (and
  // on failure). A real order may fill only in part: the books must take
  // this size, never notional / price recomputed.
  double filled_size = 0.0;
};

// A failed fill: price and fee 0, no identifier.
inline Fill failed_fill(std::string reason) {
  Fill f;
  f.reason = std::move(reason);
  return f;
}

}  // namespace orvex::execution
