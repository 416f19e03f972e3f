/*
 * Records the coin-list snapshot into one Parquet file per UTC day, with one row per coin per time
 * bucket, and reads those files back for history, coverage and tail queries. start spawns
 * record_loop, which waits initial_wait and then calls tick every period. tick reads the snapshot
 * source, skips a bucket already written, turns the coins into rows and runs persist_rows on the
 * blocking executor under a shared write mutex. persist_rows merges the new rows into the day
 * file, keeps the latest row per (t, symbol) and rewrites the file, setting a damaged file aside
 * first. The readers walk every readable day file in name order and report each damaged one once.
 */
#include "derivatives/recorder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <set>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>

#include "async/loop.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "parquet/parquet.hpp"

namespace orvex::derivatives {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "coins_";
constexpr std::string_view kSuffix = ".parquet";
constexpr std::int64_t kDayMs = 86'400'000;

// Seconds since the epoch from now_ms. This is the default clock when the options give none.
double wall_clock_s() { return static_cast<double>(orvex::now_ms()) / 1000.0; }

// Rounds toward negative infinity. floor_div(-1, 86400000) gives -1 where plain division gives 0,
// so a time just before the epoch maps to the previous day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct UtcTime {
  int year = 0;
  unsigned month = 0, day = 0;
  std::int64_t hour = 0, minute = 0;
};

// Because days is floored, ms_of_day always lies in [0, kDayMs). For example, t_ms = 90,000,000
// gives days 1 (1970-01-02) and ms_of_day 3,600,000, which is hour 1, minute 0.
UtcTime utc_of(std::int64_t t_ms) {
  using namespace std::chrono;
  const std::int64_t days = floor_div(t_ms, kDayMs);
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  const std::int64_t ms_of_day = t_ms - days * kDayMs;
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
          ms_of_day / 3'600'000, ms_of_day / 60'000 % 60};
}

