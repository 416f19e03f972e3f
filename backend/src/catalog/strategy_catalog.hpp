#pragma once
// The strategy catalog: strategy records as JSON-ready items, their state
// moves ("lab" -> "active" -> "archived", enforced by the repository), live
// performance per strategy, and the descriptions of the building blocks and
// pipeline steps. Blocking (database): worker threads only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace orvex::catalog {

// A repository record as a strategy item: params_json / steps_json texts
// parsed into params / steps, which default to {} and [].
Json to_item(Json record);

// Strategies, oldest first; only those whose status equals `status` when given.
std::vector<Json> list_strategies(const std::optional<std::string>& status = std::nullopt);
std::vector<Json> list_lab_strategies();
std::optional<Json> get_strategy(const std::string& id);

struct StrategyCreate {
  std::string name;
  std::string strategy_type = "momentum_breakout";
  Json params = Json::object();
  Json steps = Json::array();
  std::string description;
  std::string status = "lab";
};
// Throws persistence::DuplicateName when the name is taken.
Json create_strategy(const StrategyCreate& create);

// `changes`: the update body's non-null fields (name, strategy_type, status,
// enabled, params, steps, auto_approve, auto_confidence, auto_max_amount,
// description); params and steps go to the repository as JSON texts.
// nullopt when the strategy is unknown.
std::optional<Json> update_strategy(const std::string& id, const Json& changes);

std::optional<Json> approve_strategy(const std::string& id);
std::optional<Json> archive_strategy(const std::string& id);
bool delete_strategy(const std::string& id);

// {"name": "momentum_breakout_5m", "params": the momentum-breakout defaults}.
Json default_config();

// One entry per strategy type a library record can take, in the factory's
// order: type, label, interval ("5m"/"1h"), params_schema. params_schema maps
// each parameter the type reads to {"type": "int"|"float"|"bool"|"string"|
// "choice", "default", "label"?, "min"?, "max"?, "choices"?}; the defaults
// are the strategy classes' own. "composite" is left out: it is built from
// search settings, never from a stored record.
Json list_strategy_types();

// Per-strategy figures of the latest 1,000 closed trades: strategy_id,
// trades, winrate (percent, 1 decimal), net_pnl (2 decimals); most trades
// first, ties in the order first met.
std::vector<Json> performance();

// The role a block plays in a pipeline, from its name.
std::string block_role(std::string_view block_name);

// One entry per registered block: block, label, category, role,
// produces_direction, params_schema.
Json list_blocks();

}  // namespace orvex::catalog
