#pragma once
// The backtest_runs table: one row per stored backtest run. A run read back
// is a map with id, strategy_id, strategy_name, created_at, status, params
// and the result parts summary, equity_curve, trades_detail, candles and oos
// (each null when the row has none). Every operation opens and closes its
// own connection; database errors propagate as SQLite::Exception.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace orvex::persistence {

// Stores a run: `params` (an object) in params_json; the result's summary,
// equity_curve, trades_detail, candles and oos, each where present, in their
// JSON columns; created_at = now. Answers the new id ("bt_{ms}_{8 hex}").
std::string save_backtest_run(const std::string& strategy_id, const std::string& strategy_name,
                              const Json& params, const Json& result, const std::string& status);

std::optional<Json> get_backtest_run(const std::string& id);

// The runs of a strategy, newest first, at most `limit` (none when limit < 1).
std::vector<Json> list_backtest_runs(const std::string& strategy_id, std::int64_t limit = 20);

// The newest run of a strategy.
std::optional<Json> latest_backtest_run(const std::string& strategy_id);

}  // namespace orvex::persistence
