#include "backtest/backtester.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/pyfmt.hpp"
#include "strategy/bars.hpp"

namespace orvex::backtest {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr double kProfitFactorCap = 999.0;
constexpr double kDaysPerYear = 365.0;
// The bar-by-bar paths report progress (and may be cancelled) this often.
constexpr std::size_t kProgressEvery = 1024;

// Checks the input and answers the bar length: the smallest step between
// consecutive open times (5 minutes for a single bar).
std::int64_t check_inputs(const History& h, const RunSettings& s) {
  const std::size_t n = h.closes.size();
  if (n == 0) throw std::invalid_argument("回测没有K线数据");
  if (h.highs.size() != n || h.lows.size() != n || h.times.size() != n) {
    throw std::invalid_argument("K线数组长度不一致");
  }
  // Branch-free passes over the whole history (a NaN is skipped by the
  // minimum but turns the sum into NaN); the culprit is looked for only when
  // something is wrong.
  double lowest = std::numeric_limits<double>::infinity();
  double sum = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double hi = h.highs[k];
    const double lo = h.lows[k];
    const double c = h.closes[k];
    lowest = std::min(lowest, std::min(std::min(hi, lo), c));
    sum += hi + lo + c;
  }
  std::int64_t step = std::numeric_limits<std::int64_t>::max();
  for (std::size_t k = 1; k < n; ++k) step = std::min(step, h.times[k] - h.times[k - 1]);
  if (!(lowest > 0.0) || !std::isfinite(sum) || step <= 0) {
    for (std::size_t k = 0; k < n; ++k) {
      const double hi = h.highs[k];
      const double lo = h.lows[k];
      const double c = h.closes[k];
      // Written so that NaN fails too.
      if (!(std::isfinite(hi) && std::isfinite(lo) && std::isfinite(c) && hi > 0.0 && lo > 0.0 &&
            c > 0.0)) {
        throw std::invalid_argument("第 " + std::to_string(k) + " 根K线的价格无效");
      }
      if (k > 0 && h.times[k] <= h.times[k - 1]) {
        throw std::invalid_argument("K线时间需严格递增（第 " + std::to_string(k) + " 根）");
      }
    }
    // Only an overflowing sum of finite prices gets here: nothing is wrong.
  }
  if (s.leverage < 1) {
    throw std::invalid_argument("leverage 需至少为 1，收到 " + std::to_string(s.leverage));
  }
  if (!(std::isfinite(s.margin_usd) && s.margin_usd > 0.0)) {
    throw std::invalid_argument("margin 需为正数，收到 " + pyfmt::repr(s.margin_usd));
  }
  if (s.max_hold_bars < 1) {
    throw std::invalid_argument("max_hold_bars 需至少为 1，收到 " +
                                std::to_string(s.max_hold_bars));
  }
  if (!(s.oos_frac >= 0.0 && s.oos_frac < 1.0)) {
    throw std::invalid_argument("oos_frac 需在 [0, 1) 内，收到 " + pyfmt::repr(s.oos_frac));
  }
  return n > 1 ? step : 300'000;
}

std::int64_t day_of(std::int64_t t) {
  std::int64_t q = t / kDayMs;
  if (t % kDayMs != 0 && t < 0) --q;
  return q;
}

bool valid_signal(const strategy::StrategySignal& s, bool is_long) {
  const double e = s.entry;
  const double sl = s.stop_loss;
  const double tp = s.take_profit;
  if (!(std::isfinite(e) && std::isfinite(sl) && std::isfinite(tp))) return false;
  if (!(e > 0.0 && sl > 0.0 && tp > 0.0)) return false;
  return is_long ? (sl < e && e < tp) : (tp < e && e < sl);
}

// The simulation state of one run.
class Simulation {
 public:
  Simulation(const History& h, const RunSettings& s, const CostModel& cost,
             const FundingRates& funding, std::int64_t bar_ms)
      : h_(h), s_(s), cost_(cost), funding_(funding), n_(h.closes.size()), bar_ms_(bar_ms) {}

  std::int64_t bar_ms() const { return bar_ms_; }
  std::vector<TradeDetail>& trades() { return trades_; }

