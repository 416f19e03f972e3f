/*
 * Loads and validates candle files and turns them into a timeline that is a pure function of the
 * update number. Each coin's times are shifted so that candle start opens at the current 5-minute
 * boundary. Update u shows candle start + u / 4 at step u % 4 of its walk, and the info answers
 * cover only the candles already closed at that update. Funding rates are derived from the closes,
 * and the builders at the end format frames and candles as the exchange's JSON texts, with prices
 * as strings.
 */
#include "replay/timeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "core/pyfmt.hpp"
#include "parquet/parquet.hpp"

namespace orvex::replay {
namespace {

// With the positive divisors used here it rounds toward minus infinity: floor_div(-7, 2) is -4
// where a / b gives -3, so times before the epoch still floor to a 5-minute boundary.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

// Result lies in [0, b) for positive b: floor_mod(-1, 3'600'000) is 3'599'999, not -1.
std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

template <typename T>
std::vector<T> permuted(const std::vector<T>& v, const std::vector<std::size_t>& order) {
  std::vector<T> out;
  out.reserve(order.size());
  for (std::size_t i : order) out.push_back(v[i]);
  return out;
}

// The walk of a candle's price over its updates.
std::array<double, kUpdatesPerCandle> walk(double o, double h, double l, double c) {
  // A rising or flat candle (c >= o) dips to its low before its high, and a falling one reaches
  // its high first. The four points fill the array only while kUpdatesPerCandle is 4.
  if (c >= o) return {o, l, h, c};
  return {o, h, l, c};
}

}  // namespace

CoinCandles load_candles(std::string coin, const std::filesystem::path& file) {
  CoinCandles out;
  out.coin = std::move(coin);
  const std::string name = file.string();
  // Read errors are rethrown as runtime_error prefixed with the file name, unless the message
  // already starts with it.
  try {
    parquet::Table table = parquet::read_table(file);
    const bool with_volume = table.find("v") != nullptr;
    out.k = parquet::candles_from_table(std::move(table), with_volume);
  } catch (const std::exception& e) {
    const std::string what = e.what();
    if (what.rfind(name, 0) == 0) throw std::runtime_error(what);
    throw std::runtime_error(name + ": " + what);
  }
  parquet::Candles& k = out.k;
  if (k.t.empty()) throw std::runtime_error(name + ": the file holds no candle");
  // Unsorted files are reordered by a stable sort of row indices by open time, and the same order
  // is applied to every column so that rows stay together.
  if (!std::is_sorted(k.t.begin(), k.t.end())) {
    std::vector<std::size_t> order(k.t.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return k.t[a] < k.t[b]; });
    k.t = permuted(k.t, order);
    for (auto* col : {&k.o, &k.h, &k.l, &k.c}) *col = permuted(*col, order);
    if (!k.v.empty()) k.v = permuted(k.v, order);
  }
  for (std::size_t i = 0; i < k.t.size(); ++i) {
    const std::array<double, 4> px = {k.o[i], k.h[i], k.l[i], k.c[i]};
    const bool usable = std::all_of(px.begin(), px.end(), [](double x) { return std::isfinite(x) && x > 0.0; });
    if (!usable || k.l[i] > k.h[i])
      throw std::runtime_error(fmt::format("{}: candle {} (t={}) has unusable prices", name, i, k.t[i]));
    if (!k.v.empty() && !(std::isfinite(k.v[i]) && k.v[i] >= 0.0))
      throw std::runtime_error(fmt::format("{}: candle {} (t={}) has an unusable volume", name, i, k.t[i]));
    // Times are sorted by now, so a gap of 0 is a repeated open time and is refused; gaps of 10 or
    // 15 minutes pass.
    if (i > 0) {
      const std::int64_t gap = k.t[i] - k.t[i - 1];
      if (gap <= 0 || gap % kCandleMs != 0)
        throw std::runtime_error(fmt::format("{}: open times {} and {} are not whole 5-minute steps apart", name,
                                             k.t[i - 1], k.t[i]));
    }
  }
  return out;
}

Timeline::Timeline(std::vector<CoinCandles> coins, std::size_t start, std::int64_t now_ms) : start_(start) {
  // With now_ms 1'000'123, now_open is 900'000, and a start candle opening at 600'000 gets a shift
  // of 300'000. Each coin has its own shift, so all start candles open at now_open even when the
  // files cover different periods.
  const std::int64_t now_open = floor_div(now_ms, kCandleMs) * kCandleMs;
  for (auto& c : coins) {
    if (start >= c.k.t.size())
      throw std::invalid_argument(
          fmt::format("start {} is beyond the {} candles of {}", start, c.k.t.size(), c.coin));
    Coin coin;
    coin.shift = now_open - c.k.t[start];
    coin.data = std::move(c);
    coins_.push_back(std::move(coin));
  }
}

