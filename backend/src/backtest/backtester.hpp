#pragma once
// The backtest engine: runs one strategy over history arrays and simulates
// its trades. Exactly reproducible: the same arrays, strategy and settings
// always give the same trades, bit for bit (no clock, no randomness, one
// order of arithmetic).
//
// Rules of the simulation
// - Bars: four parallel arrays, oldest first (highs, lows, closes, open
//   times). Bars carry no opens: a bar opens at the previous bar's close. The
//   bar length is the smallest step between consecutive open times.
// - One position at a time. A signal is taken only when flat, on a bar after
//   the previous trade's exit bar; a signal on the last bar is not taken
//   (no later bar could manage it). Signals whose prices do not make a trade
//   (not finite and positive, or a long without stop < entry < target, a
//   short without target < entry < stop) are skipped.
// - Entry at the signal's entry price moved against the trader by the
//   slippage (the fill); size = margin × leverage / fill, so the notional is
//   margin × leverage.
// - Exits, from the bar after the entry bar on, first match wins:
//   1. the bar opens at or beyond the liquidation price: liquidation;
//   2. the bar opens at or beyond the stop: exit at that open (a gap fills at
//      the first price there is), reason "stop_loss";
//   3. the bar's low (long) or high (short) reaches the stop or the
//      liquidation price: exit at whichever of the two comes first on the
//      way from the open (the liquidation when they coincide); a bar that
//      also reaches the target still exits here, because bars have no inner
//      order and the worst is assumed;
//   4. the bar's high (long) or low (short) reaches the target: exit at the
//      target, reason "take_profit";
//   5. the bar is the max_hold_bars-th after the entry bar: exit at its
//      close, reason "max_hold";
//   6. the bar is the last one: exit at its close, reason "end_of_data".
//   Every exit price except a liquidation's is moved against the trader by
//   the slippage.
// - Fees: the taker fee on notional at entry (size × entry fill) and at exit
//   (size × exit fill).
// - Funding: for every hour boundary strictly between the entry bar's close
//   and the exit bar's close, notional × that hour's rate (FundingRates: the
//   recorded rate, else the documented constant); a long pays a positive
//   rate, a short receives it. The position is taken as open until the exit
//   bar's close, which only matters for bars longer than an hour.
// - Liquidation price, as live: long fill × (1 − 1/leverage + 0.005), short
//   fill × (1 + 1/leverage − 0.005), kept unrounded (rounding it to cents,
//   as the live record shows it, would liquidate sub-dollar coins at entry).
//   A liquidation exits at that price with gross = −margin and no exit fee:
//   the exchange keeps what is left. Entry fee and funding are still paid.
// - Trade: gross = size × (exit fill − entry fill) for a long, the reverse for
//   a short; net = gross − fees − funding. entry_ts and exit_ts are the open
//   times of the entry and exit bars.
//
// Summary (of the whole run and of each out-of-sample segment)
// - The account is the margin of the one position allowed at a time; sizes
//   do not compound. Equity = margin + cumulative net.
// - Equity curve: the start (first bar's time, the margin), one point per
//   trade at its exit bar's time, and the end (last bar's time, or the last
//   exit when that is later).
// - winrate: percent of trades with net > 0; fees_usd and funding_usd are
//   costs (funding received is negative); net_pnl_usd = gross − fees −
//   funding.
// - max_drawdown_pct: the largest fall of the curve from its running peak, in
//   percent of that peak (swings inside open trades are not counted).
// - sharpe: daily net PnL over every UTC day of the range (days without an
//   exit count as 0; a trade counts on its exit day), mean over sample
//   standard deviation, annualised by √365 (crypto trades every day); 0 with
//   fewer than two days or no variation.
// - profit_factor: sum of winning nets over the absolute sum of losing nets,
//   capped at 999 (also when nothing lost but something won); 0 without wins.
// - trades_per_day: trades over the days the bars span (bars × bar length).
// - Rounded for presentation: winrate, money and drawdown to 2 decimals,
//   sharpe, profit factor and trades per day to 3. Trades are not rounded.
//
// Out-of-sample split
// - The last floor(bars × oos_frac) bars are out of sample; split_at_ts is
//   the first of them (one bar length after the last bar when there are
//   none). The split divides the trades of the one full run by entry bar, so
//   in-sample and out-of-sample add up to the whole and the strategy enters
//   the out-of-sample part warmed up, as it would live.
// - Verdict: "failed" when the out-of-sample part has no trade or a net PnL
//   at or below 0; "robust" when, besides, the in-sample net PnL is positive
//   and the out-of-sample net per trade is at least half the in-sample one;
//   "degraded" otherwise (profitable out of sample, but with less than half
//   the in-sample edge, or without one).
//
// How the strategy is asked
// - Strategies with iter_signals() run over the whole arrays through
//   scan_signals(): while a position is open the scan is told to resume after
//   the exit bar, so stateless strategies skip those bars and stateful ones
//   (pipelines) keep running them and their signals are dropped.
// - Others through signal_fn() at the bars where the backtest is flat.
// - Others bar by bar through generate() on every prefix (such a strategy
//   may keep state, so it sees every bar); signals while a position is open
//   are dropped.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>

#include "backtest/cost_model.hpp"
#include "backtest/funding_rates.hpp"
#include "backtest/results.hpp"
#include "strategy/strategy.hpp"

namespace orvex::backtest {

// The four history arrays, oldest first. The run does not copy them.
struct History {
  std::span<const double> highs;
  std::span<const double> lows;
  std::span<const double> closes;
  std::span<const std::int64_t> times;
};

struct RunSettings {
  int leverage = 10;
  double margin_usd = 200.0;
  int max_hold_bars = 48;
  double oos_frac = 0.3;
};

// A fresh strategy instance on every call.
using StrategyFactory = std::function<std::unique_ptr<strategy::Strategy>()>;
// Reports the share of the bars done, in [0, 1]; answering false cancels
// the run.
using ProgressFn = std::function<bool(double)>;

// The run was cancelled through its progress callback.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("回测已取消") {}
};

class Backtester {
 public:
  explicit Backtester(CostModel cost, FundingRates funding = FundingRates());

  // Throws std::invalid_argument for unusable input (no bars, arrays of
  // unequal length, times not strictly ascending, a price that is not finite
  // and positive, leverage below 1, a margin that is not positive, a hold
  // limit below 1, oos_frac outside [0, 1)), Cancelled when `progress`
  // answered false, and whatever the strategy throws.
  BacktestRun run(const History& history, strategy::Strategy& strategy,
                  const RunSettings& settings, const ProgressFn& progress = {}) const;

  // The same with the strategy made by `make_strategy`.
  BacktestRun run_with_oos(const History& history, const StrategyFactory& make_strategy,
                           double oos_frac, int leverage, double margin_usd, int max_hold_bars,
                           const ProgressFn& progress = {}) const;

  const CostModel& cost() const { return cost_; }
  const FundingRates& funding() const { return funding_; }

 private:
  CostModel cost_;
  FundingRates funding_;
};

// Helpers shared with tests and benchmarks.
// The liquidation price of a fill.
double liquidation_price(bool is_long, double fill, int leverage);

}  // namespace orvex::backtest