  // A signal at bar i while flat: simulates the trade when it is one and
  // answers the first bar at which the next signal may be taken.
  std::size_t take(std::size_t i, const strategy::StrategySignal& sig) {
    if (i + 1 >= n_) return strategy::Strategy::kScanStop;
    const bool is_long = sig.side == "long";
    if ((!is_long && sig.side != "short") || !valid_signal(sig, is_long)) return i + 1;

    const double lev = static_cast<double>(s_.leverage);
    const double notional = s_.margin_usd * lev;
    const double fill = cost_.entry_fill(is_long, sig.entry);
    const double size = notional / fill;
    const double liq = liquidation_price(is_long, fill, s_.leverage);
    const double stop = sig.stop_loss;
    const double tp = sig.take_profit;
    const std::size_t hold_end = i + static_cast<std::size_t>(s_.max_hold_bars);
    const std::size_t last = std::min(hold_end, n_ - 1);

    std::size_t j = i + 1;
    double raw_exit = 0.0;
    const char* reason = nullptr;
    bool liquidated = false;
    for (;; ++j) {
      const double open = h_.closes[j - 1];
      if (is_long) {
        if (open <= liq) {
          liquidated = true;
        } else if (open <= stop) {
          raw_exit = open;
          reason = "stop_loss";
        } else if (h_.lows[j] <= std::max(stop, liq)) {
          if (liq >= stop) {
            liquidated = true;
          } else {
            raw_exit = stop;
            reason = "stop_loss";
          }
        } else if (h_.highs[j] >= tp) {
          raw_exit = tp;
          reason = "take_profit";
        }
      } else {
        if (open >= liq) {
          liquidated = true;
        } else if (open >= stop) {
          raw_exit = open;
          reason = "stop_loss";
        } else if (h_.highs[j] >= std::min(stop, liq)) {
          if (liq <= stop) {
            liquidated = true;
          } else {
            raw_exit = stop;
            reason = "stop_loss";
          }
        } else if (h_.lows[j] <= tp) {
          raw_exit = tp;
          reason = "take_profit";
        }
      }
      if (liquidated || reason != nullptr) break;
      if (j == last) {
        raw_exit = h_.closes[j];
        reason = j == hold_end ? "max_hold" : "end_of_data";
        break;
      }
    }

    TradeDetail t;
    t.entry_i = i;
    t.exit_i = j;
    t.side = is_long ? "long" : "short";
    t.entry_price = fill;
    t.stop = stop;
    t.tp = tp;
    const double entry_fee = cost_.fee(notional);
    if (liquidated) {
      t.exit_price = liq;
      t.reason = "liquidation";
      t.gross = -s_.margin_usd;
      t.fees = entry_fee;
    } else {
      const double exit_fill = cost_.exit_fill(is_long, raw_exit);
      t.exit_price = exit_fill;
      t.reason = reason;
      t.gross = is_long ? size * (exit_fill - fill) : size * (fill - exit_fill);
      t.fees = entry_fee + cost_.fee(size * exit_fill);
    }
    trades_.push_back(std::move(t));
    return j + 1;
  }

  // Times, funding and net, once the trades are known: the scan never reads
  // the times, so they are read here in one go rather than one cache miss at
  // a time.
  void finish() {
    const double notional = s_.margin_usd * static_cast<double>(s_.leverage);
    for (TradeDetail& t : trades_) {
      t.entry_ts = h_.times[t.entry_i];
      t.exit_ts = h_.times[t.exit_i];
    }
    for (TradeDetail& t : trades_) {
      const double rates = funding_.sum_between(t.entry_ts + bar_ms_, t.exit_ts + bar_ms_);
      t.funding = notional * rates * (t.side == "long" ? 1.0 : -1.0);
      t.net = t.gross - t.fees - t.funding;
    }
  }

 private:
  const History& h_;
  const RunSettings& s_;
  const CostModel& cost_;
  const FundingRates& funding_;
  std::size_t n_;
  std::int64_t bar_ms_;
  std::vector<TradeDetail> trades_;
};

struct Segment {
  std::size_t first_bar;
  std::size_t end_bar;  // one past the last
};

// Raw figures of a segment, before rounding.
struct Figures {
  BacktestSummary summary;
  std::vector<EquityPoint> curve;
  double net = 0.0;
};

