#include "persistence/signal_repo.hpp"

#include <SQLiteCpp/Statement.h>

#include "persistence/db.hpp"
#include "persistence/schema.hpp"

namespace orvex::persistence {

namespace {

constexpr const char* kSignalColumns =
    "SELECT id, strategy_id, strategy_name, symbol, side, entry, stop_loss, take_profit, confidence, reason, "
    "created_at, status FROM signals";

constexpr const char* kStatusColumns =
    "SELECT id, strategy_id, strategy_name, symbol, phase, steps_json, created_at FROM pipeline_status";

// Equal times keep the later insert first.
constexpr const char* kNewestFirst = " ORDER BY created_at DESC, id DESC";

std::vector<Json> collect(SQLite::Statement& stmt, bool parse_json) {
  std::vector<Json> rows;
  while (stmt.executeStep()) rows.push_back(row_to_dict(stmt, parse_json));
  return rows;
}

}  // namespace

void insert_signal(const SignalRecord& s) {
  SQLite::Database db = get_conn();
  SQLite::Transaction tx = begin_write(db);
  ensure_table(db, OnDemandTable::signals);
  SQLite::Statement insert(db,
                           "INSERT INTO signals (strategy_id, strategy_name, symbol, side, entry, stop_loss, "
                           "take_profit, confidence, reason, created_at, status) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'logged')");
  insert.bind(1, s.strategy_id);
  insert.bind(2, s.strategy_name);
  insert.bind(3, s.symbol);
  insert.bind(4, s.side);
  insert.bind(5, s.entry);
  insert.bind(6, s.stop_loss);
  insert.bind(7, s.take_profit);
  insert.bind(8, s.confidence);
  insert.bind(9, s.reason);
  insert.bind(10, s.created_at);
  insert.exec();
  tx.commit();
}

std::vector<Json> list_signals(const std::optional<std::string>& strategy_id, std::int64_t limit) {
  SQLite::Database db = get_conn();
  ensure_table(db, OnDemandTable::signals);
  std::string sql = kSignalColumns;
  if (strategy_id) sql += " WHERE strategy_id = ?";
  sql += kNewestFirst;
  sql += " LIMIT ?";
  SQLite::Statement stmt(db, sql);
  int k = 1;
  if (strategy_id) stmt.bind(k++, *strategy_id);
  stmt.bind(k, limit);
  return collect(stmt, false);
}

std::int64_t count_signals_since(std::int64_t since_ms) {
  SQLite::Database db = get_conn();
  ensure_table(db, OnDemandTable::signals);
  SQLite::Statement stmt(db, "SELECT COUNT(*) FROM signals WHERE created_at >= ?");
  stmt.bind(1, since_ms);
  stmt.executeStep();
  return stmt.getColumn(0).getInt64();
}

void replace_pipeline_status(const PipelineStatusRecord& s) {
  SQLite::Database db = get_conn();
  SQLite::Transaction tx = begin_write(db);
  ensure_table(db, OnDemandTable::pipeline_status);
  SQLite::Statement remove(db, "DELETE FROM pipeline_status WHERE strategy_id = ?");
  remove.bind(1, s.strategy_id);
  remove.exec();
  SQLite::Statement insert(db,
                           "INSERT INTO pipeline_status (strategy_id, strategy_name, symbol, phase, steps_json, "
                           "created_at) VALUES (?, ?, ?, ?, ?, ?)");
  insert.bind(1, s.strategy_id);
  insert.bind(2, s.strategy_name);
  insert.bind(3, s.symbol);
  insert.bind(4, s.phase);
  insert.bind(5, s.steps_json);
  insert.bind(6, s.created_at);
  insert.exec();
  tx.commit();
}

std::vector<Json> list_pipeline_status(const std::optional<std::string>& strategy_id) {
  SQLite::Database db = get_conn();
  ensure_table(db, OnDemandTable::pipeline_status);
  std::string sql = kStatusColumns;
  if (strategy_id) sql += " WHERE strategy_id = ?";
  sql += kNewestFirst;
  if (strategy_id) sql += " LIMIT 1";
  SQLite::Statement stmt(db, sql);
  if (strategy_id) stmt.bind(1, *strategy_id);
  return collect(stmt, true);
}

std::vector<Json> pipeline_status_history(const std::string& strategy_id, std::int64_t limit) {
  SQLite::Database db = get_conn();
  ensure_table(db, OnDemandTable::pipeline_status);
  SQLite::Statement stmt(db, std::string(kStatusColumns) + " WHERE strategy_id = ?" + kNewestFirst + " LIMIT ?");
  stmt.bind(1, strategy_id);
  stmt.bind(2, limit);
  return collect(stmt, true);
}

}  // namespace orvex::persistence
