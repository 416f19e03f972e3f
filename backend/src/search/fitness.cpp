/*
 * Scores search candidates from their trade lists. Trades become returns on margin, return_stats
 * gives their moments, and fitness_of combines a shrunk per-trade Sharpe with penalties for
 * drawdown, uneven results across equal slices of the bar range and too few trades. verdict_of
 * compares in-sample and out-of-sample returns, and deflated_sharpe, which uses normal_quantile
 * and normal_cdf, estimates how likely the best Sharpe is to beat the expected maximum of many
 * trials. The remaining functions turn these results into Json.
 */
#include "search/fitness.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/pyfmt.hpp"

namespace orvex::search {
namespace {

constexpr double kEulerGamma = 0.5772156649015329;

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

}  // namespace

ReturnStats return_stats(std::span<const double> r) {
  ReturnStats s;
  s.n = r.size();
  if (r.empty()) return s;
  double sum = 0.0;
  for (double v : r) sum += v;
  s.mean = sum / static_cast<double>(s.n);
  // A single return yields only its mean; sd, Sharpe, skew and kurtosis keep their defaults.
  if (s.n < 2) return s;
  double m2 = 0.0, m3 = 0.0, m4 = 0.0;
  for (double v : r) {
    const double d = v - s.mean;
    m2 += d * d;
    m3 += d * d * d;
    m4 += d * d * d * d;
  }
  // Sample deviation (n - 1). When it is not above 1e-12, including NaN, the ratio-based fields
  // keep their defaults rather than blowing up.
  s.sd = std::sqrt(m2 / static_cast<double>(s.n - 1));
  if (!(s.sd > 1e-12)) return s;
  s.sharpe = s.mean / s.sd;
  const double nn = static_cast<double>(s.n);
  const double pop_var = m2 / nn;
  s.skew = (m3 / nn) / std::pow(pop_var, 1.5);
  // Skew and kurtosis use population moments, and this kurtosis is not excess: normal returns give
  // about 3.
  s.kurtosis = (m4 / nn) / (pop_var * pop_var);
  return s;
}

std::vector<double> trade_returns(std::span<const backtest::TradeDetail> trades, double margin_usd) {
  std::vector<double> out;
  out.reserve(trades.size());
  // Each trade's net P&L as a fraction of the margin.
  for (const backtest::TradeDetail& t : trades) out.push_back(t.net / margin_usd);
  return out;
}

std::size_t min_trades_for(double days) {
  // Half the day count, floored, clamped to 5..30: 7 days gives 3, raised to 5; 20 days gives 10;
  // 90 days gives 45, capped at 30.
  return static_cast<std::size_t>(std::clamp(std::floor(days / 2.0), 5.0, 30.0));
}

std::size_t min_oos_trades_for(double days) {
  // The same rule clamped to 3..15: 4 days gives 3, 40 days gives 15.
  return static_cast<std::size_t>(std::clamp(std::floor(days / 2.0), 3.0, 15.0));
}

Fitness fitness_of(std::span<const backtest::TradeDetail> trades, std::size_t bars, double margin_usd,
                   double max_drawdown_pct, std::size_t min_trades) {
  Fitness f;
  const std::vector<double> r = trade_returns(trades, margin_usd);
  const ReturnStats all = return_stats(r);
  // Scales the Sharpe towards 0 by n / (n + kShrinkTrades), so Sharpes from few trades count for
  // less.
  const auto shrink = [](double sharpe, std::size_t n) {
    const double nn = static_cast<double>(n);
    return sharpe * nn / (nn + kShrinkTrades);
  };
  f.trades = r.size();
  f.sharpe = all.sharpe;
  f.shrunk = shrink(all.sharpe, all.n);
  // Drawdown arrives in percent and becomes a fraction; a negative value counts as 0.
  f.drawdown = std::max(0.0, max_drawdown_pct) / 100.0;

  std::vector<std::vector<double>> parts(kSubPeriods);
  for (std::size_t k = 0; k < trades.size(); ++k) {
    // Trades go by entry bar into equal slices of the bar range, for example entry 620 of 1000
    // bars with 4 slices lands in slice 2. The min keeps entry_i == bars in the last slice, and
    // the max avoids division by zero.
    const std::size_t part = std::min(kSubPeriods - 1, trades[k].entry_i * kSubPeriods / std::max<std::size_t>(bars, 1));
    parts[part].push_back(r[k]);
  }
  double mean = 0.0;
  std::vector<double> sub;
  for (const auto& p : parts) {
    const ReturnStats s = return_stats(p);
    sub.push_back(shrink(s.sharpe, s.n));
    mean += sub.back();
  }
  mean /= static_cast<double>(kSubPeriods);
  double var = 0.0;
  for (double v : sub) var += (v - mean) * (v - mean);
  // Population deviation of the shrunk slice Sharpes: a candidate whose edge sits in one slice
  // scores worse.
  f.dispersion = std::sqrt(var / static_cast<double>(kSubPeriods));

  f.value = f.shrunk - kDrawdownWeight * f.drawdown - kDispersionWeight * f.dispersion;
  f.enough_trades = f.trades >= min_trades;
  if (!f.enough_trades) {
    // Only reached when trades < min_trades, so the subtraction cannot wrap. Example: min 10 and 4
    // trades subtract 1 + 6/10 = 1.6.
    f.value -= 1.0 + static_cast<double>(min_trades - f.trades) / static_cast<double>(min_trades);
  }
  return f;
}

Json segment_json(const backtest::BacktestSummary& s, std::span<const backtest::TradeDetail> trades,
                  double margin_usd, std::int64_t bars) {
  double net = 0.0;
  for (const backtest::TradeDetail& t : trades) net += t.net;
  const std::vector<double> r = trade_returns(trades, margin_usd);
  Json j = Json::object();
  j["trades"] = s.trades;
  j["win_rate"] = s.winrate;
  // Total net as a percent of one margin, rounded to 2 places; a non-finite result becomes 0.
  j["return_pct"] = pyfmt::round(finite_or_zero(net / margin_usd * 100.0), 2);
  j["net_pnl_usd"] = s.net_pnl_usd;
  j["max_drawdown_pct"] = s.max_drawdown_pct;
  j["sharpe"] = s.sharpe;
  // A per-trade Sharpe from the returns on margin, reported next to the summary's own sharpe.
  j["trade_sharpe"] = pyfmt::round(return_stats(r).sharpe, 4);
  j["profit_factor"] = s.profit_factor;
  j["trades_per_day"] = s.trades_per_day;
  j["bars"] = bars;
  return j;
}

Verdict verdict_of(std::span<const double> in_sample_returns, std::span<const double> oos_returns,
                   double oos_net, std::size_t min_oos_trades) {
  // Checks run in order: too few out-of-sample trades, then non-positive out-of-sample net (NaN
  // included), then retention.
  if (oos_returns.size() < min_oos_trades) return {"insufficient_trades", "样本不足"};
  if (!(oos_net > 0.0)) return {"overfit", "过拟合"};
  const ReturnStats is = return_stats(in_sample_returns);
  const ReturnStats oos = return_stats(oos_returns);
  // Robust needs a positive in-sample mean kept at least half out of sample: means 0.02 and 0.012
  // are robust, 0.02 and 0.008 degraded.
  if (is.mean > 0.0 && oos.mean >= 0.5 * is.mean) return {"robust", "稳健"};
  return {"degraded", "衰减"};
}

// Standard normal CDF from erfc.
double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

double normal_quantile(double p) {
  // Acklam's rational approximation, refined by one Halley step.
  if (p <= 0.0) return -std::numeric_limits<double>::infinity();
  if (p >= 1.0) return std::numeric_limits<double>::infinity();
  static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                             1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
  static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                             6.680131188771972e+01,  -1.328068155288572e+01};
  static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                             -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
  static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                             3.754408661907416e+00};
  const double lo = 0.02425;
  double x;
  // Below lo and above 1 - lo, the tails use q = sqrt(-2 ln p); the upper tail mirrors the lower
  // by negation. In between, a rational function of (p - 0.5)^2 is used.
  if (p < lo) {
    const double q = std::sqrt(-2.0 * std::log(p));
    x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  } else if (p <= 1.0 - lo) {
    const double q = p - 0.5;
    const double rr = q * q;
    x = (((((a[0] * rr + a[1]) * rr + a[2]) * rr + a[3]) * rr + a[4]) * rr + a[5]) * q /
        (((((b[0] * rr + b[1]) * rr + b[2]) * rr + b[3]) * rr + b[4]) * rr + 1.0);
  } else {
    const double q = std::sqrt(-2.0 * std::log(1.0 - p));
    x = -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  }
  // The residual e over the normal density gives u, and one Halley step corrects x with it.
  const double e = normal_cdf(x) - p;
  const double u = e * std::sqrt(2.0 * M_PI) * std::exp(x * x / 2.0);
  return x - u / (1.0 + x * u / 2.0);
}

