#include "scanner/chart_export.hpp"

#include <algorithm>

#include "core/pyfmt.hpp"
#include "scanner/ict_detector.hpp"
#include "scanner/ict_structure.hpp"

namespace orvex::scanner {

namespace {

constexpr const char* kBullFill = "rgba(38, 166, 154, 0.18)";
constexpr const char* kBullBorder = "#26a69a";
constexpr const char* kBearFill = "rgba(239, 83, 80, 0.18)";
constexpr const char* kBearBorder = "#ef5350";
constexpr const char* kDeadFill = "rgba(128, 128, 128, 0.15)";
constexpr const char* kDeadBorder = "#808080";
constexpr const char* kSweepColor = "#ff9800";
constexpr const char* kMssColor = "#2962ff";
constexpr const char* kInvalidColor = "#f44336";
constexpr const char* kMidColor = "#9e9e9e";
constexpr const char* kPriceColor = "#2962ff";

std::optional<double> num(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}
std::optional<std::int64_t> time_of(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<std::int64_t>();
}
std::string text(const Json& j, const char* key, const char* fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

std::string type_label(const std::string& type, bool bullish) {
  if (type == "fvg") return bullish ? "Bullish FVG" : "Bearish FVG";
  if (type == "sweep") return bullish ? "扫低点区" : "扫高点区";
  if (type == "mss") return bullish ? "MSS 向上突破区" : "MSS 向下突破区";
  if (type == "sweep_fvg") return bullish ? "扫低点 → Bullish FVG" : "扫高点 → Bearish FVG";
  return type;
}

// The candle whose span holds `t` (the last one at or before it).
std::optional<std::size_t> candle_at(const std::vector<ChartCandle>& candles, std::int64_t t) {
  auto it = std::upper_bound(candles.begin(), candles.end(), t,
                             [](std::int64_t v, const ChartCandle& c) { return v < c.t; });
  if (it == candles.begin()) return std::nullopt;
  return static_cast<std::size_t>(std::distance(candles.begin(), it) - 1);
}

}  // namespace

std::vector<ChartCandle> chart_candles(const market::BarSeries& bars, const std::vector<std::optional<double>>& opens,
                                       std::string_view timeframe) {
  const std::size_t n = std::min({bars.h.size(), bars.l.size(), bars.c.size(), bars.t.size()});
  std::vector<ChartCandle> five;
  five.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    double o = bars.h[i];
    if (i < opens.size() && opens[i]) {
      o = *opens[i];
    } else if (i > 0) {
      o = bars.c[i - 1];
    }
    five.push_back({bars.t[i], o, bars.h[i], bars.l[i], bars.c[i]});
  }
  if (timeframe != "15m" && timeframe != "1h") return five;
  const std::int64_t width = timeframe_ms(timeframe);
  const std::size_t whole = static_cast<std::size_t>(width / 300'000);
  std::vector<ChartCandle> out;
  std::size_t count = 0;
  for (const ChartCandle& k : five) {
    const std::int64_t start = (k.t >= 0 ? k.t / width : (k.t - width + 1) / width) * width;
    if (!out.empty() && out.back().t == start) {
      out.back().h = std::max(out.back().h, k.h);
      out.back().l = std::min(out.back().l, k.l);
      out.back().c = k.c;
      ++count;
    } else {
      out.push_back({start, k.o, k.h, k.l, k.c});
      count = 1;
    }
  }
  if (!out.empty() && count < whole) out.pop_back();
  return out;
}

Json build_chart_data(const Json& s, const std::vector<ChartCandle>& all) {
  const bool bullish = text(s, "direction", "bullish") == "bullish";
  const std::string status = text(s, "status", "");
  const bool dead = status == kStatusInvalidated || status == kStatusExpired;
  const std::string type = text(s, "struct_type", "");
  const double low = num(s, "fvg_low").value_or(0.0);
  const double high = num(s, "fvg_high").value_or(0.0);
  // The bar the zone starts at: the gap, else the sweep, else the shift.
  std::optional<std::int64_t> anchor = time_of(s, "fvg_time");
  if (!anchor) anchor = time_of(s, "sweep_time");
  if (!anchor) anchor = time_of(s, "mss_time");

  std::size_t first = 0;
  if (anchor) {
    if (auto at = candle_at(all, *anchor)) first = *at > kChartBarsBefore ? *at - kChartBarsBefore : 0;
  }
  Json candles = Json::array();
  for (std::size_t i = first; i < all.size(); ++i) {
    const ChartCandle& k = all[i];
    candles.push_back(Json{{"t", k.t}, {"o", k.o}, {"h", k.h}, {"l", k.l}, {"c", k.c}});
  }
  const std::int64_t first_t = all.empty() ? 0 : all[first].t;
  auto visible = [&](std::int64_t t) { return !all.empty() && t >= first_t && t <= all.back().t; };

  Json overlays = Json::array();
  std::string label = type_label(type, bullish);
  if (dead) label += status == kStatusInvalidated ? "（已失效）" : "（已过期）";
  overlays.push_back(Json{{"type", "rectangle"},
                          {"low", low},
                          {"high", high},
                          {"time", anchor.value_or(first_t)},
                          {"color", dead ? kDeadFill : (bullish ? kBullFill : kBearFill)},
                          {"border", dead ? kDeadBorder : (bullish ? kBullBorder : kBearBorder)},
                          {"label", label}});

  Json markers = Json::array();
  const auto sweep_t = time_of(s, "sweep_time");
  const auto sweep_p = num(s, "sweep_price");
  if (sweep_t && sweep_p && visible(*sweep_t)) {
    markers.push_back(Json{{"type", "sweep"},
                           {"time", *sweep_t},
                           {"price", *sweep_p},
                           {"color", kSweepColor},
                           {"text", (bullish ? "扫低 " : "扫高 ") + pyfmt::fixed(*sweep_p, 2)}});
  }
  const auto mss_t = time_of(s, "mss_time");
  const auto mss_p = num(s, "mss_price");
  if (mss_t && mss_p && visible(*mss_t)) {
    markers.push_back(
        Json{{"type", "mss"}, {"time", *mss_t}, {"price", *mss_p}, {"color", kMssColor}, {"text", "MSS"}});
  }

  Json lines = Json::array();
  if (auto invalid = num(s, "invalid_level")) {
    lines.push_back(Json{{"type", "horizontal"},
                         {"price", *invalid},
                         {"color", kInvalidColor},
                         {"title", "失效位 " + pyfmt::fixed(*invalid, 2)},
                         {"lineStyle", "dashed"}});
  }
  if (type == "fvg" || type == "sweep_fvg") {
    const double mid = (low + high) / 2.0;
    lines.push_back(Json{{"type", "horizontal"},
                         {"price", mid},
                         {"color", kMidColor},
                         {"title", "缺口 50% " + pyfmt::fixed(mid, 2)},
                         {"lineStyle", "dotted"}});
  }
  if (auto price = num(s, "current_price"); price && *price > 0.0) {
    lines.push_back(Json{{"type", "horizontal"},
                         {"price", *price},
                         {"color", kPriceColor},
                         {"title", "扫描时价格"},
                         {"lineStyle", "dotted"}});
  }
  return Json{{"candles", candles}, {"overlays", overlays}, {"markers", markers}, {"lines", lines}};
}

}  // namespace orvex::scanner
