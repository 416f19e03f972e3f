#pragma once
// The strategy engine's two logs: every signal (table `signals`) and the
// latest pipeline step state per strategy (table `pipeline_status`). Both
// tables are created by whichever operation uses them first. Each operation
// opens and closes its own connection; database errors propagate as
// SQLite::Exception.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace orvex::persistence {

struct SignalRecord {
  std::string strategy_id;
  std::string strategy_name;
  std::string symbol;
  std::string side;
  double entry = 0.0;
  double stop_loss = 0.0;
  double take_profit = 0.0;
  std::string confidence;
  std::string reason;
  std::int64_t created_at = 0;
};

// Inserts one row with status "logged".
void insert_signal(const SignalRecord& signal);

// Rows (every column), newest created_at first, at most `limit` (a negative
// limit: no limit, as SQLite reads it); only that strategy's when given.
std::vector<Json> list_signals(const std::optional<std::string>& strategy_id, std::int64_t limit);

// The number of rows created at or after `since_ms`.
std::int64_t count_signals_since(std::int64_t since_ms);

struct PipelineStatusRecord {
  std::string strategy_id;
  std::string strategy_name;
  std::string symbol;
  std::string phase;
  std::string steps_json;
  std::int64_t created_at = 0;
};

// Replaces every row of the strategy by this one, in one transaction.
void replace_pipeline_status(const PipelineStatusRecord& status);

// Rows with every column plus `steps` (the parsed steps_json; absent when it
// is not valid JSON), newest first: every row, or the strategy's newest one.
std::vector<Json> list_pipeline_status(const std::optional<std::string>& strategy_id);

// The strategy's rows as above, newest first, at most `limit`.
std::vector<Json> pipeline_status_history(const std::string& strategy_id, std::int64_t limit);

}  // namespace orvex::persistence
