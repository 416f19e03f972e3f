#pragma once
// Candle history from the Binance USD-M futures klines API and funding-rate
// history from the Hyperliquid info API, each cached in Parquet files in the
// data directory.
//
// Every operation here blocks on the network and the disk: call them from
// worker threads (backtests, scanners, blocking handlers), never on the event
// loop. Concurrent calls are safe; updates of one cache file are serialised
// inside the process, and every write replaces the file atomically, so a
// reader sees either the old or the new complete file. A failed fetch never
// touches an existing cache file.
//
// Endpoints are read from the environment at each call: BINANCE_FAPI_URL
// (base URL; "/fapi/v1/klines" is appended) and HL_INFO_URL (the full URL of
// the info endpoint).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "market/bar_series.hpp"
#include "net/http_client.hpp"
#include "parquet/candles.hpp"

namespace orvex::market {

inline constexpr std::string_view kDefaultBinanceFapiUrl = "https://fapi.binance.com";
inline constexpr std::string_view kDefaultHlInfoUrl = "https://api.hyperliquid.xyz/info";
inline constexpr std::string_view kBinanceKlinesPath = "/fapi/v1/klines";
inline constexpr int kBinanceMaxLimit = 1500;   // rows per klines page
inline constexpr double kBinancePagePauseS = 0.28;
inline constexpr int kBinanceMaxRetries = 5;     // attempts per page while rate limited
inline constexpr double kBinanceMaxBackoffS = 30.0;
// A Retry-After longer than this fails the fetch instead of being waited
// out. A 429 asks at most for the rest of Binance's one-minute weight
// window; longer asks come with 418, an IP ban of minutes to days, which a
// backtest worker must not sit through (asking again early extends a ban).
inline constexpr double kBinanceMaxRetryAfterS = 60.0;
// fundingHistory answers at most this many entries per request, counted
// forward from startTime (oldest first).
inline constexpr std::size_t kHlFundingPageLimit = 500;
// Funding is settled every hour: a history reaching the end of a range holds
// an entry less than this before the end.
inline constexpr std::int64_t kHlFundingIntervalMs = 3'600'000;

// Rate-limit exhaustion, empty replies, malformed replies and short ranges.
// Network failures and error statuses come as net::HttpError instead; a
// cache file that cannot be read as parquet::ParquetError.
class HistoryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Hyperliquid's candleSnapshot: one request answers at most about 5,000
// candles, and only the newest 5,000 of an interval can be had at all.
inline constexpr std::size_t kHlCandleLimit = 5000;
// A backfill never needs more pages than this: each must move forward, and
// one or two answer the whole range from a server that honours the limit.
inline constexpr std::size_t kHlCandleMaxPages = 20;
inline constexpr std::int64_t k5mMs = 300'000;

struct HistoryOptions {
  // Serves every wait (the pause between pages, rate-limit back-off), in
  // seconds. Empty: the calling thread sleeps.
  std::function<void(double seconds)> sleep;
  // The wall clock in epoch ms: the default end of a range and the fetch
  // time that decides which candles have closed. Empty: the system clock.
  std::function<std::int64_t()> now;
  // Time-outs (30 s by default), CA file and extra headers of the requests.
  net::HttpOptions http;
};

struct FundingSeries {
  std::vector<std::int64_t> t;  // funding time, epoch ms, ascending
  std::vector<double> r;        // rate as a fraction (0.0001 = 0.01 %)

