#pragma once
// How a backtest request runs on bars: the strategy it builds (exactly as
// the live engine builds it, through the one factory), on which interval
// and with which hold limit, and the backtester run itself. Shared by the
// backtest service and `orvex-cli backtest`, so both give the same result
// on the same bars.
#include <optional>
#include <string>

#include "backtest/backtester.hpp"
#include "backtest/request.hpp"
#include "core/json.hpp"
#include "market/bar_series.hpp"
#include "strategy/factory.hpp"

namespace orvex::backtest {

class BacktestPlan {
 public:
  // `stored_strategy`: the strategy record of the request's strategy_id, when
  // there is one (its steps and params serve pipelines); `strategy_name`
  // names pipeline instances. Throws BacktestValidationError:
  // - a pipeline without steps: "管道策略需要 steps 数据（来自策略配置或 ad-hoc
  //   传入）" when neither a stored strategy nor the request gives any, "管道策略
  //   缺少 steps 数据" when the stored strategy has none;
  // - an unknown type or a parameter of the wrong kind: the factory's text;
  // - costs, leverage, margin, hold limit or oos_frac the backtester refuses.
  static BacktestPlan make(const BacktestRequest& request, const std::optional<Json>& stored_strategy,
                           const std::string& strategy_name);

  bool is_pipeline() const { return pipeline_; }
  // "5m" for pipelines; the factory's interval for other types.
  const std::string& interval() const { return interval_; }
  int max_hold_bars() const { return settings_.max_hold_bars; }
  const RunSettings& settings() const { return settings_; }
  const CostModel& cost() const { return cost_; }
  const Json& effective() const { return effective_; }

  // Runs the backtester over `bars` of interval(); a pipeline also receives
  // their hourly and daily aggregates (incomplete last buckets dropped).
  // Throws BacktestValidationError for bars the backtester refuses,
  // Cancelled when `progress` answered false.
  BacktestRun run(const market::BarSeries& bars, const FundingRates& funding,
                  const ProgressFn& progress = {}) const;

 private:
  BacktestPlan(CostModel cost) : cost_(cost) {}

  CostModel cost_;
  RunSettings settings_;
  bool pipeline_ = false;
  std::string type_;
  std::string interval_ = "5m";
  std::string name_;
  Json effective_ = Json::object();
  Json steps_ = Json::array();
  strategy::PipelineOptions options_{};
};

}  // namespace orvex::backtest
