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
#include "parquet/candles.hpp"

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
  // After the preload, fill each symbol's buffer with the 5-minute candles
  // that closed since its newest one (at most kBackfillMaxCandles), asked of
  // the exchange's info endpoint on the blocking executor while the
  // connection opens. Needs blocking_executor.
  bool backfill = false;
  // The info endpoint; unset: HL_INFO_URL (read at each start), else
  // kDefaultHlInfoUrl.
  std::optional<std::string> info_url{};
  // The whole of one backfill request.
  std::chrono::milliseconds backfill_timeout{15'000};
  // Append every candle that closes (live or backfilled) to
  // <COIN>_5m.parquet in data_dir, on the blocking executor: at the first
  // message at least save_interval after the previous write, and through
  // save_candles() at stop. Needs blocking_executor and data_dir.
  bool save_candles = false;
  std::chrono::milliseconds save_interval{60'000};
  // The wall clock in epoch ms: which candles have closed (backfill) and the
  // pace of the writes. Empty: the system clock.
  std::function<std::int64_t()> now{};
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
  std::uint64_t candle_writes = 0;    // candle files written
  std::uint64_t candle_write_failures = 0;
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
  // The backfill asks for at most this many candles per symbol: the
  // exchange keeps only its newest 5,000 candles of an interval, which is
  // also one request's limit. That is more than 17 days: the engine's 600
  // 5-minute bars, and over 400 hourly bars for its 1-hour strategies.
  static constexpr std::size_t kBackfillMaxCandles = 5'000;

  // Duplicate symbols are kept once (first position). Throws
  // std::invalid_argument when backfill or save_candles lack what they need.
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

  // Writes the candles closed since the last write to their files now,
  // whatever the pace (the stop sequence's last word). True when every file
  // took them, or nothing was due. Never throws for a failed write: that is
  // logged and the candles stay due.
  boost::asio::awaitable<bool> save_candles();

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
  // Closed candles not yet written to the symbol's candle file.
  std::size_t unsaved_candles(std::string_view symbol) const;
  // With backfill on: true until the backfill of every symbol has finished
  // (or was cut short by cancel()).
  bool backfill_running() const { return backfill_running_; }
  std::optional<Candle> latest_candle(std::string_view symbol) const;
  // {mids, funding, candle_buf_len, latest_candle}, keys in symbol order.
  Json debug_snapshot() const;
  FeedStats stats() const { return stats_; }
  // Node slots the message parser holds between messages (see
  // feed_json::kRetainedNodes).
  std::size_t parser_reserved_nodes() const { return doc_.reserved_nodes(); }

 private:
  // A closed candle as its file keeps it.
  struct CandleRow {
    std::int64_t t = 0;
    double o = 0.0, h = 0.0, l = 0.0, c = 0.0;
    double v = 0.0;  // NaN when unknown
  };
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
    double forming_v = 0.0;  // the forming candle's volume, NaN when unknown
    // Closed candles not yet in the file; unsaved[0] is number unsaved_seq
    // of all ever queued, so a write can settle exactly what it took.
    std::vector<CandleRow> unsaved;
    std::uint64_t unsaved_seq = 0;
  };
  // The candles of one symbol handed to a write.
  struct SaveJob {
    std::size_t index = 0;
    std::filesystem::path path;
    parquet::Candles rows;
    std::uint64_t end_seq = 0;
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
  std::int64_t wall_now() const;
  static boost::asio::awaitable<void> backfill_all(std::weak_ptr<char> alive, HyperliquidFeed* self,
                                                   boost::asio::any_io_executor ex,
                                                   std::vector<std::optional<std::int64_t>> afters);
  std::size_t merge_backfill(SymbolState& st, std::optional<std::int64_t> after, const parquet::Candles& rows);
  void queue_unsaved(SymbolState& st, const CandleRow& row);
  std::vector<SaveJob> save_jobs();
  void settle_save(const SaveJob& job);
  void maybe_save(const boost::asio::any_io_executor& ex);
  static boost::asio::awaitable<bool> write_unsaved(std::weak_ptr<char> alive, HyperliquidFeed* self);
  static boost::asio::awaitable<void> timed_save(std::weak_ptr<char> alive, HyperliquidFeed* self);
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

  // Tasks that outlive a wait on a worker (backfill, writes) hold a weak
  // reference and touch the feed only while it is alive.
  std::shared_ptr<char> alive_ = std::make_shared<char>(0);
  bool backfill_running_ = false;
  bool save_in_flight_ = false;
  std::optional<std::int64_t> last_save_ms_;

  feed_json::Document doc_;
  std::vector<std::optional<double>> pending_mids_;
  FeedStats stats_;
  detail::LogBudget reject_log_;
  detail::LogBudget update_log_;
  detail::LogBudget save_log_;
};

}  // namespace orvex::market
