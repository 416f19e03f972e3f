#include "catalog/strategy_catalog.hpp"

#include <algorithm>
#include <map>

#include "core/pyfmt.hpp"
#include "persistence/db.hpp"
#include "persistence/state_repo.hpp"
#include "persistence/strategy_repo.hpp"
#include "strategy/block_registry.hpp"

namespace orvex::catalog {
namespace {

constexpr std::int64_t kPerformanceTrades = 1000;

std::vector<Json> items(std::vector<Json> records) {
  for (Json& r : records) r = to_item(std::move(r));
  return records;
}

std::optional<Json> item(std::optional<Json> record) {
  if (!record) return std::nullopt;
  return to_item(std::move(*record));
}

// The text of a trade field, when it holds a non-empty one.
std::optional<std::string> text_field(const Json& trade, const char* key) {
  auto it = trade.find(key);
  if (it == trade.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

Json to_item(Json record) {
  for (const auto& [column, key] : {std::pair{"params_json", "params"}, std::pair{"steps_json", "steps"}}) {
    auto it = record.find(column);
    if (it == record.end() || !it->is_string()) continue;
    std::optional<Json> parsed = persistence::parse_json_text(it->get_ref<const std::string&>());
    record.erase(column);
    record[key] = parsed ? std::move(*parsed) : Json(nullptr);
  }
  if (!record.contains("steps") || record["steps"].is_null()) record["steps"] = Json::array();
  if (!record.contains("params") || record["params"].is_null()) record["params"] = Json::object();
  return record;
}

std::vector<Json> list_strategies(const std::optional<std::string>& status) {
  std::vector<Json> all = items(persistence::list_strategies());
  if (!status) return all;
  std::vector<Json> out;
  for (Json& s : all) {
    auto it = s.find("status");
    if (it != s.end() && it->is_string() && it->get_ref<const std::string&>() == *status) {
      out.push_back(std::move(s));
    }
  }
  return out;
}

std::vector<Json> list_lab_strategies() { return items(persistence::list_lab_strategies()); }

std::optional<Json> get_strategy(const std::string& id) { return item(persistence::get_strategy(id)); }

Json create_strategy(const StrategyCreate& c) {
  persistence::NewStrategy s;
  s.name = c.name;
  s.strategy_type = c.strategy_type;
  s.params = c.params;
  s.steps = c.steps;
  s.description = c.description;
  s.status = c.status;
  return to_item(persistence::create_strategy(s));
}

std::optional<Json> update_strategy(const std::string& id, const Json& changes) {
  Json updates = Json::object();
  for (const auto& entry : changes.items()) {
    if (entry.value().is_null()) continue;
    if (entry.key() == "params") {
      updates["params_json"] = dump_json(entry.value());
    } else if (entry.key() == "steps") {
      updates["steps_json"] = dump_json(entry.value());
    } else {
      updates[entry.key()] = entry.value();
    }
  }
  return item(persistence::update_strategy(id, updates));
}

std::optional<Json> approve_strategy(const std::string& id) {
  return item(persistence::approve_lab_strategy(id));
}

std::optional<Json> archive_strategy(const std::string& id) {
  return item(persistence::archive_strategy(id));
}

bool delete_strategy(const std::string& id) { return persistence::delete_strategy(id); }

Json default_config() {
  return Json{{"name", "momentum_breakout_5m"},
              {"params", Json{{"swing_n", 4}, {"rr_target", 3.0}, {"max_hold_bars", 48}, {"ema_period", 50}}}};
}

std::vector<Json> performance() {
  struct Group {
    std::string id;
    std::int64_t trades = 0;
    std::int64_t wins = 0;
    double net = 0.0;
  };
  std::vector<Group> groups;
  std::map<std::string, std::size_t> index;
  for (const Json& trade : persistence::list_closed_trades(kPerformanceTrades)) {
    const std::string id =
        text_field(trade, "strategy_id").value_or(text_field(trade, "strategy").value_or("unknown"));
    auto [it, fresh] = index.try_emplace(id, groups.size());
    if (fresh) groups.push_back(Group{id});
    Group& g = groups[it->second];
    double pnl = 0.0;
    auto p = trade.find("realized_pnl");
    if (p != trade.end() && p->is_number()) pnl = p->get<double>();
    ++g.trades;
    if (pnl >= 0.0) ++g.wins;
    g.net += pnl;
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return a.trades > b.trades; });
  std::vector<Json> rows;
  for (const Group& g : groups) {
    Json row = Json::object();
    row["strategy_id"] = g.id;
    row["trades"] = g.trades;
    row["winrate"] = pyfmt::round(static_cast<double>(g.wins) / static_cast<double>(g.trades) * 100.0, 1);
    row["net_pnl"] = pyfmt::round(g.net, 2);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string block_role(std::string_view name) {
  if (contains(name, "entry") || name == "entry_market") return "execute";
  if (contains(name, "mss") || contains(name, "ifvg")) return "confirm";
  if (contains(name, "sl") || contains(name, "tp")) return "manage";
  if (contains(name, "ema") || contains(name, "atr") || contains(name, "rsi") ||
      contains(name, "macd") || name == "lsr_filter") {
    return "filter";
  }
  return "trigger";
}

Json list_blocks() {
  Json out = Json::array();
  for (const strategy::BlockMeta* meta : strategy::list_block_meta()) {
    Json b = Json::object();
    b["block"] = meta->name;
    b["label"] = meta->label;
    b["category"] = meta->category;
    b["role"] = block_role(meta->name);
    b["produces_direction"] = meta->produces_direction;
    b["params_schema"] = meta->params_schema;
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace orvex::catalog
