#pragma once
// The snapshot recorder: the gateway's own 5-minute history reaches back
// about a month, so every new 5-minute bucket of the futures snapshot is
// appended, one row per coin, to a Parquet file per UTC day under
// `coinglass/` in the data directory ("coins_YYYYMMDD.parquet"). Rows are
// keyed by (t, symbol), t being the bucket start in epoch ms, so they join
// with the gateway's 5-minute bars.
//
// Threads. start, stop, tick and the recording task run on the event loop;
// every file access of a tick runs on the worker pool, so the loop never
// waits on the disk. The readers (load_history, coverage and the free
// functions below) block and may run on any thread but the loop: a day file
// is replaced by rename, so a reader sees the old or the new file whole.
//
// A day file that cannot be parsed (a crash of another writer, a bad disk)
// is never replaced silently: the next write renames it aside to
// "coins_YYYYMMDD.parquet.damaged-{epoch ms}", says so, and starts a fresh
// day file. Readers skip such a file and say so once.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace orvex::derivatives {

// Width of a bucket, seconds.
inline constexpr std::int64_t BUCKET_S = 300;

struct FieldMapping {
  std::string_view column;  // column of the day file
  std::string_view field;   // field of the gateway's coin record
};

// The value columns of a row, in file order, after `t` and `symbol`.
inline constexpr std::size_t kValueColumns = 13;
inline constexpr std::array<FieldMapping, kValueColumns> FIELD_MAP{{
    {"price", "current_price"},
    {"oi_usd", "open_interest_usd"},
    {"oi_qty", "open_interest_quantity"},
    {"funding_oi", "avg_funding_rate_by_oi"},
    {"funding_vol", "avg_funding_rate_by_vol"},
    {"lsr_5m", "long_short_ratio_5m"},
    {"long_vol_5m", "long_volume_usd_5m"},
    {"short_vol_5m", "short_volume_usd_5m"},
    {"liq_1h", "liquidation_usd_1h"},
    {"long_liq_1h", "long_liquidation_usd_1h"},
    {"short_liq_1h", "short_liquidation_usd_1h"},
    {"mcap_usd", "market_cap_usd"},
    {"oi_mcap_ratio", "open_interest_market_cap_ratio"},
}};

// What the recorder reads of the futures snapshot: the coin records (a JSON
// array, replaced whole by the fetcher) and their fetch time in epoch
// seconds, 0 = never. Null coins = no fetcher or nothing fetched.
struct SnapshotView {
  std::shared_ptr<const Json> coins;
  double fetched_at = 0;
};
using SnapshotSource = std::function<SnapshotView()>;

// One coin at one bucket.
struct RecordedRow {
  std::int64_t t = 0;  // bucket start, epoch ms
  std::string symbol;
  std::array<std::optional<double>, kValueColumns> values;  // FIELD_MAP order

  // {"t", "symbol", then every FIELD_MAP column}; absent values are null.
  Json to_json() const;
};

struct Coverage {
  std::int64_t rows = 0;
  std::int64_t buckets = 0;  // distinct t
  std::int64_t symbols = 0;  // distinct symbol
  std::optional<std::int64_t> earliest;
  std::optional<std::int64_t> latest;

  // {"rows", "buckets", "symbols", "earliest", "latest"}; no rows: null bounds.
  Json to_json() const;
};

struct HistoryQuery {
  std::optional<std::string> symbol;  // exact match
  std::optional<std::int64_t> start_ms;  // inclusive
  std::optional<std::int64_t> end_ms;    // inclusive
};

// Bucket start (epoch ms) of a fetch time in epoch seconds.
std::int64_t bucket_of(double fetched_at_s);
// "coins_YYYYMMDD.parquet" of the UTC day of `t_ms`.
std::string day_file_name(std::int64_t t_ms);
// One row per record that is an object with a non-empty text `symbol`, in
// snapshot order; a missing or non-numeric field is null.
std::vector<RecordedRow> rows_of(const Json& coins, std::int64_t bucket_ms);

// Blocking file work on `directory` (the `coinglass` folder), any thread.
//
// Merges `rows` into their day file (every row must fall on the same UTC
// day): the file's rows, then these; one row per (t, symbol), the last one
// winning; sorted by t, then symbol; written beside and renamed over the old
// file. A damaged day file is set aside first (see above); `now_ms` names
// it. Returns the number of rows given. Throws on I/O failures, leaving the
// old file as it was.
std::size_t persist_rows(const std::filesystem::path& directory, const std::vector<RecordedRow>& rows,
                         std::int64_t now_ms);