Figures summarize(std::span<const TradeDetail> trades, const History& h, Segment seg,
                  std::int64_t bar_ms, double start_equity) {
  Figures f;
  if (seg.end_bar <= seg.first_bar) return f;
  const std::int64_t first_t = h.times[seg.first_bar];
  const std::int64_t last_t = h.times[seg.end_bar - 1];

  double gross = 0.0, fees = 0.0, funding = 0.0, net = 0.0, won = 0.0, lost = 0.0;
  std::int64_t wins = 0;
  double equity = start_equity;
  double peak = start_equity;
  double max_dd = 0.0;
  f.curve.reserve(trades.size() + 2);
  f.curve.push_back(EquityPoint{first_t, equity});

  const std::int64_t first_day = day_of(first_t);
  const std::int64_t last_day = day_of(last_t);
  std::vector<double> daily(static_cast<std::size_t>(last_day - first_day + 1), 0.0);

  for (const TradeDetail& t : trades) {
    gross += t.gross;
    fees += t.fees;
    funding += t.funding;
    net += t.net;
    if (t.net > 0.0) {
      ++wins;
      won += t.net;
    } else if (t.net < 0.0) {
      lost -= t.net;
    }
    equity += t.net;
    f.curve.push_back(EquityPoint{t.exit_ts, equity});
    peak = std::max(peak, equity);
    if (peak > 0.0) max_dd = std::max(max_dd, (peak - equity) / peak * 100.0);
    const std::int64_t d = std::clamp(day_of(t.exit_ts), first_day, last_day);
    daily[static_cast<std::size_t>(d - first_day)] += t.net;
  }
  const std::int64_t end_t = trades.empty() ? last_t : std::max(last_t, trades.back().exit_ts);
  f.curve.push_back(EquityPoint{end_t, equity});

  double sharpe = 0.0;
  if (daily.size() >= 2) {
    double mean = 0.0;
    for (double v : daily) mean += v;
    mean /= static_cast<double>(daily.size());
    double var = 0.0;
    for (double v : daily) var += (v - mean) * (v - mean);
    var /= static_cast<double>(daily.size() - 1);
    const double sd = std::sqrt(var);
    if (sd > 0.0) sharpe = mean / sd * std::sqrt(kDaysPerYear);
  }

  double profit_factor = 0.0;
  if (lost > 0.0) {
    profit_factor = std::min(won / lost, kProfitFactorCap);
  } else if (won > 0.0) {
    profit_factor = kProfitFactorCap;
  }

  const auto count = static_cast<std::int64_t>(trades.size());
  const double span_days = static_cast<double>(seg.end_bar - seg.first_bar) *
                           static_cast<double>(bar_ms) / static_cast<double>(kDayMs);

  BacktestSummary& s = f.summary;
  s.trades = count;
  s.winrate = count > 0 ? pyfmt::round(static_cast<double>(wins) / count * 100.0, 2) : 0.0;
  s.gross_pnl_usd = pyfmt::round(gross, 2);
  s.fees_usd = pyfmt::round(fees, 2);
  s.funding_usd = pyfmt::round(funding, 2);
  s.net_pnl_usd = pyfmt::round(net, 2);
  s.max_drawdown_pct = pyfmt::round(max_dd, 2);
  s.sharpe = pyfmt::round(sharpe, 3);
  s.profit_factor = pyfmt::round(profit_factor, 3);
  s.trades_per_day = span_days > 0.0 ? pyfmt::round(count / span_days, 3) : 0.0;
  f.net = net;
  return f;
}

std::string verdict_of(const Figures& in_sample, const Figures& out_of_sample) {
  const std::int64_t oos_trades = out_of_sample.summary.trades;
  if (oos_trades == 0 || !(out_of_sample.net > 0.0)) return "failed";
  const std::int64_t is_trades = in_sample.summary.trades;
  if (is_trades > 0 && in_sample.net > 0.0) {
    const double is_edge = in_sample.net / static_cast<double>(is_trades);
    const double oos_edge = out_of_sample.net / static_cast<double>(oos_trades);
    if (oos_edge >= 0.5 * is_edge) return "robust";
  }
  return "degraded";
}

