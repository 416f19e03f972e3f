#pragma once
// How the search scores a candidate, judges it out of sample and corrects its
// best figure for the number of candidates tried.
//
// Fitness (in-sample trades only; r_j = net PnL of trade j / margin):
//   SR        = mean(r) / sd(r), the per-trade Sharpe (sample sd; 0 with fewer
//               than 2 trades or no spread)
//   shrunk    = SR × n / (n + 20)             few trades pull it towards 0
//   DD        = max drawdown of the in-sample equity, as a fraction of its peak
//   SR_k      = shrunk per-trade Sharpe of the trades entered in each of
//               k = 4 equal in-sample sub-periods (0 with fewer than 2 trades)
//   dispersion = standard deviation of the four SR_k
//   fitness   = shrunk − 0.25 × DD − 0.5 × dispersion
//   and, when n < min_trades, fitness − 1 − (min_trades − n) / min_trades,
//   which puts such a candidate below every one with enough trades of any
//   plausible figure. min_trades = clamp(in-sample days / 2, 5, 30).
//
// Verdict of a top candidate on the held-out part (first rule that holds):
//   "insufficient_trades" (样本不足) fewer out-of-sample trades than
//                         clamp(out-of-sample days / 2, 3, 15);
//   "overfit" (过拟合)     out-of-sample net PnL <= 0;
//   "robust" (稳健)        in-sample mean trade return > 0 and the
//                         out-of-sample one at least half of it;
//   "degraded" (衰减)      otherwise (profitable, but with less than half the
//                         in-sample edge).
//
// Deflated Sharpe ratio (Bailey & López de Prado, 2014) of the best candidate:
//   SR0 = sqrt(V) × ((1 − γ) Φ⁻¹(1 − 1/N) + γ Φ⁻¹(1 − 1/(N e)))
//   DSR = Φ((SR − SR0) √(T − 1) / √(1 − g3 SR + (g4 − 1)/4 SR²))
// with SR the best's per-trade Sharpe over its T in-sample trades, g3 and g4
// their skewness and (non-excess) kurtosis, N the distinct candidates
// evaluated, V the variance of the per-trade Sharpe across those with at
// least two trades and γ Euler's constant. DSR is the probability that the
// best figure reflects skill rather than the luck of trying N candidates.
// The candidates are related, so N overstates the independent trials and the
// correction errs on the side of caution.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "backtest/results.hpp"
#include "core/json.hpp"

namespace orvex::search {

inline constexpr double kShrinkTrades = 20.0;
inline constexpr double kDrawdownWeight = 0.25;
inline constexpr double kDispersionWeight = 0.5;
inline constexpr std::size_t kSubPeriods = 4;

struct ReturnStats {
  std::size_t n = 0;
  double mean = 0.0;
  double sd = 0.0;
  double sharpe = 0.0;    // mean / sd, 0 when undefined
  double skew = 0.0;      // population moments, 0 when undefined
  double kurtosis = 3.0;  // non-excess
};
ReturnStats return_stats(std::span<const double> returns);

// Net PnL of each trade over the margin.
std::vector<double> trade_returns(std::span<const backtest::TradeDetail> trades, double margin_usd);

// The least number of in-sample trades (and out-of-sample trades) a candidate
// needs, from the days the part covers.
std::size_t min_trades_for(double days);
std::size_t min_oos_trades_for(double days);

struct Fitness {
  double value = 0.0;
  double sharpe = 0.0;  // per trade, unshrunk
  double shrunk = 0.0;
  double dispersion = 0.0;
  double drawdown = 0.0;  // fraction
  std::size_t trades = 0;
  bool enough_trades = false;
};

// `trades` of a run over `bars` in-sample bars (entry indexes 0..bars-1);
// `max_drawdown_pct` from the run's summary.
Fitness fitness_of(std::span<const backtest::TradeDetail> trades, std::size_t bars, double margin_usd,
                   double max_drawdown_pct, std::size_t min_trades);

// The figures of one part: trades, win_rate, return_pct (net PnL / margin in
// percent), net_pnl_usd, max_drawdown_pct, sharpe (the backtester's daily
// annualised one), trade_sharpe (per trade), profit_factor, trades_per_day,
// bars.
Json segment_json(const backtest::BacktestSummary& summary, std::span<const backtest::TradeDetail> trades,
                  double margin_usd, std::int64_t bars);

struct Verdict {
  std::string code;
  std::string label;
};
Verdict verdict_of(std::span<const double> in_sample_returns, std::span<const double> oos_returns,
                   double oos_net, std::size_t min_oos_trades);

struct DeflatedSharpe {
  double sharpe = 0.0;
  double expected_max_sharpe = 0.0;
  std::size_t trials = 0;
  std::size_t trades = 0;
  double skewness = 0.0;
  double kurtosis = 3.0;
  double probability = 0.0;
};
DeflatedSharpe deflated_sharpe(std::span<const double> best_returns, std::span<const double> trial_sharpes,
                               std::size_t trials);
Json to_json(const DeflatedSharpe& d);

// Φ and its inverse.
double normal_cdf(double x);
double normal_quantile(double p);

}  // namespace orvex::search
