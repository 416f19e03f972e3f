#include "strategy/structure.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace orvex::strategy {
namespace {

// Mean true range over up to this many bars before a displacement bar.
constexpr std::size_t kDisplacementBars = 10;

std::size_t common_size(std::span<const double> a, std::span<const double> b) {
  return std::min(a.size(), b.size());
}

double true_range(std::span<const double> highs, std::span<const double> lows,
                  std::span<const double> closes, std::size_t k) {
  if (k == 0) return highs[0] - lows[0];
  const double prev = closes[k - 1];
  return std::max(highs[k], prev) - std::min(lows[k], prev);
}

// Pivots of radius n; `beats(a, b)` is "a strictly beyond b", so a pivot
// beats every earlier neighbour and is not beaten by any later one.
template <class Beats>
std::vector<Swing> pivots(std::span<const double> values, int radius, Beats beats) {
  std::vector<Swing> out;
  const std::size_t n = static_cast<std::size_t>(std::max(1, radius));
  if (values.size() < 2 * n + 1) return out;
  for (std::size_t p = n; p + n < values.size(); ++p) {
    const double v = values[p];
    bool pivot = true;
    for (std::size_t q = p - n; q < p && pivot; ++q) pivot = beats(v, values[q]);
    for (std::size_t q = p + 1; q <= p + n && pivot; ++q) pivot = !beats(values[q], v);
    if (pivot) out.push_back(Swing{p, v});
  }
  return out;
}

// Promotes the swings of one tier to the next: a swing that beats the one
// before it and is not beaten by the one after it; known when that next one
// is known.
template <class Beats>
std::vector<TieredSwing> promote(const std::vector<TieredSwing>& tier, Beats beats) {
  std::vector<TieredSwing> out;
  for (std::size_t k = 1; k + 1 < tier.size(); ++k) {
    if (beats(tier[k].price, tier[k - 1].price) && !beats(tier[k + 1].price, tier[k].price)) {
      out.push_back(TieredSwing{tier[k].idx, tier[k].price, tier[k + 1].confirmed_idx});
    }
  }
  return out;
}

bool higher(double a, double b) { return a > b; }
bool lower(double a, double b) { return a < b; }

// For every position, the first later position whose value beats it (or n).
template <class Beats>
std::vector<std::size_t> next_beating(std::span<const double> values, std::size_t n, Beats beats) {
  std::vector<std::size_t> next(n, n);
  std::vector<std::size_t> stack;
  stack.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    while (!stack.empty() && beats(values[k], values[stack.back()])) {
      next[stack.back()] = k;
      stack.pop_back();
    }
    stack.push_back(k);
  }
  return next;
}

// Sweeps of one side, by breach bar (at most one per bar). `through(x,
// level)`: x trades through the level; a return bar is one whose own extreme
// does not.
template <class Through>
std::vector<std::optional<Sweep>> sweeps_of(const std::vector<TieredSwing>& levels,
                                            std::span<const double> extremes, std::size_t n,
                                            std::size_t max_bars, Bias direction, Through through) {
  std::vector<std::optional<Sweep>> best(n);
  if (levels.empty()) return best;
  const std::vector<std::size_t> breach = next_beating(extremes, n, through);
  for (const TieredSwing& level : levels) {
    if (level.idx >= n) continue;
    const std::size_t k = breach[level.idx];
    if (k >= n || k < level.confirmed_idx) continue;
    double wick = extremes[k];
    for (std::size_t j = k + 1; j < n && j <= k + max_bars; ++j) {
      if (!through(extremes[j], level.price)) {
        std::optional<Sweep>& slot = best[k];
        // Farthest level swept on this bar wins.
        if (!slot || through(level.price, slot->price)) {
          slot = Sweep{direction, k, level.price, wick};
        }
        break;
      }
      if (through(extremes[j], wick)) wick = extremes[j];
    }
  }
  return best;
}

}  // namespace

std::string_view bias_name(Bias bias) { return bias == Bias::kBullish ? "bullish" : "bearish"; }

double atr(std::span<const double> highs, std::span<const double> lows,
           std::span<const double> closes, int period) {
  const std::size_t n = std::min(common_size(highs, lows), closes.size());
  if (period < 1 || n < static_cast<std::size_t>(period) + 1) return 0.0;
  double sum = 0.0;
  for (std::size_t k = n - static_cast<std::size_t>(period); k < n; ++k) {
    sum += true_range(highs, lows, closes, k);
  }
  const double value = sum / static_cast<double>(period);
  return std::isfinite(value) ? value : 0.0;
}

std::vector<Swing> swing_highs(std::span<const double> highs, int radius) {
  return pivots(highs, radius, higher);
}

std::vector<Swing> swing_lows(std::span<const double> lows, int radius) {
  return pivots(lows, radius, lower);
}