// Drives the strategy over the bars, handing signals to the simulation.
// Answers false when the progress callback cancelled.
bool drive(strategy::Strategy& strat, const History& h, Simulation& sim,
           const ProgressFn& progress) {
  const std::size_t n = h.closes.size();
  bool cancelled = false;
  auto report = [&](std::size_t i) {
    if (!progress) return true;
    if (!progress(static_cast<double>(i) / static_cast<double>(n))) cancelled = true;
    return !cancelled;
  };
  auto take = [&sim](std::size_t i, const strategy::StrategySignal& s) { return sim.take(i, s); };

  if (strat.has_iter_signals()) {
    strategy::Strategy::ScanSink sink;
    sink.signal = take;
    sink.progress = report;
    strat.scan_signals(h.highs, h.lows, h.closes, sink);
    return !cancelled;
  }

  const strategy::Bars all(h.highs, h.lows, h.closes, h.times);
  std::size_t wanted = 0;
  if (auto fn = strat.signal_fn()) {
    for (std::size_t i = 0; i < n; ++i) {
      if (i % kProgressEvery == 0 && !report(i)) return false;
      if (i < wanted) continue;
      if (auto s = (*fn)(i, all)) {
        wanted = take(i, *s);
        if (wanted == strategy::Strategy::kScanStop) break;
      }
    }
    return true;
  }

  for (std::size_t i = 0; i < n; ++i) {
    if (i % kProgressEvery == 0 && !report(i)) return false;
    auto s = strat.generate(all.prefix(i + 1));
    if (!s || i < wanted || wanted == strategy::Strategy::kScanStop) continue;
    wanted = take(i, *s);
  }
  return true;
}

}  // namespace

double liquidation_price(bool is_long, double fill, int leverage) {
  const double inv = 1.0 / static_cast<double>(leverage);
  return is_long ? fill * (1.0 - inv + 0.005) : fill * (1.0 + inv - 0.005);
}

Backtester::Backtester(CostModel cost, FundingRates funding)
    : cost_(cost), funding_(std::move(funding)) {}

BacktestRun Backtester::run(const History& history, strategy::Strategy& strategy,
                            const RunSettings& settings, const ProgressFn& progress) const {
  const std::int64_t bar_ms = check_inputs(history, settings);
  Simulation sim(history, settings, cost_, funding_, bar_ms);
  if (!drive(strategy, history, sim, progress)) throw Cancelled();
  sim.finish();

  const std::size_t n = history.closes.size();
  const std::vector<TradeDetail>& trades = sim.trades();
  const auto oos_bars =
      static_cast<std::size_t>(std::floor(static_cast<double>(n) * settings.oos_frac));
  const std::size_t split = n - oos_bars;
  // Trades are in entry order: the in-sample ones come first.
  const auto first_oos = static_cast<std::size_t>(
      std::find_if(trades.begin(), trades.end(),
                   [split](const TradeDetail& t) { return t.entry_i >= split; }) -
      trades.begin());
  const std::span<const TradeDetail> all(trades);

  Figures whole = summarize(all, history, Segment{0, n}, sim.bar_ms(), settings.margin_usd);
  Figures in_sample = summarize(all.first(first_oos), history, Segment{0, split}, sim.bar_ms(),
                                settings.margin_usd);
  Figures out_of_sample = summarize(all.subspan(first_oos), history, Segment{split, n},
                                    sim.bar_ms(), settings.margin_usd);

  BacktestRun run;
  run.summary = whole.summary;
  run.equity_curve = std::move(whole.curve);
  run.oos.oos_frac = settings.oos_frac;
  run.oos.split_at_ts = split < n ? history.times[split] : history.times[n - 1] + sim.bar_ms();
  run.oos.verdict = verdict_of(in_sample, out_of_sample);
  run.oos.in_sample = OosSegment{static_cast<std::int64_t>(split), in_sample.summary,
                                 std::move(in_sample.curve)};
  run.oos.out_of_sample = OosSegment{static_cast<std::int64_t>(oos_bars), out_of_sample.summary,
                                     std::move(out_of_sample.curve)};
  run.trades = std::move(sim.trades());
  if (progress) progress(1.0);
  return run;
}

BacktestRun Backtester::run_with_oos(const History& history, const StrategyFactory& make_strategy,
                                     double oos_frac, int leverage, double margin_usd,
                                     int max_hold_bars, const ProgressFn& progress) const {
  std::unique_ptr<strategy::Strategy> strat = make_strategy();
  if (!strat) throw std::invalid_argument("策略构建失败");
  return run(history, *strat, RunSettings{leverage, margin_usd, max_hold_bars, oos_frac}, progress);
}

}  // namespace orvex::backtest
