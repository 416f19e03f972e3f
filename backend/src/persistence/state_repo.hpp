#pragma once
// The durable side of the trading state: open positions, the event journal,
// the equity curve, approval decisions, closed trades with their review
// reports, and the `meta` key-value rows.
//
// Stateless, synchronous functions; each opens, uses and closes its own
// connection, and each write is one transaction (pruning included), so a
// failure leaves the tables as they were. Database errors propagate
// (SQLite::Exception); malformed records are std::invalid_argument.
//
// "Newest" means largest time column, ties broken by insertion order (the
// later-inserted row is newer). A re-saved id keeps its original place.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace orvex::persistence {

inline constexpr std::int64_t kEventsKeep = 1000;
inline constexpr std::int64_t kEquityPointsKeep = 5000;
inline constexpr std::int64_t kDecisionsKeep = 500;
inline constexpr std::int64_t kClosedTradesKeep = 1000;

// Positions. The record needs a string `id`.
void save_position(const Json& position);
void delete_position(const std::string& id);
// In the order the positions were first saved.
std::vector<Json> load_open_positions();

// Events. The record needs a string `id` and a numeric `ts` (stored as an
// integer). Upsert, then pruned to kEventsKeep.
void save_event(const Json& event);
// The `limit` newest events, oldest first. A negative limit means all.
std::vector<Json> load_recent_events(std::int64_t limit = 200);

// Equity curve. Upsert by `t`, then pruned to kEquityPointsKeep.
struct EquityPoint {
  std::int64_t t = 0;
  double equity = 0.0;
  bool operator==(const EquityPoint&) const = default;
};
void to_json(Json& j, const EquityPoint& point);  // {"t": int, "equity": double}

void append_equity_point(std::int64_t t, double equity);
// The `limit` newest points in ascending `t`.
std::vector<EquityPoint> load_equity_curve(std::int64_t limit = 2000);

// Decisions. Like events; pruned to kDecisionsKeep.
void save_decision(const Json& decision);
// The `limit` newest decisions, newest first.
std::vector<Json> load_recent_decisions(std::int64_t limit = 200);

// Closed trades. Keyed by `id`, timed by `closed_at` (0 when missing or
// null). Re-saving replaces the record and keeps the review report. Pruned to
// kClosedTradesKeep.
void save_closed_trade(const Json& trade);
// The `limit` newest trades, newest first; each record carries `report`
// (the parsed review, or null).
std::vector<Json> list_closed_trades(std::int64_t limit = 100);
std::optional<Json> get_closed_trade(const std::string& id);
// Stores the review (UTF-8 kept as is). False when the trade is unknown.
bool set_trade_report(const std::string& id, const Json& report);

// Everything a position close writes. commit_close stores it in one
// transaction, with the same rules as the single calls named beside each
// part, so a close is either wholly stored or not at all: a restart can
// never find the trade's PnL in the counters while its position is still
// stored open.
struct MetaValue {
  std::string key;
  Json value;
};
struct CloseWrite {
  std::vector<MetaValue> meta;  // set_meta, in order (the realised counters)
  Json closed_trade;            // save_closed_trade
  std::string position_id;      // delete_position (a missing row is no error)
  Json event;                   // save_event
};
// Malformed records are std::invalid_argument before the database is
// opened; a database error rolls every part back and propagates.
void commit_close(const CloseWrite& close);

// Meta values written as JSON text.
void set_meta(const std::string& key, const Json& value);
// Several meta values that belong together, in one transaction: either all
// are stored or, on any error, none.
void set_meta_values(const std::vector<MetaValue>& values);
// A curve point (append_equity_point, pruning included) with the meta
// values stored beside it (the peaks), in one transaction.
void commit_equity_point(const EquityPoint& point, const std::vector<MetaValue>& meta);
// The parsed value; `fallback` when the key is missing or its text is not
// JSON (the plain-text API key rows).
Json get_meta(const std::string& key, const Json& fallback = nullptr);

// Raw meta rows (the stored API keys are plain text, not JSON).
//
// read_raw_meta opens the database read-only: it never creates the data
// directory or the file, and throws SQLite::Exception when the file cannot
// be opened or has no meta table, so a start-up caller can tell "nothing to
// restore" (catch and skip) from a result. One query; missing keys are
// absent from the map.
std::map<std::string, std::string> read_raw_meta(const std::vector<std::string>& keys);
void set_raw_meta(const std::string& key, const std::string& text);
// True when a row was deleted.
bool delete_meta(const std::string& key);

}  // namespace orvex::persistence