std::optional<std::size_t> Timeline::find(std::string_view coin) const {
  for (std::size_t i = 0; i < coins_.size(); ++i)
    if (coins_[i].data.coin == coin) return i;
  return std::nullopt;
}

std::int64_t Timeline::shifted(std::size_t coin, std::size_t index) const {
  return coins_[coin].data.k.t[index] + coins_[coin].shift;
}

std::uint64_t Timeline::last_update(std::size_t coin) const {
  // With 10 candles and start 7 this is 2 * 4 + 3 = 11, so updates 0..11 cover candles 7, 8 and 9,
  // the last shown whole at 11. Needs start below the count, which the constructor enforces.
  return (candle_count(coin) - 1 - start_) * kUpdatesPerCandle + (kUpdatesPerCandle - 1);
}

std::uint64_t Timeline::last_update() const {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < coins_.size(); ++i) out = std::max(out, last_update(i));
  return out;
}

std::size_t Timeline::closed(std::size_t coin, std::optional<std::uint64_t> u) const {
  // At u the count is start + u / 4, so start 7 and u = 5 give 8: candles 0..7 are closed and
  // candle 8 is forming. The cap at count - 1 leaves the last candle unclosed.
  if (!u) return start_;
  const std::uint64_t index = start_ + *u / kUpdatesPerCandle;
  return static_cast<std::size_t>(std::min<std::uint64_t>(index, candle_count(coin) - 1));
}

double Timeline::funding(std::size_t coin, std::size_t index, double price) const {
  const auto& c = coins_[coin].data.k.c;
  // The mean covers price plus up to 11 earlier closes, one hour of 5-minute candles, and fewer
  // near the file's start: at index 5 it takes closes 0..4 and price.
  const std::size_t from = index >= kFundingWindow - 1 ? index - (kFundingWindow - 1) : 0;
  double sum = price;
  for (std::size_t i = from; i < index; ++i) sum += c[i];
  const double mean = sum / static_cast<double>(index - from + 1);
  // Example: price 101 over a mean of 100 gives a premium of 0.01 * 0.01 = 0.0001, so 0.0001125 in
  // all. More than 4 % from the mean, the premium stays at 0.0004.
  const double premium = std::clamp(kPremiumScale * (price / mean - 1.0), -kMaxPremium, kMaxPremium);
  return pyfmt::round(kBaseFunding + premium, 8);
}

std::optional<Frame> Timeline::frame(std::size_t coin, std::uint64_t u) const {
  if (u > last_update(coin)) return std::nullopt;
  const parquet::Candles& k = coins_[coin].data.k;
  Frame f;
  f.index = static_cast<std::size_t>(start_ + u / kUpdatesPerCandle);
  f.step = u % kUpdatesPerCandle;
  f.t = shifted(coin, f.index);
  const std::size_t i = f.index;
  const double volume = k.v.empty() ? 0.0 : k.v[i];
  f.o = k.o[i];
  if (f.step == kUpdatesPerCandle - 1) {
    // The last update shows the candle exactly as its file has it.
    f.h = k.h[i];
    f.l = k.l[i];
    f.c = k.c[i];
    f.v = volume;
  } else {
    // Earlier steps show the walk so far. For o 100, h 110, l 95, c 105 (rising), step 1 has c 95,
    // l 95, h 100, and step 2 has c 110, h 110, l 95; volume grows by a quarter per step.
    const auto path = walk(k.o[i], k.h[i], k.l[i], k.c[i]);
    f.h = *std::max_element(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(f.step) + 1);
    f.l = *std::min_element(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(f.step) + 1);
    f.c = path[f.step];
    f.v = volume * static_cast<double>(f.step + 1) / static_cast<double>(kUpdatesPerCandle);
  }
  f.price = f.c;
  // Funding compares the walk's price with the closes before this candle, so it moves within the
  // candle.
  f.funding = funding(coin, i, f.price);
  return f;
}