SwingTiers detect_swing_tiers(std::span<const double> highs, std::span<const double> lows) {
  const std::size_t n = common_size(highs, lows);
  SwingTiers tiers;
  for (const Swing& s : swing_highs(highs.first(n), 1)) {
    tiers.short_highs.push_back(TieredSwing{s.idx, s.price, s.idx + 1});
  }
  for (const Swing& s : swing_lows(lows.first(n), 1)) {
    tiers.short_lows.push_back(TieredSwing{s.idx, s.price, s.idx + 1});
  }
  tiers.intermediate_highs = promote(tiers.short_highs, higher);
  tiers.intermediate_lows = promote(tiers.short_lows, lower);
  tiers.long_highs = promote(tiers.intermediate_highs, higher);
  tiers.long_lows = promote(tiers.intermediate_lows, lower);
  return tiers;
}

std::vector<Mss> find_mss(std::span<const double> closes, const SwingTiers& tiers) {
  std::vector<Mss> out;
  const auto& highs = tiers.intermediate_highs;
  const auto& lows = tiers.intermediate_lows;
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t next_high = 0;
  std::size_t next_low = 0;
  std::size_t high = kNone;  // latest known high (index into highs), until broken
  std::size_t low = kNone;
  for (std::size_t k = 0; k < closes.size(); ++k) {
    while (next_high < highs.size() && highs[next_high].confirmed_idx <= k) high = next_high++;
    while (next_low < lows.size() && lows[next_low].confirmed_idx <= k) low = next_low++;
    if (high != kNone && closes[k] > highs[high].price) {
      out.push_back(Mss{Bias::kBullish, k, closes[k], Swing{highs[high].idx, highs[high].price}});
      high = kNone;
    }
    if (low != kNone && closes[k] < lows[low].price) {
      out.push_back(Mss{Bias::kBearish, k, closes[k], Swing{lows[low].idx, lows[low].price}});
      low = kNone;
    }
  }
  return out;
}

std::vector<Sweep> find_sweeps(std::span<const double> highs, std::span<const double> lows,
                               const SwingTiers& tiers, int max_bars) {
  const std::size_t n = common_size(highs, lows);
  const auto reach = static_cast<std::size_t>(std::max(1, max_bars));
  const auto bullish = sweeps_of(tiers.intermediate_lows, lows, n, reach, Bias::kBullish, lower);
  const auto bearish = sweeps_of(tiers.intermediate_highs, highs, n, reach, Bias::kBearish, higher);
  std::vector<Sweep> out;
  for (std::size_t k = 0; k < n; ++k) {
    if (bullish[k]) out.push_back(*bullish[k]);
    if (bearish[k]) out.push_back(*bearish[k]);
  }
  return out;
}

std::vector<Fvg> find_fvgs(std::span<const double> highs, std::span<const double> lows,
                           std::span<const double> closes) {
  std::vector<Fvg> out;
  const std::size_t n = std::min(common_size(highs, lows), closes.size());
  for (std::size_t c = 2; c < n; ++c) {
    const std::size_t a = c - 2;
    const std::size_t b = c - 1;
    if (highs[a] < lows[c])
      out.push_back(Fvg{Bias::kBullish, b, highs[a], lows[c], lows[c] - highs[a]});
    if (lows[a] > highs[c])
      out.push_back(Fvg{Bias::kBearish, b, highs[c], lows[a], lows[a] - highs[c]});
  }
  return out;
}

std::vector<OrderBlock> detect_obs(std::span<const double> highs, std::span<const double> lows,
                                   std::span<const double> closes, std::span<const double> opens,
                                   double threshold) {
  std::vector<OrderBlock> out;
  const std::size_t n = std::min({highs.size(), lows.size(), closes.size(), opens.size()});
  if (n < 2) return out;
  const auto body = [&](std::size_t k) -> double {
    if (opens[k] != closes[k]) return closes[k] - opens[k];
    return k > 0 ? closes[k] - closes[k - 1] : 0.0;
  };
  for (std::size_t j = 0; j + 1 < n; ++j) {
    const double ob_body = body(j);
    if (ob_body == 0.0) continue;
    const std::size_t d = j + 1;
    const double move = body(d);
    // The displacement must run against the order block bar.
    if (ob_body < 0.0 ? !(move > 0.0) : !(move < 0.0)) continue;
    const std::size_t from = d > kDisplacementBars ? d - kDisplacementBars : 0;
    double sum = 0.0;
    for (std::size_t k = from; k < d; ++k) sum += true_range(highs, lows, closes, k);
    const double mean_range = sum / static_cast<double>(d - from);
    if (!(std::abs(move) >= threshold * mean_range)) continue;
    if (ob_body < 0.0 && closes[d] > highs[j]) {
      out.push_back(OrderBlock{Bias::kBullish, j, lows[j], highs[j]});
    } else if (ob_body > 0.0 && closes[d] < lows[j]) {
      out.push_back(OrderBlock{Bias::kBearish, j, lows[j], highs[j]});
    }
  }
  return out;
}

}  // namespace orvex::strategy
