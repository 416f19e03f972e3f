#include "backtest/request.hpp"

namespace orvex::backtest {
namespace {

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

std::vector<std::string> BacktestRequest::symbol_list() const {
  if (!symbols.empty()) return symbols;
  return {symbol};
}

Json to_json(const BacktestRequest& r) {
  Json j = Json::object();
  j["symbol"] = r.symbol;
  j["symbols"] = r.symbols;
  j["days"] = r.days;
  j["leverage"] = r.leverage;
  j["margin"] = r.margin;
  j["strategy_type"] = r.strategy_type;
  j["swing_n"] = r.swing_n;
  j["breakout_bars"] = or_null(r.breakout_bars);
  j["sl_atr_mult"] = or_null(r.sl_atr_mult);
  j["min_slope"] = or_null(r.min_slope);
  j["min_vol_ratio"] = or_null(r.min_vol_ratio);
  j["lookback_bars"] = or_null(r.lookback_bars);
  j["sweep_buffer_pct"] = or_null(r.sweep_buffer_pct);
  j["reclaim_max_bars"] = or_null(r.reclaim_max_bars);
  j["min_sweep_atr"] = or_null(r.min_sweep_atr);
  j["trend_filter"] = or_null(r.trend_filter);
  j["rr_target"] = r.rr_target;
  j["max_hold_bars"] = r.max_hold_bars;
  j["ema_period"] = r.ema_period;
  j["taker_fee_pct"] = r.taker_fee_pct;
  j["slippage_pct"] = r.slippage_pct;
  j["oos_frac"] = r.oos_frac;
  j["strategy_id"] = or_null(r.strategy_id);
  j["params"] = r.params.is_object() ? r.params : Json::object();
  j["steps"] = r.steps.is_array() ? r.steps : Json::array();
  return j;
}

Json effective_params(const BacktestRequest& r) {
  Json p = Json::object();
  p["swing_n"] = r.swing_n;
  p["rr_target"] = r.rr_target;
  p["max_hold_bars"] = r.max_hold_bars;
  p["ema_period"] = r.ema_period;
  auto put = [&p](const char* key, const auto& v) {
    if (v) p[key] = *v;
  };
  put("breakout_bars", r.breakout_bars);
  put("sl_atr_mult", r.sl_atr_mult);
  put("min_slope", r.min_slope);
  put("min_vol_ratio", r.min_vol_ratio);
  put("lookback_bars", r.lookback_bars);
  put("sweep_buffer_pct", r.sweep_buffer_pct);
  put("reclaim_max_bars", r.reclaim_max_bars);
  put("min_sweep_atr", r.min_sweep_atr);
  put("trend_filter", r.trend_filter);
  if (r.params.is_object()) {
    for (const auto& item : r.params.items()) {
      if (!item.value().is_null()) p[item.key()] = item.value();
    }
  }
  return p;
}

}  // namespace orvex::backtest