Json candle_json(const std::string& coin, std::int64_t t, double o, double h, double l, double c, double v) {
  Json j = Json::object();
  j["t"] = t;
  // T is the candle's last millisecond. Prices and volume go out as strings, and the trade count n
  // is always 0.
  j["T"] = t + kCandleMs - 1;
  j["s"] = coin;
  j["i"] = "5m";
  j["o"] = pyfmt::repr(o);
  j["c"] = pyfmt::repr(c);
  j["h"] = pyfmt::repr(h);
  j["l"] = pyfmt::repr(l);
  j["v"] = pyfmt::repr(v);
  j["n"] = 0;
  return j;
}

Json Timeline::candle_snapshot(std::size_t coin, std::int64_t start_ms, std::int64_t end_ms,
                               std::size_t closed) const {
  const auto& k = coins_[coin].data.k;
  const std::int64_t shift = coins_[coin].shift;
  Json out = Json::array();
  // Searching only the first `closed` open times, with start_ms moved back into file time, keeps
  // forming and future candles out. The scan stops at end_ms or at kSnapshotLimit.
  auto first = std::lower_bound(k.t.begin(), k.t.begin() + static_cast<std::ptrdiff_t>(closed), start_ms - shift);
  for (auto i = static_cast<std::size_t>(first - k.t.begin()); i < closed && out.size() < kSnapshotLimit; ++i) {
    const std::int64_t t = k.t[i] + shift;
    if (t > end_ms) break;
    out.push_back(candle_json(coins_[coin].data.coin, t, k.o[i], k.h[i], k.l[i], k.c[i], k.v.empty() ? 0.0 : k.v[i]));
  }
  return out;
}

Json Timeline::funding_history(std::size_t coin, std::int64_t start_ms, std::int64_t end_ms,
                               std::size_t closed) const {
  const auto& k = coins_[coin].data.k;
  const std::int64_t shift = coins_[coin].shift;
  Json out = Json::array();
  // Entry time = candle end; the first candle that can give one at or after
  // start_ms opens one candle before it.
  auto first = std::lower_bound(k.t.begin(), k.t.begin() + static_cast<std::ptrdiff_t>(closed),
                                start_ms - shift - kCandleMs);
  for (auto i = static_cast<std::size_t>(first - k.t.begin()); i < closed && out.size() < kFundingPageLimit; ++i) {
    const std::int64_t time = k.t[i] + shift + kCandleMs;
    if (time > end_ms) break;
    // Only end times on the hour give entries, for example a candle opening at :55. The other
    // candles are skipped without counting toward kFundingPageLimit.
    if (time < start_ms || floor_mod(time, kHourMs) != 0) continue;
    // The rate uses the candle's close, the same value the stream shows on that candle's last
    // update.
    const double rate = funding(coin, i, k.c[i]);
    Json e = Json::object();
    e["coin"] = coins_[coin].data.coin;
    e["fundingRate"] = pyfmt::fixed(rate, 8);
    e["premium"] = pyfmt::fixed(rate - kBaseFunding, 8);
    e["time"] = time;
    out.push_back(std::move(e));
  }
  return out;
}

std::string candle_message(const std::string& coin, const Frame& f) {
  Json msg = Json::object();
  msg["channel"] = "candle";
  msg["data"] = candle_json(coin, f.t, f.o, f.h, f.l, f.c, f.v);
  return dump_json(msg);
}

std::string asset_ctx_message(const std::string& coin, const Frame& f) {
  Json ctx = Json::object();
  ctx["funding"] = pyfmt::fixed(f.funding, 8);
  // Open interest is always "0.0", and mark, oracle and mid prices all equal the walk's price.
  ctx["openInterest"] = "0.0";
  ctx["premium"] = pyfmt::fixed(f.funding - kBaseFunding, 8);
  ctx["oraclePx"] = pyfmt::repr(f.price);
  ctx["markPx"] = pyfmt::repr(f.price);
  ctx["midPx"] = pyfmt::repr(f.price);
  Json data = Json::object();
  data["coin"] = coin;
  data["ctx"] = std::move(ctx);
  Json msg = Json::object();
  msg["channel"] = "activeAssetCtx";
  msg["data"] = std::move(data);
  return dump_json(msg);
}

std::string all_mids_message(const std::vector<std::pair<std::string, double>>& mids) {
  Json m = Json::object();
  for (const auto& [coin, px] : mids) m[coin] = pyfmt::repr(px);
  Json msg = Json::object();
  msg["channel"] = "allMids";
  msg["data"] = Json{{"mids", std::move(m)}};
  return dump_json(msg);
}

}  // namespace orvex::replay
