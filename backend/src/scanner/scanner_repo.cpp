/*
 * Maps the scanner's three tables to and from the JSON contract records. Structures go in through
 * write_structure, inside one transaction per save. They come out through structure_of_row, which
 * rebuilds the record from data_json and the typed columns and applies the wall-clock expiry on
 * read. Listing and fetching therefore agree with the age sweep that each save runs. Alerts and
 * statuses are replaced by key on write and read back as stored, and each write commits only after
 * all its rows succeed.
 */
#include "scanner/scanner_repo.hpp"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "core/pyfmt.hpp"
#include "persistence/db.hpp"

namespace orvex::scanner::repo {

namespace {

// Rows written by older versions carry the column default "active".
constexpr const char* kActiveSql = "status IN ('detected', 'waiting_fill', 'filled', 'mss_confirmed', 'active')";
// The expiry lives only inside data_json, so age checks extract it per row; a row whose record
// lacks it never expires by the clock.
constexpr const char* kExpiresSql = "json_extract(data_json, '$.expires_at')";

// Shared by listing and single fetch, so structure_of_row can read columns by name in both.
constexpr const char* kStructureColumns =
    "SELECT id, symbol, timeframe, struct_type, direction, price_high, price_low, current_price, strength, status, "
    "created_at, data_json, sweep_price, sweep_time, fvg_low, fvg_high, fvg_time, mss_price, mss_time, "
    "invalid_level, score, reasons_json FROM ict_structures";

// Used against UPPER(column) comparisons, so a lower-case filter still matches.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// An empty optional binds SQL NULL, so absent prices and times stay null instead of becoming 0.
template <typename T>
void bind_opt(SQLite::Statement& st, int k, const std::optional<T>& v) {
  if (v) {
    st.bind(k, *v);
  } else {
    st.bind(k);
  }
}

// Price columns pass as_double and read as doubles even when SQLite stored an integer such as 100.
// Time columns keep their stored type, integer or float, and anything else comes back as text.
Json column_value(const SQLite::Column& col, bool as_double) {
  if (col.isNull()) return nullptr;
  if (as_double) return col.getDouble();
  if (col.isInteger()) return col.getInt64();
  if (col.isFloat()) return col.getDouble();
  return col.getString();
}

// Empty when there is no invalidation level. Otherwise it gives the level at two decimals, with
// close-below wording for bullish structures and close-above wording for any other direction.
std::string risk_note(const IctStructure& s) {
  if (!s.invalid_level) return "";
  return (s.direction == "bullish" ? "收盘跌破 " : "收盘升破 ") + pyfmt::fixed(*s.invalid_level, 2) + " 失效";
}

// The contract record of the current row: the stored record, with the
// columns as the truth for what they hold.
Json structure_of_row(const SQLite::Statement& st, std::int64_t now) {
  // An unreadable data_json falls back to an empty object, so every field below then takes its
  // column or its default.
  const Json stored = persistence::parse_json_text(st.getColumn("data_json").getString()).value_or(Json::object());
  // Returns the stored value as is, whatever its type, when the key exists; type checks happen at
  // each use.
  auto from_data = [&stored](const char* key, Json fallback) {
    auto it = stored.find(key);
    return it == stored.end() ? fallback : *it;
  };
  std::string status = st.getColumn("status").getString();
  const Json expires = from_data("expires_at", nullptr);
  // Same boundary as the save's age sweep and the listing filter: an expiry equal to now is
  // already expired. Only active statuses are relabelled; any other is kept.
  if (is_active_status(status) && expires.is_number() && expires.get<std::int64_t>() <= now) status = kStatusExpired;
  // A row without its own zone columns uses price_low and price_high, which write_structure fills
  // with the same zone.
  const double low = st.getColumn("fvg_low").isNull() ? st.getColumn("price_low").getDouble()
                                                      : st.getColumn("fvg_low").getDouble();
  const double high = st.getColumn("fvg_high").isNull() ? st.getColumn("price_high").getDouble()
                                                        : st.getColumn("fvg_high").getDouble();
  // A null column parses as an empty array, and anything that is not an array after parsing is
  // replaced by one.
  Json reasons = persistence::parse_json_text(st.getColumn("reasons_json").isNull()
                                                  ? std::string("[]")
                                                  : st.getColumn("reasons_json").getString())
                     .value_or(Json::array());
  if (!reasons.is_array()) reasons = Json::array();
  const std::int64_t created = st.getColumn("created_at").getInt64();
  Json j;
  j["id"] = st.getColumn("id").getString();
  j["symbol"] = st.getColumn("symbol").getString();
  j["timeframe"] = st.getColumn("timeframe").getString();
  j["struct_type"] = st.getColumn("struct_type").getString();
  j["direction"] = st.getColumn("direction").getString();
  j["status"] = status;
  j["sweep_price"] = column_value(st.getColumn("sweep_price"), true);
  j["sweep_time"] = column_value(st.getColumn("sweep_time"), false);
  j["fvg_low"] = low;
  j["fvg_high"] = high;
  j["fvg_time"] = column_value(st.getColumn("fvg_time"), false);
  j["mss_price"] = column_value(st.getColumn("mss_price"), true);
  j["mss_time"] = column_value(st.getColumn("mss_time"), false);
  j["invalid_level"] = column_value(st.getColumn("invalid_level"), true);
  Json score = from_data("score", nullptr);
  // The score column holds the rounded strength (see write_structure), so the exact score in
  // data_json wins when it is a number: a stored 72.6 reads as 72.6, not 73.
  j["score"] = score.is_number() ? score.get<double>() : st.getColumn("score").getDouble();
  j["reasons"] = reasons;
  j["current_price"] = st.getColumn("current_price").getDouble();
  j["created_at"] = created;
  Json updated = from_data("updated_at", nullptr);
  // A missing or non-integer updated_at falls back to the first sighting.
  j["updated_at"] = updated.is_number_integer() ? updated.get<std::int64_t>() : created;
  Json detail = from_data("detail", nullptr);
  // The fallback detail carries only the zone width: a zone of 100 to 110 gives gap 10, with zeros
  // for the rest.
  if (!detail.is_object()) detail = Json{{"gap", high - low}, {"atr", 0.0}, {"displacement_range", 0.0}, {"bars_since", 0}};
  j["detail"] = detail;
  return j;
}

std::vector<Json> collect_structures(SQLite::Statement& st, std::int64_t now) {
  std::vector<Json> out;
  while (st.executeStep()) out.push_back(structure_of_row(st, now));
  return out;
}

void write_structure(SQLite::Database& db, const IctStructure& in, std::int64_t now, bool exists,
                     std::int64_t created_at) {
  // The timestamps come from the arguments, not from `in`, so an update keeps the stored
  // created_at.
  Json data = in.to_json();
  data["created_at"] = created_at;
  data["updated_at"] = now;
  data["expires_at"] = in.expires_at;
  // Both statements number their parameters identically, with id as ?23 in each (the WHERE key, or
  // the last column), so one set of binds below serves either.
  const char* sql = exists
                        ? "UPDATE ict_structures SET symbol = ?1, timeframe = ?2, struct_type = ?3, direction = ?4, "
                          "price_high = ?5, price_low = ?6, current_price = ?7, strength = ?8, status = ?9, "
                          "risk_note = ?10, created_at = ?11, data_json = ?12, sweep_price = ?13, sweep_time = ?14, "
                          "fvg_low = ?15, fvg_high = ?16, fvg_time = ?17, mss_price = ?18, mss_time = ?19, "
                          "invalid_level = ?20, score = ?21, reasons_json = ?22 WHERE id = ?23"
                        : "INSERT INTO ict_structures (symbol, timeframe, struct_type, direction, price_high, "
                          "price_low, current_price, strength, status, risk_note, created_at, data_json, sweep_price, "
                          "sweep_time, fvg_low, fvg_high, fvg_time, mss_price, mss_time, invalid_level, score, "
                          "reasons_json, id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
                          "?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23)";
  SQLite::Statement st(db, sql);
  // Rounded half away from zero, so 72.5 becomes 73; a NaN or infinite score is stored as 0. The
  // same integer fills both strength and score.
  const auto strength = static_cast<std::int64_t>(std::llround(std::isfinite(in.score) ? in.score : 0.0));
  st.bind(1, in.symbol);
  st.bind(2, in.timeframe);
  st.bind(3, in.struct_type);
  st.bind(4, in.direction);
  // price_high and price_low mirror the zone bound again as columns 16 and 15.
  st.bind(5, in.fvg_high);
  st.bind(6, in.fvg_low);
  st.bind(7, in.current_price);
  st.bind(8, strength);
  st.bind(9, in.status);
  st.bind(10, risk_note(in));
  st.bind(11, created_at);
  st.bind(12, dump_json(data));
  bind_opt(st, 13, in.sweep_price);
  bind_opt(st, 14, in.sweep_time);
  st.bind(15, in.fvg_low);
  st.bind(16, in.fvg_high);
  bind_opt(st, 17, in.fvg_time);
  bind_opt(st, 18, in.mss_price);
  bind_opt(st, 19, in.mss_time);
  bind_opt(st, 20, in.invalid_level);
  st.bind(21, strength);
  st.bind(22, dump_json(Json(in.reasons)));
  st.bind(23, in.id);
  st.exec();
}

Json alert_of_row(const SQLite::Statement& st) {
  Json j;
  j["id"] = st.getColumn("id").getString();
  j["currency"] = st.getColumn("currency").getString();
  j["kind"] = st.getColumn("kind").getString();
  j["severity"] = st.getColumn("severity").getString();
  j["title"] = st.getColumn("title").getString();
  j["description"] = st.getColumn("description").isNull() ? "" : st.getColumn("description").getString();
  j["strike"] = column_value(st.getColumn("strike"), true);
  j["expiry"] = st.getColumn("expiry").isNull() ? Json(nullptr) : Json(st.getColumn("expiry").getString());
  j["iv"] = column_value(st.getColumn("iv"), true);
  j["oi"] = column_value(st.getColumn("oi"), true);
  j["volume"] = column_value(st.getColumn("volume"), true);
  j["created_at"] = st.getColumn("created_at").getInt64();
  return j;
}

std::optional<double> number_of(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::string> text_of(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::int64_t save_ict_structures(const std::vector<IctStructure>& structures, std::int64_t now) {
  SQLite::Database db = persistence::get_conn();
  SQLite::Transaction tx = persistence::begin_write(db);
  std::int64_t written = 0;
  for (const IctStructure& s : structures) {
    // A fresh lookup per structure; its row gives the stored status and the first-sighting time to
    // keep.
    SQLite::Statement find(db, "SELECT status, created_at FROM ict_structures WHERE id = ?");
    find.bind(1, s.id);
    if (find.executeStep()) {
      const std::string stored = find.getColumn(0).getString();
      const std::int64_t created = find.getColumn(1).getInt64();
      // Resetting ends the lookup before the write runs on the same connection.
      find.reset();
      IctStructure next = s;
      // A final status stays final, with one exception: a row aged out by
      // the clock while no scan looked, whose bars have since given it a
      // longer life (a sweep whose shift came in time).
      const bool clock_aged = stored == kStatusExpired && s.expires_at > now;
      // A stored status of rank 4 stays, unless the incoming status also has rank 4 or the row was
      // only aged out by the clock. Example: a stored expired row whose new record expires after
      // now takes the scan's status again.
      if (status_rank(stored) == 4 && status_rank(s.status) != 4 && !clock_aged) next.status = stored;
      write_structure(db, next, now, true, created);
    } else {
      // A new row takes `now` as its first sighting.
      write_structure(db, s, now, false, now);
    }
    // Counts every structure, updated or inserted.
    ++written;
  }
  // Stored structures that have outlived their age, seen by this scan or not.
  SQLite::Statement age(db, std::string("UPDATE ict_structures SET status = 'expired' WHERE ") + kActiveSql + " AND " +
                                kExpiresSql + " IS NOT NULL AND " + kExpiresSql + " <= ?");
  age.bind(1, now);
  age.exec();
  tx.commit();
  return written;
}

std::vector<Json> list_ict_structures(bool active_only, double min_strength, const std::optional<std::string>& symbol,
                                      std::int64_t limit, std::int64_t now) {
  SQLite::Database db = persistence::get_conn();
  // Compares the exact score from data_json when present, else the column, the same expression the
  // ordering uses.
  std::string sql = std::string(kStructureColumns) +
                    " WHERE COALESCE(json_extract(data_json, '$.score'), score) >= ?";
  if (active_only) {
    sql += std::string(" AND ") + kActiveSql + " AND (" + kExpiresSql + " IS NULL OR " + kExpiresSql + " > ?)";
  }
  if (symbol) sql += " AND UPPER(symbol) = ?";
  // Ties on score go newest first, then by id, so the order is fully determined.
  sql += " ORDER BY COALESCE(json_extract(data_json, '$.score'), score) DESC, created_at DESC, id LIMIT ?";
  SQLite::Statement st(db, sql);
  // Placeholders are plain `?` numbered by position, so binds must follow the order in which the
  // clauses were appended.
  int k = 1;
  st.bind(k++, min_strength);
  if (active_only) st.bind(k++, now);
  if (symbol) st.bind(k++, upper(*symbol));
  // SQLite treats a negative LIMIT as no limit.
  st.bind(k, limit);
  return collect_structures(st, now);
}

std::optional<Json> get_ict_structure(const std::string& id, std::int64_t now) {
  SQLite::Database db = persistence::get_conn();
  // Applies the same read-time expiry as listing, but returns the row whatever its status.
  SQLite::Statement st(db, std::string(kStructureColumns) + " WHERE id = ?");
  st.bind(1, id);
  if (!st.executeStep()) return std::nullopt;
  return structure_of_row(st, now);
}

std::int64_t save_options_alerts(const std::vector<Json>& alerts) {
  SQLite::Database db = persistence::get_conn();
  SQLite::Transaction tx = persistence::begin_write(db);
  std::int64_t written = 0;
  for (const Json& a : alerts) {
    // Replacing on the id means an alert whose id is already stored overwrites that row with the
    // newer values.
    SQLite::Statement st(db,
                         "INSERT OR REPLACE INTO options_alerts (id, currency, kind, severity, title, description, "
                         "strike, expiry, iv, oi, volume, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // A missing id, currency, kind, title or created_at makes at() throw; the transaction is then
    // never committed, so no alert of the batch is kept.
    st.bind(1, a.at("id").get<std::string>());
    st.bind(2, a.at("currency").get<std::string>());
    st.bind(3, a.at("kind").get<std::string>());
    // A missing severity defaults to "info"; a present one that is not a string throws.
    st.bind(4, a.value("severity", std::string("info")));
    st.bind(5, a.at("title").get<std::string>());
    st.bind(6, text_of(a, "description").value_or(""));
    // An absent or non-numeric value binds NULL rather than failing.
    bind_opt(st, 7, number_of(a, "strike"));
    bind_opt(st, 8, text_of(a, "expiry"));
    bind_opt(st, 9, number_of(a, "iv"));
    bind_opt(st, 10, number_of(a, "oi"));
    bind_opt(st, 11, number_of(a, "volume"));
    st.bind(12, a.at("created_at").get<std::int64_t>());
    st.exec();
    ++written;
  }
  tx.commit();
  return written;
}

std::vector<Json> list_options_alerts(const std::optional<std::string>& severity,
                                      const std::optional<std::string>& currency, std::int64_t limit) {
  SQLite::Database db = persistence::get_conn();
  std::string sql =
      "SELECT id, currency, kind, severity, title, description, strike, expiry, iv, oi, volume, created_at "
      "FROM options_alerts WHERE 1 = 1";
  // Severity matches exactly, case included; currency is compared upper-cased on both sides.
  if (severity) sql += " AND severity = ?";
  if (currency) sql += " AND UPPER(currency) = ?";
  sql += " ORDER BY created_at DESC, id LIMIT ?";
  SQLite::Statement st(db, sql);
  int k = 1;
  if (severity) st.bind(k++, *severity);
  if (currency) st.bind(k++, upper(*currency));
  st.bind(k, limit);
  std::vector<Json> out;
  while (st.executeStep()) out.push_back(alert_of_row(st));
  return out;
}

std::optional<Json> get_options_status(const std::string& currency) {
  SQLite::Database db = persistence::get_conn();
  SQLite::Statement st(db, "SELECT data_json FROM options_status WHERE currency = ?");
  st.bind(1, currency);
  if (!st.executeStep()) return std::nullopt;
  auto parsed = persistence::parse_json_text(st.getColumn(0).getString());
  // A row that does not parse to a non-empty object reads as no status, the same as a currency
  // never scanned.
  if (!parsed || !parsed->is_object() || parsed->empty()) return std::nullopt;
  return parsed;
}

void save_options_status(const std::string& currency, const Json& status) {
  SQLite::Database db = persistence::get_conn();
  SQLite::Transaction tx = persistence::begin_write(db);
  // Replacing keeps one row per currency, holding the latest scan.
  SQLite::Statement st(db, "INSERT OR REPLACE INTO options_status (currency, data_json, scanned_at) VALUES (?, ?, ?)");
  st.bind(1, currency);
  st.bind(2, dump_json(status));
  const auto at = status.find("scanned_at");
  // The column copies the status's integer scanned_at, or 0 when it is missing or not an integer.
  st.bind(3, at != status.end() && at->is_number_integer() ? at->get<std::int64_t>() : std::int64_t{0});
  st.exec();
  tx.commit();
}

}  // namespace orvex::scanner::repo
