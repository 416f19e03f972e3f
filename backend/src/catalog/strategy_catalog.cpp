#include "catalog/strategy_catalog.hpp"

#include <algorithm>
#include <map>

#include "core/pyfmt.hpp"
#include "persistence/db.hpp"
#include "persistence/state_repo.hpp"
#include "persistence/strategy_repo.hpp"
#include "strategy/block_registry.hpp"
#include "strategy/factory.hpp"
#include "strategy/liquidity/btc_sweep_oneshot.hpp"
#include "strategy/liquidity/fvg_mss.hpp"
#include "strategy/liquidity/fvg_reversal.hpp"
#include "strategy/liquidity/liquidity_sweep.hpp"
#include "strategy/liquidity/scalp_sweep.hpp"
#include "strategy/trend/ema_trend.hpp"
#include "strategy/trend/momentum_breakout.hpp"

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


// Parameter descriptors of the type schemas. Defaults come from the classes'
// parameter structs so the form can never drift from what a strategy runs on.
Json int_param(int def, const char* label = nullptr) {
  Json d{{"type", "int"}, {"default", def}};
  if (label != nullptr) d["label"] = label;
  return d;
}
Json float_param(double def, const char* label = nullptr) {
  Json d{{"type", "float"}, {"default", def}};
  if (label != nullptr) d["label"] = label;
  return d;
}
Json bool_param(bool def, const char* label = nullptr) {
  Json d{{"type", "bool"}, {"default", def}};
  if (label != nullptr) d["label"] = label;
  return d;
}
Json choice_param(const std::string& def, std::vector<std::string> choices, const char* label) {
  return Json{{"type", "choice"}, {"default", def}, {"choices", std::move(choices)}, {"label", label}};
}
// The holding limit: backtests and the engine refuse fewer than 1 bar.
Json hold_param(int def) {
  Json d = int_param(def, "最长持仓K线数");
  d["min"] = 1;
  return d;
}

