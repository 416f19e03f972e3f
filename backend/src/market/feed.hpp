#pragma once
// The live market feed: one WebSocket connection to the exchange keeps, per
// configured symbol, the latest price, the latest funding rate and a growing
// buffer of closed 5-minute candles. It runs as one task on the event loop;
// every method below is for that loop's thread only (the connected flag and
// the beat are atomics, so a status reader elsewhere may read those two).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "market/bar_series.hpp"
#include "market/feed_json.hpp"

namespace orvex::net {
class WsClient;
}

namespace orvex::market {

// Closed bars as four parallel arrays, oldest first: the same type the
// history and aggregation operations use, so live bars feed them directly.
using Bars = BarSeries;

// The candle still forming.
struct Candle {
  std::int64_t t = 0;  // open time, ms
  double o = 0.0;
  double h = 0.0;
  double l = 0.0;
  double c = 0.0;

  bool operator==(const Candle&) const = default;
};

using PriceMap = std::map<std::string, double, std::less<>>;

struct FeedOptions {
  // Where the <COIN>_5m.parquet preload files live; empty: no preload.
  std::filesystem::path data_dir{};
  // The exchange endpoint; unset: HL_WS_URL (read at each connect), else
  // HyperliquidFeed::kDefaultWsUrl.
  std::optional<std::string> ws_url{};
  // Trusted roots for wss://; unset: ORVEX_CA_FILE, else the system bundle.
  std::optional<std::string> ca_file{};
  // Pause after a failed or lost connection.
  std::chrono::milliseconds reconnect_delay{5'000};
  // A connection the server closes cleanly is reopened at once, but never
  // sooner than this after the previous open, so a server that accepts and
  // closes at once cannot make the feed spin.
  std::chrono::milliseconds min_connection_interval{1'000};
  std::chrono::milliseconds connect_timeout{10'000};
  // Keep-alive pings while the exchange is quiet; see net::WsOptions.
  std::chrono::milliseconds ping_interval{20'000};
  // When set, the preload files are read there instead of on the loop.
  std::optional<boost::asio::any_io_executor> blocking_executor{};
};

// What one message did.
struct MessageResult {
  bool changed = false;  // state changed: the update action is due
  // Symbols whose candle closed with at least 30 candles buffered: the
  // candle-close action is due for each, in this order.
  std::vector<std::string> closed;
  // Non-empty when the message was not applied: why (nothing was changed).
  std::string rejected;
  bool not_json = false;
};

// Counters of the connection loop (messages handled through run()).
struct FeedStats {
  std::uint64_t connections = 0;      // connections opened
  std::uint64_t disconnects = 0;      // connection failures caught
  std::uint64_t messages = 0;         // messages received
  std::uint64_t rejected = 0;         // messages not applied (greetings excepted)
  std::uint64_t update_failures = 0;  // update actions that threw
};

namespace detail {
// At most kLines log lines per minute for one kind of trouble; the rest are
// counted and reported once the next minute starts.
struct LogBudget {
  static constexpr int kLines = 10;
  std::int64_t window_start_ms = -1;
  int used = 0;
  std::uint64_t suppressed = 0;
};
}  // namespace detail

class HyperliquidFeed {
 public:
  using UpdateCallback = std::function<boost::asio::awaitable<void>(HyperliquidFeed&)>;
  using CloseCallback = std::function<boost::asio::awaitable<void>(std::string symbol)>;

  static constexpr const char* kDefaultWsUrl = "wss://api.hyperliquid.xyz/ws";
  static constexpr std::size_t kCloseMinBars = 30;
  static constexpr std::size_t kFundingHistoryLimit = 10'000;
  static constexpr std::size_t kFundingHistoryKeep = 5'000;
  static constexpr std::int64_t kNeverBeatMs = 1'000'000'000;
  // Larger frames fail the connection (which is then reopened). The largest
  // message subscribed here, allMids over every listed market, is tens of
  // KB; 1 MiB leaves room for many times as many markets while bounding what
  // one message can make the feed hold (the frame, plus the parser's nodes:
  // at most about 20 bytes per byte of text, released after the message).
  static constexpr std::size_t kMaxMessageBytes = std::size_t{1} << 20;
  // A candle buffer that grows past kCandleBufferLimit drops its oldest
  // candles down to kCandleBufferKeep (about 312 days of 5-minute candles),
  // so broken input cannot grow it without end. Callers ask for up to
  // 50,000.
  static constexpr std::size_t kCandleBufferLimit = 100'000;
  static constexpr std::size_t kCandleBufferKeep = 90'000;
  static_assert(kCandleBufferKeep >= 50'000 && kCandleBufferKeep < kCandleBufferLimit);

  // Duplicate symbols are kept once (first position).
  explicit HyperliquidFeed(std::vector<std::string> symbols, FeedOptions options = {});
  ~HyperliquidFeed();
  HyperliquidFeed(const HyperliquidFeed&) = delete;
  HyperliquidFeed& operator=(const HyperliquidFeed&) = delete;

  // Preloads the candle files, then connects and reconnects while running.
  // Returns after stop() once the current connection has ended, or promptly
  // after cancel(). The feed must outlive the task. Throws std::logic_error
  // when a run is already active; nothing else escapes.
  boost::asio::awaitable<void> run(UpdateCallback on_update = {}, CloseCallback on_close = {});

  // Clears the running flag; the current connection stays open.
  void stop();
  // Stops for good: clears the running flag, closes the live connection and
  // ends the reconnect pause, so run() returns promptly. A later run()
  // returns at once.
  void cancel();

  // Applies one exchange message (the run loop's handler, exposed for tests
  // and benchmarks): updates the beat and the state; starts no action.
  MessageResult handle_message(std::string_view text);

  const std::vector<std::string>& symbols() const { return symbols_; }
  bool is_running() const { return running_.load(); }
  bool is_connected() const { return connected_.load(); }
  // Milliseconds since the last message of any kind, never negative;
  // kNeverBeatMs before the first.
  std::int64_t last_beat_ms() const;

  std::optional<double> get_mid(std::string_view symbol) const;
  std::optional<double> get_funding(std::string_view symbol) const;
  // nullopt for an unknown symbol or fewer than `min_bars` closed candles;
  // otherwise copies of the newest `max_bars` (all when fewer).
  std::optional<Bars> get_bars(std::string_view symbol, std::size_t min_bars = 30, std::size_t max_bars = 300) const;
  // "funding_rates": the primary symbol's funding history sliced like a
  // Python list [start_idx:end_idx] (negative indices count from the end; an
  // end of 0 or none means the end). nullopt for an empty history or another
  // key.
  std::optional<std::vector<double>> get_extra(std::string_view key, std::int64_t start_idx = 0,
                                               std::optional<std::int64_t> end_idx = std::nullopt) const;

  // Every latest price / funding rate at once.
  PriceMap mids() const;
  PriceMap funding_rates() const;
  std::size_t candle_buffer_size(std::string_view symbol) const;
  std::optional<Candle> latest_candle(std::string_view symbol) const;
  // {mids, funding, candle_buf_len, latest_candle}, keys in symbol order.
  Json debug_snapshot() const;
  FeedStats stats() const { return stats_; }
  // Node slots the message parser holds between messages (see
  // feed_json::kRetainedNodes).
  std::size_t parser_reserved_nodes() const { return doc_.reserved_nodes(); }

 private:
  struct SymbolState {
    std::string symbol;
    std::string coin;
    std::optional<double> mid;
    std::optional<double> funding;
    std::vector<double> h;
    std::vector<double> l;
    std::vector<double> c;
    std::vector<std::int64_t> t;
    std::optional<Candle> forming;
  };
  struct Tracked {
    std::string coin;
    std::size_t index = 0;
  };

  const SymbolState* state_of(std::string_view symbol) const;
  const Tracked* tracked_coin(std::string_view coin) const;
  const Tracked* tracked_node(const feed_json::Node& name) const;
  void on_all_mids(const feed_json::Node* data, MessageResult& out);
  void on_asset_ctx(const feed_json::Node* data, MessageResult& out);
  void on_candle(const feed_json::Node* data, MessageResult& out);
  void append_funding(double rate);

  boost::asio::awaitable<void> preload();
  void take_preload_rows(SymbolState& st, const std::vector<std::int64_t>& t, const std::vector<double>& h,
                         const std::vector<double>& l, const std::vector<double>& c);
  static void trim_candles(SymbolState& st);
  boost::asio::awaitable<bool> session(boost::asio::any_io_executor ex);
  boost::asio::awaitable<void> process(std::string text, bool first, boost::asio::any_io_executor ex);
  boost::asio::awaitable<void> pause(std::chrono::milliseconds d);
  void start_close_action(const boost::asio::any_io_executor& ex, const std::string& symbol);
  void log_limited(detail::LogBudget& budget, const std::string& line);

  std::vector<std::string> symbols_;
  FeedOptions options_;
  std::vector<SymbolState> states_;
  std::vector<Tracked> tracked_;
  std::array<bool, 256> tracked_first_{};  // first letters of tracked coins
  std::vector<std::string> subscriptions_;
  std::vector<double> funding_history_;

  UpdateCallback update_cb_;
  CloseCallback close_cb_;
  std::atomic<bool> running_{false};
  std::atomic<bool> connected_{false};
  std::atomic<std::int64_t> last_msg_ms_{-1};  // steady clock; -1 = never
  bool run_active_ = false;
  bool cancelled_ = false;
  std::shared_ptr<net::WsClient> ws_;
  std::function<void()> wake_pause_;

  feed_json::Document doc_;
  std::vector<std::optional<double>> pending_mids_;
  FeedStats stats_;
  detail::LogBudget reject_log_;
  detail::LogBudget update_log_;
};

}  // namespace orvex::market
