#pragma once
// The options market client: Bybit's public v5 market-data endpoints
// (instruments and tickers of category "option"), no API key.
//
// Base URL: BYBIT_API_URL (read when a client is built; empty counts as
// unset), else kDefaultBybitApiUrl. It must be https (certificate and host
// name verified), or plain http to this machine (a local stand-in): market
// data that steers alerts must come from the exchange it claims to come
// from. Every request has a total and a connect time-out, so a stalled
// exchange cannot hold a worker.
//
// Every call blocks on the network: worker threads only.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "net/http_client.hpp"

namespace orvex::scanner {

inline constexpr const char* kDefaultBybitApiUrl = "https://api.bybit.com";
inline constexpr const char* kBybitInstrumentsPath = "/v5/market/instruments-info";
inline constexpr const char* kBybitTickersPath = "/v5/market/tickers";
// Instruments per page (the endpoint's maximum) and the most pages read: a
// currency lists a few hundred to two thousand options.
inline constexpr int kBybitPageLimit = 1000;
inline constexpr int kBybitMaxPages = 10;
inline constexpr std::chrono::milliseconds kBybitTimeout{10'000};
inline constexpr std::chrono::milliseconds kBybitConnectTimeout{5'000};

// An unusable base URL, an answer that is not Bybit's JSON envelope, or a
// non-zero retCode (its retMsg in the message). Transport failures and error
// statuses come as net::HttpError.
class BybitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BybitOptions {
  std::string base_url;  // empty: BYBIT_API_URL, else kDefaultBybitApiUrl
  net::HttpOptions http;
};

class BybitClient {
 public:
  // Base URL from the environment, default time-outs.
  BybitClient();
  // Throws BybitError for a base URL that may not be used.
  explicit BybitClient(BybitOptions options);

  const std::string& base_url() const { return base_; }

  // The currency's option instruments (Bybit's instrument objects, each
  // given an `instrument_name`, the exchange symbol). `kind` must be
  // "option"; unless `expired`, only instruments that are trading.
  std::vector<Json> get_instruments(const std::string& currency, const std::string& kind = "option",
                                    bool expired = false) const;

  // Every option ticker of the currency (markIv, openInterest, volume24h,
  // underlyingPrice, gamma... as Bybit sends them: texts).
  std::vector<Json> get_tickers(const std::string& currency) const;

 private:
  Json get(const std::string& path, const net::QueryParams& query) const;

  std::string base_;
  net::HttpOptions http_;
};

// An option symbol read: "BTC-27DEC24-100000-C" (and the settle-coin form
// "BTC-27DEC24-100000-C-USDT").
struct ParsedInstrument {
  std::string currency;      // "BTC"
  std::string expiry;        // "2024-12-27": sorts by date
  std::string expiry_label;  // "27DEC24", as the exchange shows it
  double strike = 0.0;
  bool call = true;
};

// nullopt for a name that is not an option symbol of that form.
std::optional<ParsedInstrument> parse_instrument(std::string_view name);

}  // namespace orvex::scanner
