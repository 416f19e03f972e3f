#pragma once
// The least of the exchange's API that trading needs: info reads (account
// state, asset metadata, mids, order status, fills) and signed market
// orders on /exchange with the reading of their statuses.
//
// Every call blocks on HTTP (net/http_client): run it on a worker thread.
// Errors are thrown: net::HttpError for transport failures and refused
// requests, ExchangeError for answers that cannot be used, SigningError for
// a key that cannot sign, OrderStatusUnknown when an order may have reached
// the exchange and its outcome could not be read back.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "exchange/signing.hpp"
#include "net/http_client.hpp"

namespace orvex::exchange {

inline constexpr std::string_view kMainnetApiUrl = "https://api.hyperliquid.xyz";

class ExchangeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The order may be live at the exchange: its answer was lost and reading
// its status back failed too. The text says both.
class OrderStatusUnknown : public ExchangeError {
 public:
  using ExchangeError::ExchangeError;
};

// Time-outs of every exchange call unless a caller passes others.
net::HttpOptions default_http_options();

struct AssetMeta {
  int asset = 0;        // index in the perpetuals universe, the order's "a"
  int sz_decimals = 0;  // decimals of a size
};

class InfoClient {
 public:
  // `info_url` is the full endpoint ("https://api.hyperliquid.xyz/info").
  explicit InfoClient(std::string info_url, net::HttpOptions http = default_http_options());

  const std::string& url() const { return url_; }

  // POSTs one info request; the parsed answer. Non-2xx statuses throw
  // net::HttpError, a body that is not JSON throws ExchangeError.
  Json post(const Json& request) const;

  Json user_state(const std::string& address) const;       // clearinghouseState
  Json spot_user_state(const std::string& address) const;  // spotClearinghouseState

  // The perpetual's asset index and size decimals, read once per endpoint
  // and process from the "meta" answer (successes only are kept). Throws
  // ExchangeError for an unknown coin.
  AssetMeta asset_meta(const std::string& coin) const;

  // The exchange's current mid price of a coin ("allMids").
  double mid(const std::string& coin) const;

  // "orderStatus" by order id or client order id ("0x" + 32 hex digits).
  Json order_status(const std::string& user, const Json& oid) const;

  // "userFills": the account's recent fills, newest first.
  Json user_fills(const std::string& user) const;

 private:
  std::string url_;
  net::HttpOptions http_;
};

// A market order as the exchange takes it: an immediate-or-cancel limit
// order at the slippage price around the exchange's mid.
struct MarketOrder {
  std::string coin;
  bool is_buy = true;
  double size = 0.0;      // coins; put on the coin's size grid (toward zero, or nearest when reduce_only)
  double slippage = 0.0;  // fraction, 0.01 = 1 %
  // Worst acceptable price (a ceiling for a buy, a floor for a sell): the
  // limit is the tighter of it and the slippage price, so the exchange can
  // never fill beyond it. Unset: the slippage price alone.
  std::optional<double> bound;
  bool reduce_only = false;
};

struct FilledStatus {
  double avg_px = 0.0;
  double total_sz = 0.0;
  std::optional<std::int64_t> oid;
};

// What an /exchange answer to an order says.
struct OrderAnswer {
  Json raw;                             // the whole answer
  std::optional<FilledStatus> filled;   // the first status that has "filled"
  std::optional<std::string> error;     // the first status error, or the text of an "err" answer
};

// Reads an answer of the form {"status": "ok", "response": {"type": "order",
// "data": {"statuses": [...]}}} or {"status": "err", "response": "..."}.
// Throws ExchangeError when a "filled" status lacks a readable avgPx.
OrderAnswer read_order_answer(const Json& answer);

struct PlacedOrder {
  OrderAnswer answer;
  int asset = 0;
  double limit_px = 0.0;
  double size = 0.0;  // as sent
  std::string cloid;  // our client order id
  std::uint64_t nonce = 0;
  // Set when the answer was lost in transit and the outcome was read back
  // from the exchange's order status and fills instead; says what was lost.
  std::optional<std::string> recovered_from;
};

// Gives the signing key at the moment of signing. The key is read, used for
// one signature and wiped before any request leaves, so it never lives
// through a network round trip.
using KeySource = std::function<SecretKey()>;

// A nonce for a new action: the time in ms, strictly increasing within the
// process (two orders in one millisecond must not share one).
std::uint64_t next_nonce();

// A fresh random client order id: "0x" + 32 hex digits.
std::string new_cloid();

class ExchangeClient {
 public:
  // `base_url` without a trailing "/" ("https://api.hyperliquid.xyz"): info
  // at base_url + "/info", actions at base_url + "/exchange". The account is
  // the one the signing (API) wallet trades for; its state is read to
  // recover lost answers.
  ExchangeClient(std::string base_url, std::string account_address, net::HttpOptions http = default_http_options());

  // Main network (signature source "a") only for the main-network URL.
  bool mainnet() const { return mainnet_; }
  const InfoClient& info() const { return info_; }

  // Signs and sends one market order. Throws ExchangeError when the size is
  // 0 on the coin's grid or the limit would not be a positive price.
  PlacedOrder market_order(const KeySource& key, const MarketOrder& order) const;

  // Signs an L1 action and POSTs it to /exchange; the parsed answer.
  Json post_action(const KeySource& key, const Json& action, std::uint64_t nonce) const;

 private:
  // The outcome of an order whose answer was lost, from its order status and
  // the account's fills; nullopt when the exchange does not know the order.
  std::optional<OrderAnswer> recover_outcome(const std::string& cloid) const;

  std::string base_url_;
  std::string account_;
  net::HttpOptions http_;
  InfoClient info_;
  bool mainnet_;
};

}  // namespace orvex::exchange
