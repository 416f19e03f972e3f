// Backtests over one year of 5-minute bars (525,600) of a random walk, with
// an hourly funding history:
// - BM_BacktesterMomentum: momentum_breakout at its defaults through the
//   whole backtester (signals, trades, fees, funding, summary, OOS split);
// - BM_PlainLoopMomentum: a plain single-pass loop written here that computes
//   the same signals and applies the same trade rules in that one pass; both
//   must give identical trades (checked before timing, bit for bit);
// - BM_PipelineBacktest: a typical pipeline through the backtest plan
//   (hourly and daily aggregation included);
// - BM_CliBacktestProcess: `orvex-cli backtest` as a whole process on the
//   BTC fixture (12,959 bars), start to exit.
// Goals: the backtester within 2x of the plain loop and under 15 ms; the
// pipeline under 3 s; the CLI process under 50 ms.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "backtest/backtester.hpp"
#include "backtest/plan.hpp"
#include "strategy/trend/momentum_breakout.hpp"
#include "test_support.hpp"

extern char** environ;

namespace {

using orvex::backtest::TradeDetail;

constexpr std::int64_t kStep = 300'000;
constexpr std::int64_t kHour = 3'600'000;

struct Walk {
  std::vector<double> highs, lows, closes;
  std::vector<std::int64_t> ts;
  std::vector<std::int64_t> funding_t;
  std::vector<double> funding_r;
};

// The series of strategy_pipeline_bench (same seed and shape).
const Walk& walk() {
  static const Walk w = [] {
    Walk out;
    const std::size_t n = 525'600;
    std::mt19937_64 rng(42);
    std::normal_distribution<double> step(0.0, 0.002);
    std::uniform_real_distribution<double> wick(0.0, 0.002 * 0.75);
    double close = 60'000.0;
    for (std::size_t k = 0; k < n; ++k) {
      const double open = close;
      close = open * std::exp(step(rng));
      out.highs.push_back(std::max(open, close) * (1.0 + wick(rng)));
      out.lows.push_back(std::min(open, close) * (1.0 - wick(rng)));
      out.closes.push_back(close);
      out.ts.push_back(static_cast<std::int64_t>(k) * kStep);
    }
    // One recorded rate per hour, stamped on the hour.
    for (std::int64_t h = 0; h * kHour <= out.ts.back() + kHour; ++h) {
      out.funding_t.push_back(h * kHour);
      out.funding_r.push_back(0.0000125 * (1.0 + std::sin(static_cast<double>(h) / 50.0)));
    }
    return out;
  }();
  return w;
}

orvex::backtest::History history_of(const Walk& w) {
  return orvex::backtest::History{w.highs, w.lows, w.closes, w.ts};
}

constexpr double kFeePct = 0.045;
constexpr double kSlipPct = 0.02;
constexpr int kLeverage = 10;
constexpr double kMargin = 200.0;

orvex::backtest::RunSettings run_settings() {
  orvex::backtest::RunSettings s;
  s.leverage = kLeverage;
  s.margin_usd = kMargin;
  s.max_hold_bars = 48;
  s.oos_frac = 0.3;
  return s;
}

orvex::backtest::Backtester backtester(const Walk& w) {
  return orvex::backtest::Backtester(orvex::backtest::CostModel(kFeePct, kSlipPct),
                                     orvex::backtest::FundingRates(w.funding_t, w.funding_r));
}

// --------------------------------------------------------------- plain loop

struct PlainResult {
  std::vector<TradeDetail> trades;
  double net = 0.0;
  double max_dd = 0.0;
};

// momentum_breakout at its defaults (pivot radius 4, EMA 50, target 3R) and
// the backtest rules, in one pass over the bars.
PlainResult plain_loop(const Walk& w) {
  const std::size_t n = w.closes.size();
  const double* h = w.highs.data();
  const double* l = w.lows.data();
  const double* c = w.closes.data();
  constexpr std::size_t r = 4;
  constexpr int period = 50;
  constexpr double rr = 3.0;
  const double alpha = 2.0 / (static_cast<double>(period) + 1.0);
  const double fee_rate = kFeePct / 100.0;
  const double slip = kSlipPct / 100.0;
  const double notional = kMargin * static_cast<double>(kLeverage);
  const double inv_lev = 1.0 / static_cast<double>(kLeverage);

  // The newest pivot position at or before each of the latest 128
  // positions (-1: none); decisions look back less than 90 bars.
  constexpr std::size_t kRing = 128;
  std::int64_t newest_high[kRing], newest_low[kRing];
  std::fill(std::begin(newest_high), std::end(newest_high), -1);
  std::fill(std::begin(newest_low), std::end(newest_low), -1);
  PlainResult out;
  double ema = NAN, seed = 0.0;
  bool open = false;
  bool is_long = false;
  std::size_t entry_i = 0, flat_from = 3 * r;
  double fill = 0.0, size = 0.0, stop = 0.0, tp = 0.0, liq = 0.0;
  double equity = kMargin, peak = kMargin;

  for (std::size_t i = 0; i < n; ++i) {
    // Indicators.
    if (i < static_cast<std::size_t>(period)) {
      seed += c[i];
    } else if (i == static_cast<std::size_t>(period)) {
      ema = seed / static_cast<double>(period);
    } else {
      ema = alpha * c[i] + (1.0 - alpha) * ema;
    }
    if (i >= r) {
      const std::size_t p = i - r;
      bool hi = p >= r, lo = p >= r;
      if (p >= r) {
        for (std::size_t q = p - r; q < p; ++q) hi &= h[p] > h[q], lo &= l[p] < l[q];
        for (std::size_t q = p + 1; q <= p + r; ++q) hi &= !(h[q] > h[p]), lo &= !(l[q] < l[p]);
      }
      const auto sp = static_cast<std::int64_t>(p);
      const std::size_t prev = (p - 1) % kRing;
      newest_high[p % kRing] = hi ? sp : (p > 0 ? newest_high[prev] : -1);
      newest_low[p % kRing] = lo ? sp : (p > 0 ? newest_low[prev] : -1);
    }

    // The open position on this bar.
    if (open) {
      const double o = c[i - 1];
      double raw = 0.0;
      const char* reason = nullptr;
      bool liquidated = false;
      if (is_long) {
        if (o <= liq) liquidated = true;
        else if (o <= stop) raw = o, reason = "stop_loss";
        else if (l[i] <= std::max(stop, liq)) {
          if (liq >= stop) liquidated = true;
          else raw = stop, reason = "stop_loss";
        } else if (h[i] >= tp) raw = tp, reason = "take_profit";
      } else {
        if (o >= liq) liquidated = true;
        else if (o >= stop) raw = o, reason = "stop_loss";
        else if (h[i] >= std::min(stop, liq)) {
          if (liq <= stop) liquidated = true;
          else raw = stop, reason = "stop_loss";
        } else if (l[i] <= tp) raw = tp, reason = "take_profit";
      }
      if (!liquidated && reason == nullptr) {
        if (i == entry_i + 48) raw = c[i], reason = "max_hold";
        else if (i == n - 1) raw = c[i], reason = "end_of_data";
      }
      if (liquidated || reason != nullptr) {
        TradeDetail t;
        t.entry_i = entry_i;
        t.exit_i = i;
        t.entry_ts = w.ts[entry_i];
        t.exit_ts = w.ts[i];
        t.side = is_long ? "long" : "short";
        t.entry_price = fill;
        t.stop = stop;
        t.tp = tp;
        const double entry_fee = notional * fee_rate;
        if (liquidated) {
          t.exit_price = liq;
          t.reason = "liquidation";
          t.gross = -kMargin;
          t.fees = entry_fee;
        } else {
          const double x = is_long ? raw * (1.0 - slip) : raw * (1.0 + slip);
          t.exit_price = x;
          t.reason = reason;
          t.gross = is_long ? size * (x - fill) : size * (fill - x);
          t.fees = entry_fee + size * x * fee_rate;
        }
        // Hour boundaries strictly between the entry and exit bars' closes.
        double rates = 0.0;
        const std::int64_t from = w.ts[entry_i] + kStep;
        const std::int64_t to = w.ts[i] + kStep;
        for (std::int64_t b = (from / kHour + 1) * kHour; b < to; b += kHour) {
          rates += w.funding_r[static_cast<std::size_t>(b / kHour)];
        }
        t.funding = notional * rates * (is_long ? 1.0 : -1.0);
        t.net = t.gross - t.fees - t.funding;
        equity += t.net;
        peak = std::max(peak, equity);
        out.max_dd = std::max(out.max_dd, (peak - equity) / peak * 100.0);
        out.net += t.net;
        out.trades.push_back(std::move(t));
        open = false;
        flat_from = i + 1;
      }
      continue;
    }

    // A decision while flat.
    if (i < flat_from || i + 1 >= n || std::isnan(ema)) continue;
    const auto at = static_cast<std::int64_t>(i);
    const std::int64_t oldest = std::max<std::int64_t>(1, at - 4 - 11);
    auto stop_level = [&](std::int64_t pivot, const std::int64_t* newest, const double* values,
                          bool lowest) {
      const std::int64_t floor = std::max<std::int64_t>(0, pivot - 59);
      double best = NAN;
      std::int64_t q = pivot - 1 >= 0 ? newest[static_cast<std::size_t>(pivot - 1) % kRing] : -1;
      for (int found = 0; q >= floor && found < 3; ++found) {
        const double v = values[q];
        best = std::isnan(best) ? v : (lowest ? std::min(best, v) : std::max(best, v));
        q = q - 1 >= 0 ? newest[static_cast<std::size_t>(q - 1) % kRing] : -1;
      }
      return best;
    };
    const double close = c[i];
    bool take = false;
    if (close > ema) {
      const std::int64_t pivot = newest_high[(i - r) % kRing];
      if (pivot >= oldest && close > h[pivot] * 1.0005) {
        const double s = stop_level(pivot, newest_low, l, true);
        if (!std::isnan(s) && h[pivot] - s > 0.0) {
          is_long = true, stop = s, tp = close + (h[pivot] - s) * rr, take = true;
        }
      }
    } else if (close < ema) {
      const std::int64_t pivot = newest_low[(i - r) % kRing];
      if (pivot >= oldest && close < l[pivot] * 0.9995) {
        const double s = stop_level(pivot, newest_high, h, false);
        if (!std::isnan(s) && s - l[pivot] > 0.0) {
          is_long = false, stop = s, tp = close - (s - l[pivot]) * rr, take = true;
        }
      }
    }
    if (!take) continue;
    open = true;
    entry_i = i;
    fill = is_long ? close * (1.0 + slip) : close * (1.0 - slip);
    size = notional / fill;
    liq = is_long ? fill * (1.0 - inv_lev + 0.005) : fill * (1.0 + inv_lev - 0.005);
  }
  return out;
}

bool same_trades(benchmark::State& state) {
  const Walk& w = walk();
  orvex::strategy::MomentumBreakout strat;
  const auto run = backtester(w).run(history_of(w), strat, run_settings());
  const PlainResult plain = plain_loop(w);
  if (run.trades != plain.trades) {
    state.SkipWithError("the backtester and the plain loop disagree on the trades");
    return false;
  }
  return true;
}

void BM_BacktesterMomentum(benchmark::State& state) {
  const Walk& w = walk();
  if (!same_trades(state)) return;
  const auto bt = backtester(w);
  std::size_t trades = 0;
  for (auto _ : state) {
    orvex::strategy::MomentumBreakout strat;
    const auto run = bt.run(history_of(w), strat, run_settings());
    trades = run.trades.size();
    benchmark::DoNotOptimize(run.summary.net_pnl_usd);
  }
  state.counters["bars"] = static_cast<double>(w.closes.size());
  state.counters["trades"] = static_cast<double>(trades);
}
BENCHMARK(BM_BacktesterMomentum)->Unit(benchmark::kMillisecond);

void BM_PlainLoopMomentum(benchmark::State& state) {
  const Walk& w = walk();
  std::size_t trades = 0;
  for (auto _ : state) {
    const PlainResult r = plain_loop(w);
    trades = r.trades.size();
    benchmark::DoNotOptimize(r.net);
  }
  state.counters["trades"] = static_cast<double>(trades);
}
BENCHMARK(BM_PlainLoopMomentum)->Unit(benchmark::kMillisecond);

void BM_PipelineBacktest(benchmark::State& state) {
  const Walk& w = walk();
  orvex::backtest::BacktestRequest request;
  request.strategy_type = "pipeline";
  request.steps = orvex::Json::array(
      {orvex::Json{{"block", "sweep_low"}, {"role", "trigger"}},
       orvex::Json{{"block", "mss_bullish"}, {"role", "confirm"}},
       orvex::Json{{"block", "ema_trend"}, {"role", "filter"}, {"timeframe", "1h"}},
       orvex::Json{{"block", "entry_market"}, {"role", "execute"}}});
  const auto plan = orvex::backtest::BacktestPlan::make(request, std::nullopt, "bench");
  orvex::market::BarSeries bars;
  bars.h = w.highs;
  bars.l = w.lows;
  bars.c = w.closes;
  bars.t = w.ts;
  const orvex::backtest::FundingRates funding(w.funding_t, w.funding_r);
  std::size_t trades = 0;
  for (auto _ : state) {
    const auto run = plan.run(bars, funding);
    trades = run.trades.size();
    benchmark::DoNotOptimize(run.summary.net_pnl_usd);
  }
  state.counters["trades"] = static_cast<double>(trades);
}
BENCHMARK(BM_PipelineBacktest)->Unit(benchmark::kMillisecond)->Iterations(2);

// Start to exit of the program, output thrown away; manual time.
void BM_CliBacktestProcess(benchmark::State& state) {
  const auto fixtures = orvex::testing::shared_fixtures_dir();
  if (!fixtures) {
    state.SkipWithError("shared fixtures not found (parquet/BTC_5m.parquet)");
    return;
  }
  const std::string data = (*fixtures / "parquet" / "BTC_5m.parquet").string();
  std::vector<std::string> args = {ORVEX_CLI_PATH, "backtest", "--type", "momentum_breakout",
                                   "--data", data, "--trades"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("cannot start orvex-cli");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("orvex-cli backtest failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_CliBacktestProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace
