#pragma once
// The scanner's tables: ict_structures, options_alerts and options_status.
//
// ICT structures. A row's id is the detector's id (coin, timeframe, type,
// direction and anchor bar time), so a structure that a later scan sees
// again updates its row instead of adding a second one: status, score,
// zone, reasons, current price and updated_at follow the latest scan, while
// created_at keeps the first sighting. A final status (invalidated,
// expired) is never replaced by an active one: a later scan over a shorter
// window may no longer see the bar that ended the structure. Only a row the
// clock aged out comes back when a scan gives it an age still to run. Columns:
// price_low / price_high hold the zone, strength the score rounded to an
// integer, score the same, risk_note the level whose close kills the
// structure; data_json holds the whole record (the exact score among it) and
// the bar time at which it expires. A stored structure past that time (by
// the wall clock) reads as "expired" and is no longer active, also before a
// scan has written so; each save writes that status into the rows.
//
// Options alerts. The scanner gives each alert an id that names what it is
// about and the hour it was seen, so the same anomaly found by several scans
// within that hour is one row, replaced by the latest. Options status: one
// row per currency, replaced by each scan.
//
// Each operation opens and closes its own connection (blocking: worker
// threads only); database errors propagate as SQLite::Exception.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "scanner/ict_structure.hpp"

namespace orvex::scanner::repo {

// Inserts or updates each structure; returns the number of rows written.
// `now` (epoch ms) stamps updated_at (and created_at of new rows).
std::int64_t save_ict_structures(const std::vector<IctStructure>& structures, std::int64_t now);

// Structures as contract records, strongest first (then newest). With
// `active_only`, only active statuses not yet past their age; `min_strength`
// compares with `score` (at or above); `symbol` matches the coin ignoring
// case. At most `limit` (a negative limit: all).
std::vector<Json> list_ict_structures(bool active_only, double min_strength, const std::optional<std::string>& symbol,
                                      std::int64_t limit, std::int64_t now);

std::optional<Json> get_ict_structure(const std::string& id, std::int64_t now);

// Inserts or replaces each alert (contract records with an `id`); returns
// the number written.
std::int64_t save_options_alerts(const std::vector<Json>& alerts);

// Newest first; `severity` and `currency` (ignoring case) filter when given.
std::vector<Json> list_options_alerts(const std::optional<std::string>& severity,
                                      const std::optional<std::string>& currency, std::int64_t limit);

// The stored status object of the currency, or nullopt.
std::optional<Json> get_options_status(const std::string& currency);
void save_options_status(const std::string& currency, const Json& status);

}  // namespace orvex::scanner::repo