Json type_schema(std::string_view type) {
  namespace s = strategy;
  if (type == "momentum_breakout") {
    const s::MomentumBreakoutParams p;
    return Json{{"swing_n", int_param(p.swing_n, "摆动点半径")},
                {"rr_target", float_param(p.rr_target, "盈亏比目标")},
                {"max_hold_bars", hold_param(p.max_hold_bars)},
                {"ema_period", int_param(p.ema_period, "EMA 周期（0 关闭）")}};
  }
  if (type == "scalp_sweep") {
    const s::ScalpSweepParams p;
    return Json{{"swing_n", int_param(p.swing_n, "摆动点半径")},
                {"lookback_bars", int_param(p.lookback_bars, "回看K线数")},
                {"sweep_buffer_pct", float_param(p.sweep_buffer_pct, "扫单缓冲（%）")},
                {"reclaim_max_bars", int_param(p.reclaim_max_bars, "收回最多K线数")},
                {"rr_target", float_param(p.rr_target, "盈亏比目标")},
                {"max_hold_bars", hold_param(p.max_hold_bars)},
                {"ema_period", int_param(p.ema_period, "EMA 周期")},
                {"atr_period", int_param(p.atr_period, "ATR 周期")},
                {"sl_atr_mult", float_param(p.sl_atr_mult, "止损 ATR 倍数")},
                {"min_sweep_atr", float_param(p.min_sweep_atr, "最小扫单深度（ATR）")},
                {"trend_filter", bool_param(p.trend_filter, "趋势过滤")}};
  }
  if (type == "liquidity_sweep") {
    const s::LiquiditySweepParams p;
    return Json{{"swing_n", int_param(p.swing_n, "摆动点半径")},
                {"sweep_buffer_pct", float_param(p.sweep_buffer_pct, "扫单缓冲（%）")},
                {"max_sweep_lookback", int_param(p.max_sweep_lookback, "扫单回看K线数")},
                {"rr_target", float_param(p.rr_target, "盈亏比目标")},
                {"max_hold_bars", hold_param(p.max_hold_bars)},
                {"ema_period", int_param(p.ema_period, "EMA 周期（0 关闭）")}};
  }
  if (type == "ema_trend") {
    const s::EmaTrendParams p;
    return Json{{"ema_period", int_param(p.ema_period, "EMA 周期")},
                {"breakout_bars", int_param(p.breakout_bars, "突破K线数")},
                {"rr_target", float_param(p.rr_target, "盈亏比目标")},
                {"max_hold_bars", hold_param(p.max_hold_bars)},
                {"sl_atr_mult", float_param(p.sl_atr_mult, "止损 ATR 倍数")},
                {"min_slope", float_param(p.min_slope, "最小 EMA 斜率")},
                {"min_vol_ratio", float_param(p.min_vol_ratio, "最小波动率（ATR/收盘）")},
                {"ema_slope_lookback", int_param(p.ema_slope_lookback, "斜率回看")}};
  }
  if (type == "fvg") {
    const s::FvgReversalParams p;
    return Json{{"fvg_lookback", int_param(p.fvg_lookback, "FVG 有效K线数")},
                {"rr_target", float_param(p.rr_target, "盈亏比目标")},
                {"max_hold_bars", hold_param(p.max_hold_bars)},
                {"sl_buffer_pct", float_param(p.sl_buffer_pct, "止损缓冲（%）")},
                {"ema_period", int_param(p.ema_period, "EMA 周期（0 关闭）")},
                {"require_ema_filter", bool_param(p.require_ema_filter, "EMA 过滤")}};
  }
  if (type == "fvg_mss") {
    const s::FvgMssParams p;
    return Json{{"fvg_lookback", int_param(p.fvg_lookback, "FVG 有效K线数")},
                {"mss_swing_n", int_param(p.mss_swing_n, "MSS 摆动点半径")},
                {"mss_max_wait", int_param(p.mss_max_wait, "MSS 最长等待K线数")},
                {"rr_target", float_param(p.rr_target, "盈亏比目标")},
                {"max_hold_bars", hold_param(p.max_hold_bars)},
                {"sl_buffer_pct", float_param(p.sl_buffer_pct, "止损缓冲（%）")},
                {"sl_mode", choice_param(p.sl_mode, {"fvg_edge", "swing_extreme"}, "止损方式")},
                {"ema_period", int_param(p.ema_period, "EMA 周期（0 关闭）")}};
  }
  if (type == "btc_sweep_oneshot") {
    const s::BtcSweepOneShotParams p;
    return Json{{"sweep_target", float_param(p.sweep_target, "扫单目标价")},
                {"tp1_price", float_param(p.tp1_price, "止盈价 1")},
                {"tp2_price", float_param(p.tp2_price, "止盈价 2")},
                {"sweep_window_minutes", int_param(p.sweep_window_minutes, "有效分钟数")},
                {"ny_deadline_hour", int_param(p.ny_deadline_hour, "截止小时")},
                {"max_hold_bars", hold_param(p.max_hold_bars)},
                {"leverage", int_param(p.leverage, "杠杆")},
                {"margin_usd", float_param(p.margin_usd, "保证金（USD）")},
                {"swing_n", int_param(p.swing_n, "摆动点半径")}};
  }
  if (type == "pipeline") {
    const s::PipelineOptions p;
    return Json{{"direction", choice_param(p.direction, {"both", "long", "short"}, "方向")},
                {"pipeline_window", int_param(p.pipeline_window, "流水线窗口K线数")},
                {"rr_target", float_param(p.rr_target, "盈亏比目标")},
                {"sl_atr_mult", float_param(p.sl_atr_mult, "止损 ATR 倍数")},
                {"cooldown_bars", int_param(p.cooldown_bars, "冷却K线数")},
                {"max_hold_bars", hold_param(s::PipelineSettings{}.max_hold_bars)},
                {"market", Json{{"type", "string"}, {"default", ""}, {"label", "市场（留空为全部）"}}}};
  }
  return Json::object();
}

struct TypeLabel {
  std::string_view type;
  const char* label;
};
constexpr TypeLabel kTypeLabels[] = {
    {"momentum_breakout", "动量突破"}, {"scalp_sweep", "剥头皮扫单"},
    {"liquidity_sweep", "流动性扫单"}, {"ema_trend", "EMA 趋势"},
    {"fvg", "FVG 反转"},               {"fvg_mss", "FVG + MSS"},
    {"btc_sweep_oneshot", "BTC 扫单（单次）"}, {"pipeline", "流水线"},
};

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

Json list_strategy_types() {
  Json out = Json::array();
  for (const std::string& type : strategy::known_types()) {
    const auto it = std::find_if(std::begin(kTypeLabels), std::end(kTypeLabels),
                                 [&](const TypeLabel& l) { return l.type == type; });
    if (it == std::end(kTypeLabels)) continue;  // composite: not a library type
    out.push_back(Json{{"type", type},
                       {"label", it->label},
                       {"interval", strategy::interval_for(type)},
                       {"params_schema", type_schema(type)}});
  }
  return out;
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
