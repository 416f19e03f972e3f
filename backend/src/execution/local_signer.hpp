#pragma once
// The local exchange signer: with an API-wallet key and the account it
// trades for in the environment, orders are signed and sent to the exchange
// here instead of through the signing service. Also the account balance
// that live mode shows as equity, behind a 30-second cache.
//
// Credentials are read from the environment at every use, so a key saved
// through the settings takes effect at once:
//   HL_PRIVATE_KEY      API wallet private key (never logged, shown, returned)
//   HL_ACCOUNT_ADDRESS  the account the wallet trades for; alone for balances
//   HL_API_URL          base URL for orders; unset: the main network
//   HL_INFO_URL         the main network's info endpoint, for balances (an
//                       override for tests and offline use; never HL_API_URL)
//
// sign_and_send and sign_and_close block for the exchange round trip: run
// them on a worker thread (SigningAdapter does).
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace orvex::exchange {
class InfoClient;
}

namespace orvex::execution {

// Slippage allowed to a close, in percent: getting out matters more than the
// price (the exchange's clients use the same default for market closes).
inline constexpr double kCloseSlippagePct = 5.0;

inline constexpr std::string_view kDefaultInfoUrl = "https://api.hyperliquid.xyz/info";

// Both HL_PRIVATE_KEY and HL_ACCOUNT_ADDRESS are non-empty.
bool has_local_key();

// Order dictionary: symbol, side, notional_usd, max_price, max_slippage_pct
// and mid_price (may be absent). Mode "dryrun" fills with the paper adapter
// at mid_price; any other mode sends a real order. Result dictionary:
// order_id, price, fee_usd, ok, reason and size (the filled coins);
// failures of the live path carry only ok and reason.
//
// Live orders are immediate-or-cancel limits at the tighter of the slippage
// price and max_price, so the exchange can never fill beyond the bound. A
// fill reported beyond it anyway is still returned as a fill (a real
// position must never go unrecorded), with a warning in reason.
Json sign_and_send(const Json& order, std::string_view mode = "dryrun", double taker_fee_pct = 0.045);

// Closes `size` coins of a position on `side` ("long"/"short"). Mode
// "dryrun": the paper close at the mark. Otherwise a reduce-only
// immediate-or-cancel order in the opposite direction with kCloseSlippagePct
// around the exchange's mid. Same result dictionary as sign_and_send.
Json sign_and_close(const std::string& symbol, const std::string& side, double size, std::optional<double> mark,
                    std::string_view mode = "dryrun", double taker_fee_pct = 0.045);

// One balance cache entry.
struct BalanceEntry {
  double usd = 0.0;   // account value in USD
  double ts = 0.0;    // seconds since the epoch of the lookup; 0 before the first
  std::string error;  // empty when the lookup succeeded
};

// The account value: perpetual marginSummary.accountValue plus the total of
// every spot "USDC" balance (a failing spot read is ignored). Throws on a
// failing perpetual read.
double lookup_account_value(const exchange::InfoClient& info, const std::string& address);

// Balance lookups at most once per kTtl seconds, successful or not. The
// entry is replaced whole under a short lock; two callers that find it
// stale at once may both look up, and the later answer stays.
class BalanceCache {
 public:
  static constexpr double kTtl = 30.0;  // seconds

  using Clock = std::function<double()>;                         // seconds since the epoch
  using Lookup = std::function<double(const std::string& address)>;  // throws on failure

  BalanceCache(Clock clock, Lookup lookup);

  // Reads HL_ACCOUNT_ADDRESS at each call; a missing address is a failure
  // ("missing account address"), cached like any other.
  BalanceEntry fetch();

 private:
  Clock clock_;
  Lookup lookup_;
  std::mutex mu_;
  BalanceEntry entry_;
};

// The process's cache: wall clock, the main network's info endpoint (or
// HL_INFO_URL). Blocks on a cache miss.
BalanceEntry fetch_hl_balance();

}  // namespace orvex::execution
