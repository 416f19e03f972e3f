#pragma once
// A backtest request (the body of the backtest routes and the options of
// `orvex-cli backtest`), its effective strategy parameters, and the two
// failures a run reports per symbol.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace orvex::backtest {

// The request cannot be run (bad strategy type, parameters or steps, too
// little history).
class BacktestValidationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The history could not be had.
class BacktestMarketDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BacktestRequest {
  std::string symbol = "BTC-PERP";
  std::vector<std::string> symbols{};  // when non-empty, replaces `symbol`
  std::int64_t days = 45;
  std::int64_t leverage = 10;
  double margin = 200.0;
  std::string strategy_type = "momentum_breakout";
  std::int64_t swing_n = 4;
  std::optional<std::int64_t> breakout_bars{};
  std::optional<double> sl_atr_mult{};
  std::optional<double> min_slope{};
  std::optional<double> min_vol_ratio{};
  std::optional<std::int64_t> lookback_bars{};
  std::optional<double> sweep_buffer_pct{};
  std::optional<std::int64_t> reclaim_max_bars{};
  std::optional<double> min_sweep_atr{};
  std::optional<bool> trend_filter{};
  double rr_target = 3.0;
  std::int64_t max_hold_bars = 48;
  std::int64_t ema_period = 50;
  double taker_fee_pct = 0.045;
  double slippage_pct = 0.02;
  double oos_frac = 0.3;
  std::optional<std::string> strategy_id{};
  Json params = Json::object();  // explicit strategy parameters; win over the flat fields
  Json steps = Json::array();    // pipeline steps without a stored strategy

  // `symbols` when non-empty, else `symbol`.
  std::vector<std::string> symbol_list() const;
};

// Every field, defaults included, in declaration order (nulls as null).
Json to_json(const BacktestRequest& request);

// The flat strategy fields swing_n, rr_target, max_hold_bars, ema_period,
// breakout_bars, sl_atr_mult, min_slope, min_vol_ratio, lookback_bars,
// sweep_buffer_pct, reclaim_max_bars, min_sweep_atr, trend_filter (those
// that are null left out), overlaid with every non-null entry of `params`.
Json effective_params(const BacktestRequest& request);

}  // namespace orvex::backtest