DeflatedSharpe deflated_sharpe(std::span<const double> best_returns, std::span<const double> trial_sharpes,
                               std::size_t trials) {
  DeflatedSharpe d;
  const ReturnStats s = return_stats(best_returns);
  d.sharpe = s.sharpe;
  d.trials = trials;
  d.trades = s.n;
  d.skewness = s.skew;
  d.kurtosis = s.kurtosis;
  double var = 0.0;
  // Sample variance of the trial Sharpes; with fewer than two it stays 0, which makes the expected
  // maximum 0.
  if (trial_sharpes.size() >= 2) {
    double mean = 0.0;
    for (double v : trial_sharpes) mean += v;
    mean /= static_cast<double>(trial_sharpes.size());
    for (double v : trial_sharpes) var += (v - mean) * (v - mean);
    var /= static_cast<double>(trial_sharpes.size() - 1);
  }
  if (trials >= 2) {
    const double n = static_cast<double>(trials);
    // The spread of trial Sharpes times a blend of the normal quantiles at 1 - 1/N and 1 - 1/(N
    // e): the Sharpe the best of N trials would reach by chance.
    d.expected_max_sharpe = std::sqrt(var) * ((1.0 - kEulerGamma) * normal_quantile(1.0 - 1.0 / n) +
                                              kEulerGamma * normal_quantile(1.0 - 1.0 / (n * M_E)));
  }
  // Without two returns and a nonzero deviation, probability keeps its default.
  if (s.n < 2 || !(s.sd > 1e-12)) return d;
  // The denominator corrects for skew and kurtosis and is floored at 1e-12. Example: Sharpe 0.3,
  // expected max 0.1, 26 trades, skew 0, kurtosis 3 give denom 1.045, z ≈ 0.978 and a probability
  // of about 0.836.
  const double denom = 1.0 - s.skew * s.sharpe + (s.kurtosis - 1.0) / 4.0 * s.sharpe * s.sharpe;
  const double z = (s.sharpe - d.expected_max_sharpe) * std::sqrt(static_cast<double>(s.n) - 1.0) /
                   std::sqrt(std::max(denom, 1e-12));
  d.probability = normal_cdf(z);
  return d;
}

Json to_json(const DeflatedSharpe& d) {
  Json j = Json::object();
  // Non-finite statistics are written as 0 and rounded to 4 places, so the Json holds only finite
  // numbers.
  j["sharpe"] = pyfmt::round(finite_or_zero(d.sharpe), 4);
  j["expected_max_sharpe"] = pyfmt::round(finite_or_zero(d.expected_max_sharpe), 4);
  j["trials"] = d.trials;
  j["trades"] = d.trades;
  j["skewness"] = pyfmt::round(finite_or_zero(d.skewness), 4);
  j["kurtosis"] = pyfmt::round(finite_or_zero(d.kurtosis), 4);
  j["probability"] = pyfmt::round(finite_or_zero(d.probability), 4);
  return j;
}

}  // namespace orvex::search
