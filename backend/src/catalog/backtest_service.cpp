#include "catalog/backtest_service.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "backtest/plan.hpp"
#include "core/log.hpp"
#include "core/pyfmt.hpp"
#include "net/http_client.hpp"
#include "persistence/backtest_repo.hpp"
#include "persistence/strategy_repo.hpp"

namespace orvex::catalog {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::size_t kChartCandles = 500;
constexpr std::size_t kMinNativeBars = 100;
constexpr const char* kStandaloneId = "standalone";
constexpr const char* kStandaloneName = "独立回测";

// Shares of one symbol's run, for progress.
constexpr double kFetched = 0.08;
constexpr double kBacktestStart = 0.1;
constexpr double kBacktestShare = 0.85;
constexpr double kStoring = 0.96;

bool native_interval(const std::string& interval) {
  return interval == "1h" || interval == "4h" || interval == "1d";
}

std::string join(const std::vector<std::string>& texts, const std::string& sep) {
  std::string out;
  for (const std::string& t : texts) {
    if (!out.empty()) out += sep;
    out += t;
  }
  return out;
}

// Reports progress; throws Cancelled once the hook answers false.
class Reporter {
 public:
  explicit Reporter(const RunHooks& hooks) : hooks_(hooks) {}
  void at(double fraction) {
    last_ = fraction;
    check();
  }
  void check() const {
    if (hooks_.progress && !hooks_.progress(last_)) throw backtest::Cancelled();
  }
  bool inside(double fraction) {
    last_ = kBacktestStart + kBacktestShare * fraction;
    return !hooks_.progress || hooks_.progress(last_);
  }

 private:
  const RunHooks& hooks_;
  double last_ = 0.0;
};

}  // namespace

Json thin_candles(const market::BarSeries& bars) {
  const std::size_t n = bars.size();
  const std::size_t step = std::max<std::size_t>(1, n / kChartCandles);
  Json out = Json::array();
  for (std::size_t i = 0; i < n; i += step) {
    Json c = Json::object();
    c["t"] = bars.t[i];
    c["o"] = i >= step ? bars.c[i - step] : bars.c[i];
    c["h"] = bars.h[i];
    c["l"] = bars.l[i];
    c["c"] = bars.c[i];
    out.push_back(std::move(c));
  }
  return out;
}

BacktestService::BacktestService(BacktestServiceOptions options) : options_(std::move(options)) {}

Json BacktestService::run_single_symbol(const backtest::BacktestRequest& request,
                                        const std::string& symbol, std::int64_t now_ms,
                                        const std::optional<Json>& stored_strategy,
                                        const std::string& strategy_name,
                                        const std::string& strategy_id,
                                        const RunHooks& hooks) const {
  Reporter report(hooks);
  report.at(0.0);
  const backtest::BacktestPlan plan =
      backtest::BacktestPlan::make(request, stored_strategy, strategy_name);
  const std::int64_t start = now_ms - request.days * kDayMs;

  // Waits between history pages are where a cancel takes effect.
  market::HistoryOptions history = options_.history;
  history.sleep = [&report, outer = options_.history.sleep](double seconds) {
    report.check();
    if (outer) {
      outer(seconds);
    } else {
      const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
      while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        report.check();
      }
    }
    report.check();
  };

  market::BarSeries bars;
  const bool native = !plan.is_pipeline() && native_interval(plan.interval());
  try {
    bars = native ? market::history_klines(options_.data_dir, symbol, plan.interval(), start, now_ms,
                                           false, history)
                  : market::history_5m(options_.data_dir, symbol, start, now_ms, false, history);
  } catch (const market::HistoryError& e) {
    throw backtest::BacktestMarketDataError(symbol + ": " + e.what());
  } catch (const std::invalid_argument& e) {
    throw backtest::BacktestMarketDataError(symbol + ": " + e.what());
  } catch (const net::HttpError& e) {
    if (e.status() == 0) throw;  // no answer at all: not a data problem of the symbol
    throw backtest::BacktestMarketDataError(symbol + ": " + e.what());
  }
  if (native && bars.size() < kMinNativeBars) {
    throw backtest::BacktestValidationError(symbol + " " + plan.interval() + " 数据不足（" +
                                            std::to_string(bars.size()) + " 根）");
  }
  report.at(kFetched);

  backtest::FundingRates funding;
  try {
    market::FundingSeries f =
        market::history_funding(options_.data_dir, symbol, start, now_ms, false, history);
    funding = backtest::FundingRates(std::move(f.t), std::move(f.r));
  } catch (const backtest::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    logf("[backtest] {} 资金费率历史不可用，按固定费率 {} /小时计：{}", symbol,
         pyfmt::repr(backtest::FundingRates::kDefaultHourlyRate), e.what());
  }
  report.at(kBacktestStart);

  const backtest::BacktestRun run =
      plan.run(bars, funding, [&report](double f) { return report.inside(f); });
  Json result = backtest::to_json(run);
  result["candles"] = thin_candles(bars);
  result["symbol"] = symbol;
  report.at(kStoring);

  const std::string id = persistence::save_backtest_run(
      strategy_id, strategy_name + " · " + symbol, backtest::to_json(request), result, "done");
  Json answer = Json::object();
  answer["id"] = id;
  answer["status"] = "done";
  answer["symbol"] = symbol;
  answer["strategy_id"] = strategy_id;
  answer["strategy_name"] = strategy_name;
  answer["summary"] = result["summary"];
  return answer;
}

