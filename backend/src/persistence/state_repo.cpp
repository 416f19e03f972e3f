#include "persistence/state_repo.hpp"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "persistence/db.hpp"

namespace orvex::persistence {

namespace {

const std::string& record_id(const Json& record, const char* what) {
  if (!record.is_object()) throw std::invalid_argument(std::string(what) + " is not an object");
  auto it = record.find("id");
  if (it == record.end() || !it->is_string()) {
    throw std::invalid_argument(std::string(what) + " has no string id");
  }
  return it->get_ref<const std::string&>();
}

// A record's time as an integer column value; a float is truncated toward
// zero, anything else (or out of range) is refused.
std::int64_t time_value(const Json& value, const char* what) {
  // is_number_integer() also holds for unsigned values, so those go first.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  } else if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // 2^63 is exactly representable; anything at or above it overflows.
    if (std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<std::int64_t>(d);
    }
  }
  throw std::invalid_argument(std::string(what) + " is not a usable time");
}

// The column's text without a copy; valid until the statement moves on.
std::string_view text_of(const SQLite::Column& col) {
  const char* text = col.getText();
  return {text, static_cast<std::size_t>(col.getBytes())};
}

// The SQL of one journal-like table: upsert by id keeping the row (and its
// rowid, hence its place among equal times), count, and the prune of the
// oldest rows by (time, rowid). Constants only.
struct TimedTable {
  const char* upsert;
  const char* count;
  const char* prune_oldest;
  std::int64_t keep;
};

constexpr TimedTable kEvents{
    "INSERT INTO events (id, ts, data_json) VALUES (?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET ts = excluded.ts, data_json = excluded.data_json",
    "SELECT COUNT(*) FROM events",
    "DELETE FROM events WHERE rowid IN "
    "(SELECT rowid FROM events ORDER BY ts ASC, rowid ASC LIMIT ?)",
    kEventsKeep,
};

constexpr TimedTable kDecisions{
    "INSERT INTO decisions (id, ts, data_json) VALUES (?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET ts = excluded.ts, data_json = excluded.data_json",
    "SELECT COUNT(*) FROM decisions",
    "DELETE FROM decisions WHERE rowid IN "
    "(SELECT rowid FROM decisions ORDER BY ts ASC, rowid ASC LIMIT ?)",
    kDecisionsKeep,
};

// The review report survives a re-save.
constexpr TimedTable kClosedTrades{
    "INSERT INTO closed_trades (id, ts, data_json) VALUES (?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET ts = excluded.ts, data_json = excluded.data_json",
    "SELECT COUNT(*) FROM closed_trades",
    "DELETE FROM closed_trades WHERE rowid IN "
    "(SELECT rowid FROM closed_trades ORDER BY ts ASC, rowid ASC LIMIT ?)",
    kClosedTradesKeep,
};

constexpr TimedTable kEquityPoints{
    "INSERT INTO equity_points (t, equity) VALUES (?, ?) "
    "ON CONFLICT(t) DO UPDATE SET equity = excluded.equity",
    "SELECT COUNT(*) FROM equity_points",
    "DELETE FROM equity_points WHERE t IN "
    "(SELECT t FROM equity_points ORDER BY t ASC LIMIT ?)",
    kEquityPointsKeep,
};

// COUNT(*) walks index pages, not rows, so the steady state (one row over
// the limit) costs a page walk and one small delete.
void prune(SQLite::Database& db, const TimedTable& table) {
  const std::int64_t count = db.execAndGet(table.count).getInt64();
  if (count <= table.keep) return;
  SQLite::Statement del(db, table.prune_oldest);
  del.bind(1, count - table.keep);
  del.exec();
}

// Runs fn(db) in one write transaction on a connection of its own; any
// exception rolls everything fn wrote back.
template <typename Fn>
void in_write_transaction(Fn&& fn) {
  SQLite::Database db = get_conn();
  SQLite::Transaction tx = begin_write(db);
  std::forward<Fn>(fn)(db);
  tx.commit();
}

// A row of an id-keyed journal-like table, checked and serialised before
// any connection is opened, so a malformed record never starts a write.
struct TimedRow {
  const TimedTable* table;
  std::string id;
  std::int64_t ts;
  std::string data;
};

TimedRow timed_row(const TimedTable& table, const Json& record, const char* what) {
  const std::string& id = record_id(record, what);
  auto ts = record.find("ts");
  if (ts == record.end()) throw std::invalid_argument(std::string(what) + " has no ts");
  return {&table, id, time_value(*ts, (std::string(what) + " ts").c_str()), dump_json_ascii(record)};
}

TimedRow event_row(const Json& event) { return timed_row(kEvents, event, "event"); }

TimedRow decision_row(const Json& decision) { return timed_row(kDecisions, decision, "decision"); }

TimedRow closed_trade_row(const Json& trade) {
  const std::string& id = record_id(trade, "closed trade");
  auto closed_at = trade.find("closed_at");
  const std::int64_t ts = (closed_at == trade.end() || closed_at->is_null())
                              ? 0
                              : time_value(*closed_at, "closed trade closed_at");
  return {&kClosedTrades, id, ts, dump_json_ascii(trade)};
}

// Upsert, then prune the table back to its limit.
void write_timed(SQLite::Database& db, const TimedRow& row) {
  {
    SQLite::Statement upsert(db, row.table->upsert);
    upsert.bind(1, row.id);
    upsert.bind(2, row.ts);
    upsert.bind(3, row.data);
    upsert.exec();
  }
  prune(db, *row.table);
}

void write_meta(SQLite::Database& db, const std::string& key, const std::string& text) {
  SQLite::Statement upsert(db,
                           "INSERT INTO meta (key, value) VALUES (?, ?) "
                           "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  upsert.bind(1, key);
  upsert.bind(2, text);
  upsert.exec();
}

void remove_position(SQLite::Database& db, const std::string& id) {
  SQLite::Statement del(db, "DELETE FROM positions WHERE id = ?");
  del.bind(1, id);
  del.exec();
}

// The parsed data_json of each row of `sql` (its one parameter is the
// limit), in the query's order.
std::vector<Json> load_newest(const char* sql, const char* table, std::int64_t limit) {
  SQLite::Database db = get_conn();
  SQLite::Statement query(db, sql);
  query.bind(1, limit);
  std::vector<Json> out;
  while (query.executeStep()) {
    out.push_back(parse_stored_json(text_of(query.getColumn(0)), table));
  }
  return out;
}

Json merged_closed_trade(const SQLite::Statement& row) {
  Json record = parse_stored_json(text_of(row.getColumn(0)), "closed_trades.data_json");
  const SQLite::Column report = row.getColumn(1);
  record["report"] = report.isNull()
                         ? Json(nullptr)
                         : parse_stored_json(text_of(report), "closed_trades.report_json");
  return record;
}

void upsert_meta(const std::string& key, const std::string& text) {
  in_write_transaction([&](SQLite::Database& db) { write_meta(db, key, text); });
}

// Meta values serialised before any connection is opened, like every other write.
std::vector<std::string> meta_texts(const std::vector<MetaValue>& values) {
  std::vector<std::string> texts;
  texts.reserve(values.size());
  for (const MetaValue& m : values) texts.push_back(dump_json_ascii(m.value));
  return texts;
}

void write_equity_point(SQLite::Database& db, std::int64_t t, double equity) {
  {
    SQLite::Statement upsert(db, kEquityPoints.upsert);
    upsert.bind(1, t);
    upsert.bind(2, equity);
    upsert.exec();
  }
  prune(db, kEquityPoints);
}

}  // namespace

void to_json(Json& j, const EquityPoint& point) {
  j = Json{{"t", point.t}, {"equity", point.equity}};
}

// --- positions ---

void save_position(const Json& position) {
  const std::string& id = record_id(position, "position");
  const std::string data = dump_json_ascii(position);
  in_write_transaction([&](SQLite::Database& db) {
    SQLite::Statement upsert(db,
                             "INSERT INTO positions (id, data_json) VALUES (?, ?) "
                             "ON CONFLICT(id) DO UPDATE SET data_json = excluded.data_json");
    upsert.bind(1, id);
    upsert.bind(2, data);
    upsert.exec();
  });
}

void delete_position(const std::string& id) {
  in_write_transaction([&](SQLite::Database& db) { remove_position(db, id); });
}

std::vector<Json> load_open_positions() {
  return load_newest("SELECT data_json FROM positions ORDER BY rowid ASC LIMIT ?",
                     "positions.data_json", -1);
}

// --- events ---

void save_event(const Json& event) {
  const TimedRow row = event_row(event);
  in_write_transaction([&](SQLite::Database& db) { write_timed(db, row); });
}

std::vector<Json> load_recent_events(std::int64_t limit) {
  std::vector<Json> out =
      load_newest("SELECT data_json FROM events ORDER BY ts DESC, rowid DESC LIMIT ?",
                  "events.data_json", limit);
  std::reverse(out.begin(), out.end());
  return out;
}

// --- equity curve ---

void append_equity_point(std::int64_t t, double equity) {
  in_write_transaction([&](SQLite::Database& db) { write_equity_point(db, t, equity); });
}

std::vector<EquityPoint> load_equity_curve(std::int64_t limit) {
  SQLite::Database db = get_conn();
  SQLite::Statement query(db, "SELECT t, equity FROM equity_points ORDER BY t DESC LIMIT ?");
  query.bind(1, limit);
  std::vector<EquityPoint> out;
  while (query.executeStep()) {
    out.push_back({query.getColumn(0).getInt64(), query.getColumn(1).getDouble()});
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// --- decisions ---

void save_decision(const Json& decision) {
  const TimedRow row = decision_row(decision);
  in_write_transaction([&](SQLite::Database& db) { write_timed(db, row); });
}

std::vector<Json> load_recent_decisions(std::int64_t limit) {
  return load_newest("SELECT data_json FROM decisions ORDER BY ts DESC, rowid DESC LIMIT ?",
                     "decisions.data_json", limit);
}

// --- closed trades ---

void save_closed_trade(const Json& trade) {
  const TimedRow row = closed_trade_row(trade);
  in_write_transaction([&](SQLite::Database& db) { write_timed(db, row); });
}

std::vector<Json> list_closed_trades(std::int64_t limit) {
  SQLite::Database db = get_conn();
  SQLite::Statement query(db,
                          "SELECT data_json, report_json FROM closed_trades "
                          "ORDER BY ts DESC, rowid DESC LIMIT ?");
  query.bind(1, limit);
  std::vector<Json> out;
  while (query.executeStep()) out.push_back(merged_closed_trade(query));
  return out;
}

std::optional<Json> get_closed_trade(const std::string& id) {
  SQLite::Database db = get_conn();
  SQLite::Statement query(db, "SELECT data_json, report_json FROM closed_trades WHERE id = ?");
  query.bind(1, id);
  if (!query.executeStep()) return std::nullopt;
  return merged_closed_trade(query);
}

bool set_trade_report(const std::string& id, const Json& report) {
  const std::string text = dump_json(report);
  int changed = 0;
  in_write_transaction([&](SQLite::Database& db) {
    SQLite::Statement update(db, "UPDATE closed_trades SET report_json = ? WHERE id = ?");
    update.bind(1, text);
    update.bind(2, id);
    changed = update.exec();
  });
  return changed > 0;
}

// --- a position close ---

void commit_close(const CloseWrite& close) {
  // Everything is checked and serialised first: a malformed part fails the
  // close before the database is touched.
  const std::vector<std::string> texts = meta_texts(close.meta);
  const TimedRow trade = closed_trade_row(close.closed_trade);
  const TimedRow event = event_row(close.event);

  in_write_transaction([&](SQLite::Database& db) {
    for (std::size_t i = 0; i < texts.size(); ++i) write_meta(db, close.meta[i].key, texts[i]);
    write_timed(db, trade);
    remove_position(db, close.position_id);
    write_timed(db, event);
  });
}

// --- meta ---

void set_meta(const std::string& key, const Json& value) {
  upsert_meta(key, dump_json_ascii(value));
}

void set_meta_values(const std::vector<MetaValue>& values) {
  const std::vector<std::string> texts = meta_texts(values);
  in_write_transaction([&](SQLite::Database& db) {
    for (std::size_t i = 0; i < texts.size(); ++i) write_meta(db, values[i].key, texts[i]);
  });
}

void commit_equity_point(const EquityPoint& point, const std::vector<MetaValue>& meta) {
  const std::vector<std::string> texts = meta_texts(meta);
  in_write_transaction([&](SQLite::Database& db) {
    write_equity_point(db, point.t, point.equity);
    for (std::size_t i = 0; i < texts.size(); ++i) write_meta(db, meta[i].key, texts[i]);
  });
}

Json get_meta(const std::string& key, const Json& fallback) {
  SQLite::Database db = get_conn();
  SQLite::Statement query(db, "SELECT value FROM meta WHERE key = ?");
  query.bind(1, key);
  if (!query.executeStep()) return fallback;
  std::optional<Json> value = parse_json_text(query.getColumn(0).getString());
  return value ? std::move(*value) : fallback;
}

std::map<std::string, std::string> read_raw_meta(const std::vector<std::string>& keys) {
  std::string sql = "SELECT key, value FROM meta WHERE key IN (";
  for (std::size_t i = 0; i < keys.size(); ++i) sql += (i == 0 ? "?" : ", ?");
  sql += ")";

  SQLite::Database db = get_read_only_conn();
  SQLite::Statement query(db, sql);
  for (std::size_t i = 0; i < keys.size(); ++i) query.bind(static_cast<int>(i + 1), keys[i]);
  std::map<std::string, std::string> out;
  while (query.executeStep()) {
    out.emplace(query.getColumn(0).getString(), query.getColumn(1).getString());
  }
  return out;
}

void set_raw_meta(const std::string& key, const std::string& text) { upsert_meta(key, text); }

bool delete_meta(const std::string& key) {
  int changed = 0;
  in_write_transaction([&](SQLite::Database& db) {
    SQLite::Statement del(db, "DELETE FROM meta WHERE key = ?");
    del.bind(1, key);
    changed = del.exec();
  });
  return changed > 0;
}

}  // namespace orvex::persistence
