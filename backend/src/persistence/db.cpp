#include "persistence/db.hpp"

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/env.hpp"
#include "core/paths.hpp"

namespace orvex::persistence {
namespace fs = std::filesystem;

namespace {

struct DataDirState {
  std::mutex mu;
  std::optional<fs::path> dir;
};

DataDirState& data_dir_state() {
  static DataDirState state;
  return state;
}

// Per-connection settings, in one place for every connection we open.
//
// synchronous=NORMAL: in WAL mode a commit is a write() of its frames to the
// -wal file, which the kernel keeps once the call returns; a killed process
// (SIGKILL, crash) therefore loses nothing that was committed, and the next
// opener replays the log. NORMAL syncs only at checkpoints, which keeps the
// file consistent even after an OS crash or power loss (then only the last
// commits may be missing). OFF would also survive a killed process but can
// corrupt the file on power loss; FULL adds an fsync to every commit, which
// only buys power-loss durability of those last commits.
//
// foreign_keys=OFF (stated, not left to the build's default): backtest runs
// refer to strategies, and a strategy with runs must stay deletable while the
// runs keep their history.
constexpr const char* kConnectionPragmas =
    "PRAGMA synchronous=NORMAL;"
    "PRAGMA foreign_keys=OFF;";

// When the last connection closes, SQLite copies the log into the file and
// deletes it: two fsyncs per operation, since no connection here outlives its
// operation. Connections leave the log in place instead until it has grown
// past this size; the next one to open then checkpoints as it closes (when it
// is the last). Keeping the log small also keeps cheap the log scan that a
// connection opening with no other connection open has to make.
constexpr std::uintmax_t kCheckpointOnCloseBytes = 256 * 1024;

std::atomic<bool> g_checkpoint_on_every_close{false};

// Write activity, for the idle checkpoint. The commit hook runs on the
// committing thread just before its commit; a commit that then fails only
// makes the next checkpoint a little early or needless.
std::atomic<std::uint64_t> g_commits{0};
std::atomic<std::chrono::steady_clock::rep> g_last_commit{0};

int note_commit(void*) {
  g_last_commit.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                      std::memory_order_relaxed);
  g_commits.fetch_add(1, std::memory_order_release);
  return 0;  // never vetoes the commit
}

SQLite::Database open_connection(const fs::path& file, int flags, bool writable) {
  // The busy time-out is set by the constructor, before the first statement,
  // so even switching a fresh file to WAL waits for a concurrent opener.
  SQLite::Database db(file.string(), flags, kBusyTimeoutMs);
  if (writable) {
    db.exec("PRAGMA journal_mode=WAL");
    std::error_code ec;
    const std::uintmax_t wal_bytes = fs::file_size(fs::path(file) += "-wal", ec);
    const bool small_log = ec || wal_bytes < kCheckpointOnCloseBytes;
    const int skip_checkpoint = (small_log && !g_checkpoint_on_every_close.load()) ? 1 : 0;
    sqlite3_db_config(db.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, skip_checkpoint, nullptr);
    sqlite3_commit_hook(db.getHandle(), &note_commit, nullptr);
  }
  db.exec(kConnectionPragmas);
  return db;
}

constexpr std::array<std::pair<const char*, const char*>, 7> kJsonColumns{{
    {"params_json", "params"},
    {"summary_json", "summary"},
    {"equity_curve_json", "equity_curve"},
    {"trades_detail_json", "trades_detail"},
    {"candles_json", "candles"},
    {"oos_json", "oos"},
    {"steps_json", "steps"},
}};

}  // namespace

fs::path data_dir() {
  DataDirState& state = data_dir_state();
  std::lock_guard lock(state.mu);
  if (!state.dir) {
    std::string from_env = env::get_or("ORVEX_DATA_DIR", "");
    state.dir = from_env.empty() ? paths::default_data_dir() : fs::path(from_env);
  }
  return *state.dir;
}

fs::path db_path() { return data_dir() / kDbFileName; }

void set_data_dir_for_tests(const std::optional<fs::path>& dir) {
  DataDirState& state = data_dir_state();
  std::lock_guard lock(state.mu);
  state.dir = dir;
}

SQLite::Database get_conn() {
  fs::path dir = data_dir();
  fs::create_directories(dir);
  return open_connection(dir / kDbFileName, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                         /*writable=*/true);
}

SQLite::Database get_read_only_conn() {
  return open_connection(db_path(), SQLite::OPEN_READONLY, /*writable=*/false);
}

WriteActivity write_activity() {
  WriteActivity activity;
  activity.commits = g_commits.load(std::memory_order_acquire);
  activity.last_commit = std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(g_last_commit.load(std::memory_order_relaxed)));
  return activity;
}

CheckpointResult checkpoint_truncate(CheckpointWait wait) {
  // One checkpoint at a time in this process: SQLite would refuse the second
  // at once (busy) rather than let it wait, and the final checkpoint of the
  // stop must not lose to an idle one still running.
  static std::mutex checkpoint_mu;
  std::unique_lock lock(checkpoint_mu, std::defer_lock);
  if (wait == CheckpointWait::kNever) {
    if (!lock.try_lock()) return {false, 0, 0};
  } else {
    lock.lock();
  }
  const fs::path file = db_path();
  std::error_code ec;
  if (!fs::exists(file, ec) && !ec) return {true, 0, 0};
  SQLite::Database db = open_connection(file, SQLite::OPEN_READWRITE, /*writable=*/true);
  // Not waiting means never holding the write lock while waiting for a
  // reader: a write from the event loop then never queues behind us for
  // more than the copy itself.
  if (wait == CheckpointWait::kNever) db.setBusyTimeout(0);
  SQLite::Statement pragma(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  if (!pragma.executeStep()) throw std::runtime_error("wal_checkpoint returned no row");
  CheckpointResult result;
  result.complete = pragma.getColumn(0).getInt() == 0;
  result.log_frames = pragma.getColumn(1).getInt64();
  result.checkpointed_frames = pragma.getColumn(2).getInt64();
  return result;
}

void set_checkpoint_on_every_close(bool on) { g_checkpoint_on_every_close.store(on); }

std::optional<Json> parse_json_text(std::string_view text) {
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

Json parse_stored_json(std::string_view text, std::string_view what) {
  std::optional<Json> value = parse_json_text(text);
  if (!value) throw std::runtime_error("invalid JSON stored in " + std::string(what));
  return std::move(*value);
}

Json row_to_dict(const SQLite::Statement& stmt, bool parse_json) {
  Json record = Json::object();
  const int count = stmt.getColumnCount();
  for (int i = 0; i < count; ++i) {
    const std::string name = stmt.getColumnName(i);
    const SQLite::Column col = stmt.getColumn(i);
    switch (col.getType()) {
      case SQLITE_INTEGER:
        record[name] = col.getInt64();
        break;
      case SQLITE_FLOAT:
        record[name] = col.getDouble();
        break;
      case SQLITE_NULL:
        record[name] = nullptr;
        break;
      default:  // TEXT, BLOB
        record[name] = col.getString();
        break;
    }
  }

  for (const auto& [column, key] : kJsonColumns) {
    auto it = record.find(column);
    if (it == record.end() || !it->is_string()) continue;
    std::optional<Json> parsed = parse_json_text(it->get_ref<const std::string&>());
    if (parsed) record[key] = std::move(*parsed);
    if (!parse_json) record.erase(column);
  }
  if (!parse_json && record.contains("params_json")) {
    record["params"] = Json::object();
    record.erase("params_json");
  }
  return record;
}

}  // namespace orvex::persistence