// A day file's name: "coins_" + eight digits + ".parquet". Temporary files
// of a write (".coins_...tmp-...") and set-aside files do not match.
bool is_day_file_name(const std::string& name) {
  // 6 + 8 + 8 = 22 characters. Any other length fails before the prefix, suffix and digit checks.
  if (name.size() != kPrefix.size() + 8 + kSuffix.size()) return false;
  if (name.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  if (name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) return false;
  for (std::size_t i = kPrefix.size(); i < kPrefix.size() + 8; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

// The whole file, or nullopt when it does not exist (a reader may race a
// set-aside rename). Other failures throw: they say nothing about the
// file's content, so they must not get it set aside.
std::optional<std::vector<std::uint8_t>> read_bytes(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor out of child processes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file means there is nothing to read. Permission and I/O errors throw.
    if (errno == ENOENT) return std::nullopt;
    throw std::runtime_error("无法打开 " + path.string() + ": " + std::strerror(errno));
  }
  std::vector<std::uint8_t> out;
  std::uint8_t buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int err = errno;
      ::close(fd);
      throw std::runtime_error("无法读取 " + path.string() + ": " + std::strerror(err));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

// The rows of a day file's table; a missing column, a column of another
// type or a null key is a damaged file (ParquetError).
std::vector<RecordedRow> rows_from_table(const parquet::Table& table) {
  const parquet::Column& t = table.column("t");
  const parquet::Column& symbol = table.column("symbol");
  // All column types are checked before any row is read, so one mismatch rejects the whole file.
  if (t.type != parquet::Type::Int64) throw parquet::ParquetError("列 t 不是 int64");
  if (symbol.type != parquet::Type::String) throw parquet::ParquetError("列 symbol 不是文本");
  std::array<const parquet::Column*, kValueColumns> values{};
  for (std::size_t i = 0; i < kValueColumns; ++i) {
    values[i] = &table.column(FIELD_MAP[i].column);
    if (values[i]->type != parquet::Type::Double) {
      throw parquet::ParquetError("列 " + std::string(FIELD_MAP[i].column) + " 不是 double");
    }
  }
  std::vector<RecordedRow> rows(table.num_rows);
  for (std::size_t r = 0; r < table.num_rows; ++r) {
    if (t.is_null(r) || symbol.is_null(r)) throw parquet::ParquetError("t 或 symbol 为空值");
    RecordedRow& row = rows[r];
    row.t = t.ints[r];
    row.symbol = symbol.strings[r];
    for (std::size_t i = 0; i < kValueColumns; ++i) {
      // A null value leaves row.values[i] unset, which to_json and table_of turn back into null.
      if (!values[i]->is_null(r)) row.values[i] = values[i]->doubles[r];
    }
  }
  return rows;
}

// Writes t, then symbol, then the FIELD_MAP columns in order, which is the layout rows_from_table
// reads. An unset value becomes 0.0 with its valid flag at 0.
parquet::Table table_of(const std::vector<RecordedRow>& rows) {
  std::vector<std::int64_t> t;
  std::vector<std::string> symbol;
  t.reserve(rows.size());
  symbol.reserve(rows.size());
  for (const RecordedRow& row : rows) {
    t.push_back(row.t);
    symbol.push_back(row.symbol);
  }
  parquet::Table table;
  table.add(parquet::Column::of_int64("t", std::move(t)));
  table.add(parquet::Column::of_string("symbol", std::move(symbol)));
  for (std::size_t i = 0; i < kValueColumns; ++i) {
    std::vector<double> values(rows.size(), 0.0);
    std::vector<std::uint8_t> valid(rows.size(), 0);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (rows[r].values[i]) {
        values[r] = *rows[r].values[i];
        valid[r] = 1;
      }
    }
    table.add(parquet::Column::of_double(std::string(FIELD_MAP[i].column), std::move(values), std::move(valid)));
  }
  return table;
}

// Day files already reported as unreadable, by path, size and time, so a
// reader that runs every minute says it once per damaged file.
std::mutex reported_mu;
// The key includes the size and modification time, so the same file damaged again after a rewrite
// is reported anew. Entries are never removed.
std::set<std::string> reported_damaged;

void report_damaged_once(const fs::path& file, const std::string& error) {
  std::error_code ec;
  // Errors go into ec and are not checked, so building the key never throws.
  const auto size = fs::file_size(file, ec);
  const auto mtime = fs::last_write_time(file, ec).time_since_epoch().count();
  const std::string key = file.string() + "|" + std::to_string(size) + "|" + std::to_string(mtime);
  {
    std::lock_guard lock(reported_mu);
    // insert returns false when the key is already present. The log line runs outside the lock.
    if (!reported_damaged.insert(key).second) return;
  }
  logf("[cg_recorder] 跳过无法解析的日文件 {}: {}", file.filename().string(), error);
}

bool by_time_then_symbol(const RecordedRow& a, const RecordedRow& b) {
  return std::tie(a.t, a.symbol) < std::tie(b.t, b.symbol);
}

bool by_symbol_then_time(const RecordedRow& a, const RecordedRow& b) {
  return std::tie(a.symbol, a.t) < std::tie(b.symbol, b.t);
}

// Renames a damaged day file out of the way under a name no reader or
// writer takes for a day file; returns the new name.
fs::path set_aside(const fs::path& file, std::int64_t now_ms) {
  // The ".damaged-<ms>" suffix fails is_day_file_name. When that name is taken, "-1", "-2" and so
  // on are appended until a free name is found.
  const std::string base = file.string() + ".damaged-" + std::to_string(now_ms);
  fs::path aside = base;
  for (int n = 1; fs::exists(aside); ++n) aside = base + "-" + std::to_string(n);
  fs::rename(file, aside);
  return aside;
}

}  // namespace

// Every FIELD_MAP column appears as a key, set to null when unset, so all rows have the same keys.
Json RecordedRow::to_json() const {
  Json j = Json::object();
  j["t"] = t;
  j["symbol"] = symbol;
  for (std::size_t i = 0; i < kValueColumns; ++i) {
    const std::string key(FIELD_MAP[i].column);
    if (values[i]) {
      j[key] = *values[i];
    } else {
      j[key] = nullptr;
    }
  }
  return j;
}

Json Coverage::to_json() const {
  Json j = Json::object();
  j["rows"] = rows;
  j["buckets"] = buckets;
  j["symbols"] = symbols;
  j["earliest"] = earliest ? Json(*earliest) : Json(nullptr);
  j["latest"] = latest ? Json(*latest) : Json(nullptr);
  return j;
}

// floor, not truncation, keeps each time in the bucket that starts at or before it. fetched_at =
// 2.5 × BUCKET_S gives 2 × BUCKET_S × 1000 ms.
std::int64_t bucket_of(double fetched_at_s) {
  const double buckets = std::floor(fetched_at_s / static_cast<double>(BUCKET_S));
  return static_cast<std::int64_t>(buckets) * BUCKET_S * 1000;
}

// t_ms = 90,000,000 gives "coins_19700102.parquet". The zero-padded YYYYMMDD makes name order
// match date order.
std::string day_file_name(std::int64_t t_ms) {
  const UtcTime u = utc_of(t_ms);
  return fmt::format("coins_{:04}{:02}{:02}.parquet", u.year, u.month, u.day);
}

// Non-objects and coins without a non-empty string symbol are skipped. A missing or non-numeric
// field stays unset, and every row gets the same bucket_ms.
std::vector<RecordedRow> rows_of(const Json& coins, std::int64_t bucket_ms) {
  std::vector<RecordedRow> rows;
  if (!coins.is_array()) return rows;
  for (const Json& coin : coins) {
    if (!coin.is_object()) continue;
    const auto symbol = coin.find("symbol");
    if (symbol == coin.end() || !symbol->is_string() || symbol->get_ref<const std::string&>().empty()) continue;
    RecordedRow row;
    row.t = bucket_ms;
    row.symbol = symbol->get<std::string>();
    for (std::size_t i = 0; i < kValueColumns; ++i) {
      const auto v = coin.find(std::string(FIELD_MAP[i].field));
      if (v != coin.end() && v->is_number()) row.values[i] = v->get<double>();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Returns how many rows were given, not how many the file holds. With no rows, nothing is read or
// written.
std::size_t persist_rows(const fs::path& directory, const std::vector<RecordedRow>& rows, std::int64_t now_ms) {
  if (rows.empty()) return 0;
  const std::string name = day_file_name(rows.front().t);
  for (const RecordedRow& row : rows) {
    // Every row must fall in the first row's UTC day, or invalid_argument is thrown before any
    // file is touched.
    if (day_file_name(row.t) != name) throw std::invalid_argument("同一次写入的行须在同一个 UTC 日");
  }
  fs::create_directories(directory);
  const fs::path file = directory / name;

  std::vector<RecordedRow> merged;
  if (const auto bytes = read_bytes(file)) {
    try {
      // Only a ParquetError sets the file aside. A read_bytes failure throws earlier and leaves
      // the file in place.
      merged = rows_from_table(parquet::read_table_from_buffer(*bytes));
    } catch (const parquet::ParquetError& e) {
      // Keep what is left of it for a person to look at; never overwrite it.
      const fs::path aside = set_aside(file, now_ms);
      logf("[cg_recorder] 日文件 {} 已损坏 ({})，已改名为 {}，新数据写入新的日文件", name, e.what(),
           aside.filename().string());
      merged.clear();
    }
  }
  // New rows go after the old ones, which the stable sort below relies on.
  merged.insert(merged.end(), rows.begin(), rows.end());

  // Stable: within one (t, symbol) the rows keep their order, so the last of
  // each run is the latest write.
  std::stable_sort(merged.begin(), merged.end(), by_time_then_symbol);
  std::vector<RecordedRow> unique;
  unique.reserve(merged.size());
  for (std::size_t i = 0; i < merged.size(); ++i) {
    // Once sorted, a false comparison with the next row means the keys are equal. So an old (0,
    // BTC) row followed by a new (0, BTC) row keeps only the new one.
    const bool last_of_key = i + 1 == merged.size() || by_time_then_symbol(merged[i], merged[i + 1]);
    if (last_of_key) unique.push_back(std::move(merged[i]));
  }

  parquet::WriteOptions options;
  options.dictionary = true;  // the symbols repeat every bucket
  // The day file is rewritten whole from the deduplicated rows.
  parquet::write_table(file, table_of(unique), options);
  return rows.size();
}

namespace {

// Calls `fn` with the rows of every readable day file, in file-name order.
// No directory or no day files: never called.
template <typename F>
void for_each_day_file(const fs::path& directory, F fn) {
  // A missing directory, or one that cannot be checked, yields nothing. Errors while iterating an
  // existing directory throw.
  std::error_code ec;
  if (!fs::is_directory(directory, ec)) return;
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    if (!is_day_file_name(entry.path().filename().string())) continue;
    if (!entry.is_regular_file(ec)) continue;
    files.push_back(entry.path());
  }
  // The paths share one directory, so sorting them orders the files by date.
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    const auto bytes = read_bytes(file);
    if (!bytes) continue;  // set aside since the listing
    std::vector<RecordedRow> rows;
    try {
      rows = rows_from_table(parquet::read_table_from_buffer(*bytes));
    } catch (const parquet::ParquetError& e) {
      // A damaged file is skipped after a one-time report. Read errors other than a missing file
      // propagate to the caller.
      report_damaged_once(file, e.what());
      continue;
    }
    fn(std::move(rows));
  }
}

// Takes rows one at a time. Buckets and symbols count distinct values, and with no rows earliest
// and latest stay empty.
class CoverageCounter {
 public:
  void add(const RecordedRow& row) {
    ++rows_;
    buckets_.insert(row.t);
    symbols_.insert(row.symbol);
    earliest_ = earliest_ ? std::min(*earliest_, row.t) : row.t;
    latest_ = latest_ ? std::max(*latest_, row.t) : row.t;
  }
  Coverage result() const {
    Coverage c;
    c.rows = rows_;
    c.buckets = static_cast<std::int64_t>(buckets_.size());
    c.symbols = static_cast<std::int64_t>(symbols_.size());
    c.earliest = earliest_;
    c.latest = latest_;
    return c;
  }

 private:
  std::int64_t rows_ = 0;
  std::set<std::int64_t> buckets_;
  std::set<std::string> symbols_;
  std::optional<std::int64_t> earliest_, latest_;
};

}  // namespace

// Both bounds are inclusive, and every readable day file is read on each call. The result is
// sorted by symbol, then t, in file order within equal keys.
std::vector<RecordedRow> load_history(const fs::path& directory, const HistoryQuery& query) {
  std::vector<RecordedRow> out;
  for_each_day_file(directory, [&](std::vector<RecordedRow> rows) {
    for (RecordedRow& row : rows) {
      if (query.symbol && row.symbol != *query.symbol) continue;
      if (query.start_ms && row.t < *query.start_ms) continue;
      if (query.end_ms && row.t > *query.end_ms) continue;
      out.push_back(std::move(row));
    }
  });
  std::stable_sort(out.begin(), out.end(), by_symbol_then_time);
  return out;
}

Coverage coverage_of(const std::vector<RecordedRow>& rows) {
  CoverageCounter counter;
  for (const RecordedRow& row : rows) counter.add(row);
  return counter.result();
}

// Counts every row of every readable day file, with no filter.
Coverage coverage(const fs::path& directory) {
  CoverageCounter counter;
  for_each_day_file(directory, [&](const std::vector<RecordedRow>& rows) {
    for (const RecordedRow& row : rows) counter.add(row);
  });
  return counter.result();
}

// Coverage counts every row before the symbol filter, so it describes the whole store. With limit
// 0, coverage is all that is computed.
HistoryTail history_tail(const fs::path& directory, const std::optional<std::string>& symbol, std::size_t limit) {
  CoverageCounter counter;
  std::vector<RecordedRow> kept;
  // Only the `limit` largest (symbol, t) keys can end the history: trim to
  // those now and then, so memory stays bounded however many days exist.
  const auto trim = [&] {
    std::stable_sort(kept.begin(), kept.end(), by_symbol_then_time);
    // Keeps the last `limit` rows of the (symbol, t) order. Without a symbol, these come from the
    // symbols that sort last.
    if (kept.size() > limit) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(limit));
  };
  for_each_day_file(directory, [&](std::vector<RecordedRow> rows) {
    for (RecordedRow& row : rows) {
      counter.add(row);
      if (symbol && row.symbol != *symbol) continue;
      if (limit == 0) continue;
      kept.push_back(std::move(row));
    }
    // Trimming waits until kept passes 2 × limit + 4096, so with limit 100 the sort runs only past
    // 4296 rows.
    if (kept.size() > 2 * limit + 4096) trim();
  });
  trim();
  return {counter.result(), std::move(kept)};
}

// Files go under data_dir/coinglass. An empty options clock falls back to wall_clock_s.
CoinGlassRecorder::CoinGlassRecorder(SnapshotSource source, fs::path data_dir, asio::any_io_executor loop,
                                     asio::any_io_executor blocking, RecorderOptions options)
    : source_(std::move(source)),
      directory_(std::move(data_dir) / "coinglass"),
      loop_(std::move(loop)),
      blocking_(std::move(blocking)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : std::function<double()>(wall_clock_s)) {}

// Each start gets a new generation and its own timer, which the task keeps even after stop resets
// timer_.
void CoinGlassRecorder::start() {
  if (running_) return;
  running_ = true;
  ++generation_;
  timer_ = std::make_shared<asio::steady_timer>(loop_);
  asio::co_spawn(loop_, record_loop(shared_from_this(), generation_, timer_), asio::detached);
  logf("[cg_recorder] 启动快照录制 → {}", directory_.string());
}

void CoinGlassRecorder::stop() {
  running_ = false;
  ++generation_;
  // Cancel completes a pending wait at once, and the wait then sees the changed generation and
  // returns false.
  if (timer_) timer_->cancel();
  timer_.reset();
  log_line("[cg_recorder] 已停止");
}

// Returns false for each skip, and true after a bucket has been written.
asio::awaitable<bool> CoinGlassRecorder::tick() {
  const SnapshotView view = source_ ? source_() : SnapshotView{};
  if (!view.coins || !view.coins->is_array() || view.coins->empty()) co_return false;
  if (!std::isfinite(view.fetched_at) || view.fetched_at <= 0) co_return false;
  const std::int64_t bucket = bucket_of(view.fetched_at);
  // last_bucket_ makes an unchanged snapshot get written once per bucket. It is set only after a
  // successful write, so a write that throws is retried at the next tick.
  if (bucket == last_bucket_) co_return false;
  std::vector<RecordedRow> rows = rows_of(*view.coins, bucket);
  if (rows.empty()) co_return false;

  // Milliseconds used for the set-aside name if the day file turns out to be damaged.
  const auto write_ms = static_cast<std::int64_t>(std::llround(now() * 1000.0));
  // The job owns copies of the directory, the rows and the shared mutex, so it never touches this
  // object from the blocking executor. The mutex serializes the persist_rows calls that share it.
  auto job = [directory = directory_, rows = std::move(rows), mu = write_mu_, write_ms]() {
    std::lock_guard lock(*mu);
    return persist_rows(directory, rows, write_ms);
  };
  const std::size_t n = co_await async::run_blocking(blocking_, std::move(job));

  last_bucket_ = bucket;
  ++written_buckets_;
  last_write_at_ = now();
  const UtcTime u = utc_of(bucket);
  logf("[cg_recorder] 已录 {} 币 @ {:04}-{:02}-{:02} {:02}:{:02} UTC (累计桶#{})", n, u.year, u.month, u.day, u.hour,
       u.minute, written_buckets_);
  co_return true;
}

std::vector<RecordedRow> CoinGlassRecorder::load_history(const HistoryQuery& query) const {
  return derivatives::load_history(directory_, query);
}

Coverage CoinGlassRecorder::coverage() const { return derivatives::coverage(directory_); }

// Waits in steps, so a stop is noticed within one step even without the cancel. The step is at
// least 1 ms, so the loop ends. For example, a total of 2500 ms with a 1000 ms step sleeps 1000,
// 1000, then 500.
asio::awaitable<bool> CoinGlassRecorder::wait(std::uint64_t generation, std::shared_ptr<asio::steady_timer> timer,
                                              std::chrono::milliseconds total) {
  const std::chrono::milliseconds step = std::max(options_.step, std::chrono::milliseconds(1));
  while (total.count() > 0) {
    const std::chrono::milliseconds part = std::min(step, total);
    timer->expires_after(part);
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (generation_ != generation || !running_) co_return false;
    total -= part;
  }
  // A total of zero or less returns the generation check at once.
  co_return generation_ == generation;
}

asio::awaitable<void> CoinGlassRecorder::record_loop(std::shared_ptr<CoinGlassRecorder> self,
                                                     std::uint64_t generation,
                                                     std::shared_ptr<asio::steady_timer> timer) {
  // Give the snapshot fetcher time for its first refresh.
  const bool go = co_await self->wait(generation, timer, self->options_.initial_wait);
  if (!go) co_return;
  // A tick error is logged and the loop goes on. The period is measured from the end of each tick.
  while (self->generation_ == generation) {
    std::string error;
    try {
      co_await self->tick();
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) logf("[cg_recorder] tick 异常: {}", error);
    const bool more = co_await self->wait(generation, timer, self->options_.period);
    if (!more) break;
  }
}

}  // namespace orvex::derivatives
