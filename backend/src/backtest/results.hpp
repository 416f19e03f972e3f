#pragma once
// The records a backtest produces, with their JSON forms (the field names
// and order the stored runs and the API use). Times are epoch ms, money USD,
// percentages percent values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace orvex::backtest {

struct BacktestSummary {
  std::int64_t trades = 0;
  double winrate = 0.0;  // percent of trades with a positive net
  double gross_pnl_usd = 0.0;
  double fees_usd = 0.0;     // fees paid (a cost, positive)
  double funding_usd = 0.0;  // funding paid (positive) or received (negative)
  double net_pnl_usd = 0.0;  // gross - fees - funding
  double max_drawdown_pct = 0.0;
  double sharpe = 0.0;
  double profit_factor = 0.0;
  double trades_per_day = 0.0;
};

struct EquityPoint {
  std::int64_t t = 0;
  double equity = 0.0;
};

struct TradeDetail {
  std::size_t entry_i = 0;  // bar indexes in the arrays given to the run
  std::size_t exit_i = 0;
  std::int64_t entry_ts = 0;  // open times of those bars
  std::int64_t exit_ts = 0;
  std::string side;  // "long" or "short"
  double entry_price = 0.0;  // fills, slippage included
  double exit_price = 0.0;
  double stop = 0.0;
  double tp = 0.0;
  std::string reason;  // see Backtester
  double gross = 0.0;
  double fees = 0.0;
  double funding = 0.0;
  double net = 0.0;

  bool operator==(const TradeDetail&) const = default;
};

struct OosSegment {
  std::int64_t bars = 0;
  BacktestSummary summary;
  std::vector<EquityPoint> equity_curve;
};

struct OosResult {
  double oos_frac = 0.0;
  std::int64_t split_at_ts = 0;
  OosSegment in_sample;
  OosSegment out_of_sample;
  std::string verdict;  // "robust", "degraded" or "failed"
};

// What one run answers.
struct BacktestRun {
  BacktestSummary summary;
  std::vector<EquityPoint> equity_curve;
  std::vector<TradeDetail> trades;
  OosResult oos;
};

Json to_json(const BacktestSummary& s);
Json to_json(const EquityPoint& p);
Json to_json(const TradeDetail& t);
Json to_json(const OosSegment& s);
Json to_json(const OosResult& r);
Json to_json(const std::vector<EquityPoint>& curve);
Json to_json(const std::vector<TradeDetail>& trades);
// The result map: `summary`, `equity_curve`, `trades_detail`, `oos`.
Json to_json(const BacktestRun& run);

}  // namespace orvex::backtest
