#include "persistence/backtest_repo.hpp"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <array>
#include <random>

#include "core/clock.hpp"
#include "persistence/db.hpp"

namespace orvex::persistence {

namespace {

constexpr const char* kSelect =
    "SELECT id, strategy_id, strategy_name, created_at, status, params_json, summary_json, "
    "equity_curve_json, trades_detail_json, candles_json, oos_json FROM backtest_runs";

// Result parts and their columns, in the order of the record.
struct Part {
  const char* key;
  const char* column;
};
constexpr std::array<Part, 5> kParts = {{{"summary", "summary_json"},
                                         {"equity_curve", "equity_curve_json"},
                                         {"trades_detail", "trades_detail_json"},
                                         {"candles", "candles_json"},
                                         {"oos", "oos_json"}}};

std::string new_run_id() {
  thread_local std::mt19937_64 rng = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  return fmt::format("bt_{}_{:08x}", now_ms(), static_cast<std::uint32_t>(rng()));
}

Json json_column(const SQLite::Statement& row, const char* column, const std::string& id) {
  const SQLite::Column c = row.getColumn(column);
  if (c.isNull()) return nullptr;
  return parse_stored_json(c.getString(), std::string("backtest_runs.") + column + " of " + id);
}

Json record_from_row(const SQLite::Statement& row) {
  Json r = Json::object();
  const std::string id = row.getColumn("id").getString();
  r["id"] = id;
  r["strategy_id"] = row.getColumn("strategy_id").getString();
  r["strategy_name"] = row.getColumn("strategy_name").getString();
  r["created_at"] = row.getColumn("created_at").getInt64();
  r["status"] = row.getColumn("status").getString();
  Json params = json_column(row, "params_json", id);
  r["params"] = params.is_null() ? Json::object() : std::move(params);
  for (const Part& p : kParts) r[p.key] = json_column(row, p.column, id);
  return r;
}

}  // namespace

std::string save_backtest_run(const std::string& strategy_id, const std::string& strategy_name,
                              const Json& params, const Json& result, const std::string& status) {
  // Serialised before the write lock is taken: a large run's text costs time.
  const std::string params_text = dump_json(params.is_object() ? params : Json::object());
  std::array<std::optional<std::string>, kParts.size()> parts;
  for (std::size_t k = 0; k < kParts.size(); ++k) {
    auto it = result.find(kParts[k].key);
    if (it != result.end() && !it->is_null()) parts[k] = dump_json(*it);
  }
  const std::string id = new_run_id();

  SQLite::Database db = get_conn();
  SQLite::Transaction tx = begin_write(db);
  SQLite::Statement insert(
      db,
      "INSERT INTO backtest_runs (id, strategy_id, strategy_name, params_json, summary_json, "
      "equity_curve_json, trades_detail_json, candles_json, oos_json, created_at, status) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  insert.bind(1, id);
  insert.bind(2, strategy_id);
  insert.bind(3, strategy_name);
  insert.bind(4, params_text);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const int index = static_cast<int>(5 + k);
    if (parts[k]) {
      insert.bind(index, *parts[k]);
    } else {
      insert.bind(index);
    }
  }
  insert.bind(10, now_ms());
  insert.bind(11, status);
  insert.exec();
  tx.commit();
  return id;
}

std::optional<Json> get_backtest_run(const std::string& id) {
  SQLite::Database db = get_conn();
  SQLite::Statement query(db, std::string(kSelect) + " WHERE id = ?");
  query.bind(1, id);
  if (!query.executeStep()) return std::nullopt;
  return record_from_row(query);
}

std::vector<Json> list_backtest_runs(const std::string& strategy_id, std::int64_t limit) {
  std::vector<Json> out;
  if (limit < 1) return out;
  SQLite::Database db = get_conn();
  SQLite::Statement query(
      db, std::string(kSelect) + " WHERE strategy_id = ? ORDER BY created_at DESC, rowid DESC LIMIT ?");
  query.bind(1, strategy_id);
  query.bind(2, static_cast<std::int64_t>(limit));
  while (query.executeStep()) out.push_back(record_from_row(query));
  return out;
}

std::optional<Json> latest_backtest_run(const std::string& strategy_id) {
  std::vector<Json> runs = list_backtest_runs(strategy_id, 1);
  if (runs.empty()) return std::nullopt;
  return std::move(runs.front());
}

}  // namespace orvex::persistence