// Every recorded row, day files in name order, filtered by `query` and
// sorted by symbol, then t. No directory or no day files: empty.
std::vector<RecordedRow> load_history(const std::filesystem::path& directory, const HistoryQuery& query = {});
Coverage coverage_of(const std::vector<RecordedRow>& rows);
Coverage coverage(const std::filesystem::path& directory);

struct HistoryTail {
  Coverage coverage;              // of every recorded row
  std::vector<RecordedRow> rows;  // the history's last rows, in its order
};
// One pass over the day files for the history view: the coverage of every
// row, and the last `limit` rows (of `symbol` when given) of the history in
// its order (symbol, then t). Holds a bounded number of rows, not the whole
// history.
HistoryTail history_tail(const std::filesystem::path& directory, const std::optional<std::string>& symbol,
                         std::size_t limit);

struct RecorderOptions {
  // Epoch seconds of the wall clock (the write time); the system clock when empty.
  std::function<double()> clock;
  // The loop's pace: the wait after start (for the fetcher's first refresh),
  // the wait between ticks, and the step in which it is taken.
  std::chrono::milliseconds initial_wait{10'000};
  std::chrono::milliseconds period{60'000};
  std::chrono::milliseconds step{1'000};
};

class CoinGlassRecorder : public std::enable_shared_from_this<CoinGlassRecorder> {
 public:
  // `data_dir` is the data directory; the files go to its `coinglass`
  // folder, made on the first write. `loop` runs the task; `blocking` the
  // file work.
  CoinGlassRecorder(SnapshotSource source, std::filesystem::path data_dir, boost::asio::any_io_executor loop,
                    boost::asio::any_io_executor blocking, RecorderOptions options = {});
  CoinGlassRecorder(const CoinGlassRecorder&) = delete;
  CoinGlassRecorder& operator=(const CoinGlassRecorder&) = delete;

  const std::filesystem::path& directory() const { return directory_; }
  bool running() const { return running_.load(); }

  // Loop thread. Nothing when running; else spawns the task and prints
  // "[cg_recorder] 启动快照录制 → {directory}".
  void start();
  // Loop thread. Ends the task (a write in flight finishes on its worker),
  // prints "[cg_recorder] 已停止".
  void stop();

  // Loop thread. Records the snapshot's bucket when it is new to this
  // process; true when a bucket was written. Throws when the write fails
  // (the bucket is then tried again by the next tick).
  boost::asio::awaitable<bool> tick();

  // Blocking readers of this recorder's directory; not on the loop.
  std::vector<RecordedRow> load_history(const HistoryQuery& query = {}) const;
  Coverage coverage() const;

  // Loop thread.
  std::int64_t last_bucket() const { return last_bucket_; }
  std::int64_t written_buckets() const { return written_buckets_; }
  double last_write_at() const { return last_write_at_; }

 private:
  static boost::asio::awaitable<void> record_loop(std::shared_ptr<CoinGlassRecorder> self, std::uint64_t generation,
                                                  std::shared_ptr<boost::asio::steady_timer> timer);
  // Sleeps `total` in steps; false when the task was stopped meanwhile.
  boost::asio::awaitable<bool> wait(std::uint64_t generation, std::shared_ptr<boost::asio::steady_timer> timer,
                                    std::chrono::milliseconds total);
  double now() const { return clock_(); }

  SnapshotSource source_;
  std::filesystem::path directory_;
  boost::asio::any_io_executor loop_;
  boost::asio::any_io_executor blocking_;
  RecorderOptions options_;
  std::function<double()> clock_;
  // Serialises writers of the directory (a tick of a stopped task may still
  // be writing when a restarted task begins).
  std::shared_ptr<std::mutex> write_mu_ = std::make_shared<std::mutex>();

  // Loop thread only.
  std::int64_t last_bucket_ = 0;
  std::int64_t written_buckets_ = 0;
  double last_write_at_ = 0.0;
  std::shared_ptr<boost::asio::steady_timer> timer_;
  std::uint64_t generation_ = 0;  // changes at every start and stop
  std::atomic<bool> running_{false};
};

}  // namespace orvex::derivatives
