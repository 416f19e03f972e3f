#pragma once
// The one SQLite database file of the application: where it lives, how a
// connection is opened, and the row-to-record conversion readers share.
//
// Every operation opens its own connection, does its work in one transaction
// and closes the connection before it returns (also when it throws), so no
// connection is ever shared between threads or kept open.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace orvex::persistence {

inline constexpr const char* kDbFileName = "quillet.db";
inline constexpr int kBusyTimeoutMs = 5000;

// The data directory: ORVEX_DATA_DIR (read once, on first use; empty counts
// as unset), else the application's default data directory.
std::filesystem::path data_dir();

// data_dir() / "quillet.db".
std::filesystem::path db_path();

// Test hook: points the layer at `dir` from now on; nullopt forgets the
// choice so the next use reads ORVEX_DATA_DIR again. Not for production code.
void set_data_dir_for_tests(const std::optional<std::filesystem::path>& dir);

// Opens a read-write connection, creating the data directory (with parents)
// and the file when missing. WAL journal, 5000 ms busy time-out, the
// per-connection pragmas; columns are addressable by name
// (`stmt.getColumn("id")`).
SQLite::Database get_conn();

// Opens the existing database read-only with the same per-connection
// settings. Never creates the directory or the file: a missing database
// throws SQLite::Exception.
SQLite::Database get_read_only_conn();

// A transaction that may write: BEGIN IMMEDIATE takes the write lock up
// front, so a busy database is waited for (busy time-out) instead of failing
// at the first write of a deferred transaction. Rolls back unless committed.
inline SQLite::Transaction begin_write(SQLite::Database& db) {
  return SQLite::Transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
}

// --- Keeping quillet.db a whole database on its own ---
//
// Connections leave their commits in quillet.db-wal until the log has grown
// large (see db.cpp), so the main file alone can lag behind. A checkpoint
// copies the log into the main file and empties the log.

// The commits made through this process's connections: how many, and when
// the last one was made. Read by the idle checkpoint.
struct WriteActivity {
  std::uint64_t commits = 0;
  std::chrono::steady_clock::time_point last_commit{};
};
WriteActivity write_activity();

enum class CheckpointWait {
  kNever,        // a writer or reader in the way ends the attempt at once
  kBusyTimeout,  // waits for them up to the busy time-out
};

struct CheckpointResult {
  bool complete = false;  // everything is in quillet.db and the log is empty
  std::int64_t log_frames = 0;
  std::int64_t checkpointed_frames = 0;
};

// PRAGMA wal_checkpoint(TRUNCATE). With no database file there is nothing
// to fold in (complete), and none is created. An incomplete result (a
// reader or writer was in the way) leaves everything intact; try again
// later. Database errors throw SQLite::Exception.
CheckpointResult checkpoint_truncate(CheckpointWait wait);

// On: every connection of this process that closes as the last one folds
// the log into quillet.db and removes it, whatever its size. Switched on for
// the stop, so that a write that slips in after the final checkpoint still
// ends up in the main file. Off by default.
void set_checkpoint_on_every_close(bool on);

// The JSON value of `text`, or nullopt when it is not valid JSON.
std::optional<Json> parse_json_text(std::string_view text);

// Same, but invalid text is an error (for columns only this layer writes);
// `what` names the row in the message.
Json parse_stored_json(std::string_view text, std::string_view what);

// The current row of `stmt` as a record keyed by column name: INTEGER ->
// integer, REAL -> double, TEXT -> string, NULL -> null (a BLOB becomes a
// string of its bytes). The JSON columns params_json, summary_json,
// equity_curve_json, trades_detail_json, candles_json, oos_json and
// steps_json, when they hold text, are parsed into `params`, `summary`, ...
// (invalid text adds no key). Without `parse_json` the parsed `_json` columns
// are dropped and a null params_json becomes `params: {}`; with it the raw
// texts stay beside the parsed values. Other null `_json` columns stay null.
Json row_to_dict(const SQLite::Statement& stmt, bool parse_json = false);

}  // namespace orvex::persistence