BacktestService::StrategyRef BacktestService::resolve_strategy(
    const backtest::BacktestRequest& request) {
  StrategyRef ref{request.strategy_id.value_or(kStandaloneId), kStandaloneName, std::nullopt};
  if (request.strategy_id) {
    ref.record = persistence::get_strategy(*request.strategy_id);
    if (ref.record) {
      auto it = ref.record->find("name");
      if (it != ref.record->end() && it->is_string()) ref.name = it->get<std::string>();
    }
  }
  return ref;
}

Json BacktestService::run_backtest(const backtest::BacktestRequest& request,
                                   std::int64_t now_ms) const {
  const StrategyRef ref = resolve_strategy(request);
  const std::vector<std::string> symbols = request.symbol_list();
  Json results = Json::array();
  Json errors = Json::array();
  std::vector<std::string> texts;
  for (const std::string& symbol : symbols) {
    try {
      results.push_back(run_single_symbol(request, symbol, now_ms, ref.record, ref.name, ref.id));
    } catch (const backtest::BacktestValidationError& e) {
      errors.push_back(Json{{"symbol", symbol}, {"error", e.what()}});
      texts.emplace_back(e.what());
    } catch (const backtest::BacktestMarketDataError& e) {
      errors.push_back(Json{{"symbol", symbol}, {"error", e.what()}});
      texts.emplace_back(e.what());
    }
  }
  if (results.empty() && !texts.empty()) {
    throw backtest::BacktestMarketDataError(join(texts, "; "));
  }
  if (symbols.size() == 1 && results.size() == 1) return results[0];
  Json answer = Json::object();
  answer["results"] = std::move(results);
  if (!errors.empty()) answer["errors"] = std::move(errors);
  return answer;
}

std::optional<Json> BacktestService::get_backtest(const std::string& id) {
  return persistence::get_backtest_run(id);
}

std::vector<Json> BacktestService::list_strategy_backtests(const std::string& strategy_id,
                                                           std::int64_t limit) {
  std::vector<Json> runs = persistence::list_backtest_runs(strategy_id, limit);
  for (Json& r : runs) {
    for (const char* bulky : {"equity_curve", "trades_detail", "candles"}) r.erase(bulky);
  }
  return runs;
}

std::optional<Json> BacktestService::get_latest_backtest(const std::string& strategy_id) {
  return persistence::latest_backtest_run(strategy_id);
}

}  // namespace orvex::catalog