  std::size_t size() const { return t.size(); }
};

// The closed 5-minute candles of a Hyperliquid info "candleSnapshot".
struct HlCandlePages {
  parquet::Candles rows;     // sorted by t, unique t; v is NaN where the exchange sent none
  std::size_t requests = 0;  // info requests made
  std::size_t skipped = 0;   // entries that could not be read or had unusable prices
  // Why paging ended early (a failed request, an unreadable page); the rows
  // of the pages before it are kept. Empty when the range was read.
  std::string error;
};

// Length of an interval text ("1m", "5m", "15m", "30m", "1h", "4h", "1d");
// 300,000 ms for any other text.
std::int64_t interval_ms(std::string_view interval);

// Binance symbol of a system symbol: its upper-cased exchange coin followed
// by "USDT" ("BTC-PERP" -> "BTCUSDT", "SOL-PERP" -> "SOLUSDT").
std::string binance_symbol(std::string_view symbol);

// Cache files: `<BASE>_<interval>_bt.parquet` (BASE the upper-cased coin) and
// `<COIN>_funding.parquet`. A coin or interval that could leave the data
// directory (empty, "..", path separators, control characters) throws
// std::invalid_argument.
std::filesystem::path klines_cache_path(const std::filesystem::path& data_dir, std::string_view symbol,
                                        std::string_view interval);
std::filesystem::path funding_cache_path(const std::filesystem::path& data_dir, std::string_view symbol);

// Fetches klines forward from `start_ms` to `end_ms` (0: now) in pages of
// 1500, pausing 0.28 s between pages. A 429/418 reply waits Retry-After
// seconds (or 1, 2, 4, 8, 16 s) and asks for the same page again, up to 5
// attempts; a Retry-After beyond kBinanceMaxRetryAfterS fails at once.
// A page that cannot be read, or that does not move forward, ends paging
// early with a log line. Returns t, o, h, l, c, v sorted by t with unique t
// (the first row of a repeated t wins), including a candle still forming.
// Blocking: worker threads only.
// Throws HistoryError ("Binance {bsym} {interval} 限频重试 5 次仍失败",
// the Retry-After cap, "Binance 未返回 {bsym} {interval} 数据（{start_ms}~{end}）",
// malformed rows) and net::HttpError (transport failures, other error
// statuses).
parquet::Candles fetch_binance_klines(std::string_view symbol, std::string_view interval,
                                      std::int64_t start_ms, std::int64_t end_ms = 0,
                                      const HistoryOptions& options = {});

// The 5-minute candles of `coin` with start_ms <= open time that had closed
// at `now_ms` (open time + 5 min <= now_ms), from the info endpoint
// `info_url`: "candleSnapshot" requests up to now_ms, paged forward while an
// answer stops short of the newest closed candle (at most
// kHlCandleMaxPages requests, each of which must move forward). Keeps the
// newest `max_candles`. Never throws for what the network or the exchange
// does: that ends paging with `error` set. Blocking: worker threads only.
HlCandlePages fetch_hl_candles(const std::string& info_url, std::string_view coin, std::int64_t start_ms,
                               std::int64_t now_ms, std::size_t max_candles, const net::HttpOptions& http = {});

// Bars with start_ms <= t <= end (end_ms, or now when 0), answered from the
// cache file when it covers the range (its oldest row at or before start_ms
// and its newest at or after min(end, now - interval) minus one interval:
// one interval short of the end, or of the newest candle closed by now)
// unless `force_reload`. Otherwise the whole range is fetched; candles that
// had not closed at the fetch time (open time + interval > now) are dropped,
// never stored nor returned. When the fetched rows reach the end (as above)
// they are merged into the file (rows already in the file win on equal t)
// and the file is rewritten; a fetch that stops short is logged and answered
// without touching the file. Blocking: worker threads only. Throws
// HistoryError "范围内数据不足（{n} bar）：{start}~{end}" when fewer than 2
// bars fall in the range, plus the errors of fetch_binance_klines and of
// reading the cache file.
BarSeries history_klines(const std::filesystem::path& data_dir, std::string_view symbol,
                         std::string_view interval, std::int64_t start_ms, std::int64_t end_ms = 0,
                         bool force_reload = false, const HistoryOptions& options = {});

// history_klines with interval "5m". Blocking: worker threads only.
BarSeries history_5m(const std::filesystem::path& data_dir, std::string_view symbol, std::int64_t start_ms,
                     std::int64_t end_ms = 0, bool force_reload = false, const HistoryOptions& options = {});

// Funding rates with start_ms <= t <= end (end_ms, or now when 0), possibly
// none. Answered from the cache file when it covers the range (its oldest
// row at or before start_ms and its newest less than one funding interval
// before min(end, now)) unless `force_reload`. Otherwise pages forward from
// start_ms with "fundingHistory" info requests (each answers the oldest 500
// entries from its startTime) until a page holds fewer than 500 entries or
// reaches the end. When the rows reach the end of the range they are merged
// into the file (file rows win on equal t) and the file is rewritten; an
// unreadable page or a history that stops short is logged and answered
// without touching the file. Blocking: worker threads only. Throws
// HistoryError "HL API 未返回 {coin} 资金费率历史（{start_ms}~{end}）" when
// nothing came back, net::HttpError and the cache reader's errors.
FundingSeries history_funding(const std::filesystem::path& data_dir, std::string_view symbol,
                              std::int64_t start_ms, std::int64_t end_ms = 0, bool force_reload = false,
                              const HistoryOptions& options = {});

}  // namespace orvex::market
