#include "backtest/plan.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

#include "market/aggregate.hpp"
#include "strategy/bars.hpp"
#include "strategy/strategy_params.hpp"

namespace orvex::backtest {
namespace {

constexpr int kDefaultHoldBars = 48;

CostModel cost_of(const BacktestRequest& r) {
  try {
    return CostModel(r.taker_fee_pct, r.slippage_pct);
  } catch (const std::invalid_argument& e) {
    throw BacktestValidationError(e.what());
  }
}

int as_int(std::int64_t v, const char* name) {
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    throw BacktestValidationError(std::string(name) + " 超出范围：" + std::to_string(v));
  }
  return static_cast<int>(v);
}

// The effective max_hold_bars as an integer; `fallback` when absent.
int hold_of(const Json& effective, int fallback) {
  int hold = fallback;
  try {
    strategy::ParamReader(effective, "backtest").read("max_hold_bars", hold);
  } catch (const std::invalid_argument& e) {
    throw BacktestValidationError(e.what());
  }
  return hold;
}

Json field_or(const std::optional<Json>& record, const char* key, Json fallback) {
  if (!record || !record->is_object()) return fallback;
  auto it = record->find(key);
  if (it == record->end() || it->is_null()) return fallback;
  return *it;
}

}  // namespace

BacktestPlan BacktestPlan::make(const BacktestRequest& request,
                                const std::optional<Json>& stored_strategy,
                                const std::string& strategy_name) {
  BacktestPlan plan(cost_of(request));
  plan.effective_ = effective_params(request);
  plan.name_ = strategy_name;
  plan.type_ = request.strategy_type;
  plan.pipeline_ = request.strategy_type == "pipeline";
  plan.settings_.leverage = as_int(request.leverage, "leverage");
  plan.settings_.margin_usd = request.margin;
  plan.settings_.oos_frac = request.oos_frac;

  if (plan.pipeline_) {
    Json steps;
    Json pipeline_params;
    if (stored_strategy) {
      steps = field_or(stored_strategy, "steps", Json::array());
      pipeline_params = field_or(stored_strategy, "params", Json::object());
    } else if (request.steps.is_array() && !request.steps.empty()) {
      steps = request.steps;
      pipeline_params = request.params;
    } else {
      throw BacktestValidationError("管道策略需要 steps 数据（来自策略配置或 ad-hoc 传入）");
    }
    if (!steps.is_array() || steps.empty()) throw BacktestValidationError("管道策略缺少 steps 数据");
    try {
      plan.options_ = strategy::pipeline_options_from_json(pipeline_params);
      // Checks every step's form now rather than on the first bar.
      (void)strategy::build_pipeline(plan.name_, steps, plan.options_);
    } catch (const std::invalid_argument& e) {
      throw BacktestValidationError(e.what());
    }
    plan.steps_ = std::move(steps);
    plan.interval_ = "5m";
    plan.settings_.max_hold_bars = hold_of(plan.effective_, kDefaultHoldBars);
  } else {
    try {
      const strategy::BuiltStrategy built = strategy::build_strategy(plan.type_, plan.effective_);
      plan.interval_ = built.interval;
    } catch (const std::invalid_argument& e) {
      throw BacktestValidationError(e.what());
    }
    plan.settings_.max_hold_bars = hold_of(plan.effective_, as_int(request.max_hold_bars, "max_hold_bars"));
  }

  // The checks the backtester would make, before any history is fetched.
  if (plan.settings_.leverage < 1) {
    throw BacktestValidationError("leverage 需至少为 1，收到 " +
                                  std::to_string(plan.settings_.leverage));
  }
  if (!(plan.settings_.margin_usd > 0.0) || !std::isfinite(plan.settings_.margin_usd)) {
    throw BacktestValidationError("margin 需为正数");
  }
  if (plan.settings_.max_hold_bars < 1) {
    throw BacktestValidationError("max_hold_bars 需至少为 1，收到 " +
                                  std::to_string(plan.settings_.max_hold_bars));
  }
  if (!(plan.settings_.oos_frac >= 0.0 && plan.settings_.oos_frac < 1.0)) {
    throw BacktestValidationError("oos_frac 需在 [0, 1) 内");
  }
  return plan;
}

BacktestRun BacktestPlan::run(const market::BarSeries& bars, const FundingRates& funding,
                              const ProgressFn& progress) const {
  const Backtester backtester(cost_, funding);
  const History history{bars.h, bars.l, bars.c, bars.t};
  // Kept alive for the whole run: pipelines hold views of them.
  market::BarSeries hours;
  market::BarSeries days;
  std::optional<strategy::Bars> base_bars;
  StrategyFactory make;
  if (pipeline_) {
    hours = market::aggregate_5m_to_1h(bars);
    days = market::aggregate_5m_to_1d(bars);
    base_bars.emplace(bars.h, bars.l, bars.c, bars.t);
    make = [this, &hours, &days, &base_bars]() -> std::unique_ptr<strategy::Strategy> {
      auto p = std::make_unique<strategy::SequentialPipeline>(
          strategy::build_pipeline(name_, steps_, options_));
      p->set_multi_tf_bars(*base_bars, strategy::Bars(hours.h, hours.l, hours.c, hours.t),
                           strategy::Bars(days.h, days.l, days.c, days.t));
      return p;
    };
  } else {
    make = [this]() { return strategy::build_strategy(type_, effective_).strategy; };
  }
  try {
    return backtester.run_with_oos(history, make, settings_.oos_frac, settings_.leverage,
                                   settings_.margin_usd, settings_.max_hold_bars, progress);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::invalid_argument& e) {
    throw BacktestValidationError(e.what());
  }
}

}  // namespace orvex::backtest
