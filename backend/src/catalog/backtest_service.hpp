#pragma once
// The backtest service: runs a backtest request over history, symbol by
// symbol, and stores each symbol's run. It fetches and caches the candle
// history (and the funding history, used when it can be had; otherwise the
// backtester's constant rate applies), builds the strategy through the one
// factory, runs the Backtester, adds a thinned candle series for charting
// and stores the run. Blocking (network, disk, database) and stateless:
// worker threads only; several runs may go at once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backtest/request.hpp"
#include "core/json.hpp"
#include "market/bar_series.hpp"
#include "market/history.hpp"

namespace orvex::catalog {

// The chart series of a run: every step-th bar (step = bars / 500, at least
// 1) as {t, o, h, l, c}, `o` being the close step bars earlier (the bar's own
// close for the first step bars) and h, l, c the bar's own values.
Json thin_candles(const market::BarSeries& bars);

struct BacktestServiceOptions {
  std::filesystem::path data_dir;  // where the history caches live
  market::HistoryOptions history;  // endpoints come from the environment
};

// Progress and cancellation of one symbol's run: `progress` gets the share
// done in [0, 1] and answers false to cancel (the run then throws
// backtest::Cancelled at its next check).
struct RunHooks {
  std::function<bool(double)> progress;
};

class BacktestService {
 public:
  explicit BacktestService(BacktestServiceOptions options);

  // One symbol, stored as "{strategy_name} · {symbol}". Answers {id, status
  // "done", symbol, strategy_id, strategy_name, summary}. Throws
  // BacktestValidationError (the request cannot run, or too little history:
  // "{symbol} {interval} 数据不足（{n} 根）" below 100 bars of 1h, 4h or 1d) and
  // BacktestMarketDataError ("{symbol}: {error}" for a history error or an
  // error status); transport failures and other errors propagate as they are.
  Json run_single_symbol(const backtest::BacktestRequest& request, const std::string& symbol,
                         std::int64_t now_ms, const std::optional<Json>& stored_strategy,
                         const std::string& strategy_name, const std::string& strategy_id,
                         const RunHooks& hooks = {}) const;

  // Every symbol of the request in order; errors of single symbols are
  // collected. One symbol requested and run: its answer; otherwise
  // {results, errors (only when there were some)}. Throws
  // BacktestMarketDataError with the joined texts when every symbol failed.
  Json run_backtest(const backtest::BacktestRequest& request, std::int64_t now_ms) const;

  // The strategy id ("standalone" without one), its name ("独立回测" unless
  // the stored strategy names it) and the stored record.
  struct StrategyRef {
    std::string id;
    std::string name;
    std::optional<Json> record;
  };
  static StrategyRef resolve_strategy(const backtest::BacktestRequest& request);

  static std::optional<Json> get_backtest(const std::string& id);
  // Newest first, without equity_curve, trades_detail and candles.
  static std::vector<Json> list_strategy_backtests(const std::string& strategy_id,
                                                   std::int64_t limit = 20);
  static std::optional<Json> get_latest_backtest(const std::string& strategy_id);

 private:
  BacktestServiceOptions options_;
};

}  // namespace orvex::catalog
