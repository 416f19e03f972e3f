#include "strategy/liquidity/fvg_reversal.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/pyfmt.hpp"
#include "strategy/indicators.hpp"
#include "strategy/strategy_params.hpp"
#include "strategy/structure.hpp"

namespace orvex::strategy {
namespace {

// Bullish gaps in position order, positions absolute.
std::vector<Fvg> bullish_gaps(std::span<const double> highs, std::span<const double> lows,
                              std::span<const double> closes, std::size_t from) {
  const std::size_t len = closes.size() - from;
  std::vector<Fvg> out;
  for (Fvg g : find_fvgs(highs.subspan(from, len), lows.subspan(from, len),
                         closes.subspan(from, len))) {
    if (g.direction != Bias::kBullish) continue;
    g.idx += from;
    out.push_back(g);
  }
  return out;
}

// `gaps` holds every bullish gap complete by i (idx + 1 <= i), and possibly
// later ones, which are skipped: a gap is usable from its third bar on.
std::optional<StrategySignal> decide(std::size_t i, double close, double ema_i,
                                     std::span<const Fvg> gaps, const FvgReversalParams& p,
                                     double buf) {
  if (i < 3) return std::nullopt;
  if (p.require_ema_filter && p.ema_period > 0 && (!is_defined(ema_i) || close < ema_i))
    return std::nullopt;
  const auto at = static_cast<std::int64_t>(i);
  for (auto it = gaps.rbegin(); it != gaps.rend(); ++it) {
    const std::int64_t age = at - static_cast<std::int64_t>(it->idx);
    if (age > p.fvg_lookback) break;  // older gaps are older still
    if (age < 1) continue;
    const double risk = it->high - it->low;
    if (it->low <= close && close <= it->high && risk > 0.0) {
      const double stop = it->low * (1.0 - buf);
      return StrategySignal{"long", close, stop, close + risk * p.rr_target, p.rr_target,
                            "medium",
                            "1h FVG 回补 @ " + pyfmt::fixed(it->low, 0) + "-" +
                                pyfmt::fixed(it->high, 0) + "，入场 " + pyfmt::fixed(close, 0) +
                                "，SL " + pyfmt::fixed(stop, 0) +
                                "，RR=" + pyfmt::repr(p.rr_target)};
    }
  }
  return std::nullopt;
}

}  // namespace

FvgReversal::Params FvgReversal::params_from_json(const Json& params) {
  const ParamReader r(params, "fvg");
  Params p;
  r.read("fvg_lookback", p.fvg_lookback);
  r.read("rr_target", p.rr_target);
  r.read("max_hold_bars", p.max_hold_bars);
  r.read("sl_buffer_pct", p.sl_buffer_pct);
  r.read("ema_period", p.ema_period);
  r.read("require_ema_filter", p.require_ema_filter);
  return p;
}

FvgReversal::FvgReversal(Params params)
    : params_(params), buffer_(params.sl_buffer_pct / 100.0) {}

std::optional<StrategySignal> FvgReversal::generate(const Bars& bars) {
  if (bars.size() < 4) return std::nullopt;
  const std::size_t i = bars.size() - 1;
  // A usable gap is at most fvg_lookback old; its first bar is the one
  // before its position.
  const auto from = static_cast<std::size_t>(std::max<std::int64_t>(
      0, static_cast<std::int64_t>(i) - std::max(0, params_.fvg_lookback) - 1));
  const std::vector<Fvg> gaps = bullish_gaps(bars.highs(), bars.lows(), bars.closes(), from);
  const double ema_i = params_.require_ema_filter && params_.ema_period > 0
                           ? ema_of_closes(bars, params_.ema_period, i)
                           : kUndefined;
  return decide(i, bars.closes()[i], ema_i, gaps, params_, buffer_);
}

void FvgReversal::iter_signals(std::span<const double> highs, std::span<const double> lows,
                               std::span<const double> closes, const SignalSink& sink) {
  const std::size_t n = std::min({highs.size(), lows.size(), closes.size()});
  const std::vector<Fvg> gaps = bullish_gaps(highs.first(n), lows.first(n), closes.first(n), 0);
  EmaStepper ema_line(params_.require_ema_filter ? params_.ema_period : 0);
  std::size_t known = 0;  // gaps complete by i: idx + 1 <= i
  for (std::size_t i = 0; i < n; ++i) {
    const double ema_i = ema_line.push(closes[i]);
    while (known < gaps.size() && gaps[known].idx + 1 <= i) ++known;
    if (i < 5) continue;
    const std::span<const Fvg> visible(gaps.data(), known);
    if (auto signal = decide(i, closes[i], ema_i, visible, params_, buffer_);
        signal && !sink(i, *signal))
      return;
  }
}

}  // namespace orvex::strategy
