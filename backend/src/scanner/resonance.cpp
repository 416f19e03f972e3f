/*
 * Scores each BTC or ETH structure by the options evidence that lines up with it, and returns the
 * ranked list with a per-currency options summary. find_resonance works only on the records it is
 * given. detect_resonance gathers them from the repository (active structures, both stored
 * statuses, the newest alerts) and passes its own `now`, which also decides which alerts are
 * recent enough.
 */
#include "scanner/resonance.hpp"

#include <algorithm>

#include "core/clock.hpp"
#include "core/pyfmt.hpp"
#include "scanner/scanner_repo.hpp"

namespace orvex::scanner {

namespace {

// The three weights sum to exactly 1.0, so a structure with every signal reaches the cap of the
// score formula.
constexpr double kWeightKeyStrike = 0.5;
constexpr double kWeightFlow = 0.3;
constexpr double kWeightSentiment = 0.2;
// Every alert of the last day is read; more than this would be a flood.
constexpr std::int64_t kAlertReadLimit = 500;

// A missing key or a value of any non-number type reads as absent, which callers turn into 0 or a
// skipped alert.
std::optional<double> num(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Missing or non-string values read as an empty string, so an alert without a currency matches no
// coin and one without a kind is skipped.
std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Json find_resonance(const std::vector<Json>& structures, const std::map<std::string, std::optional<Json>>& status,
                    const std::vector<Json>& alerts, double min_score, std::int64_t now) {
  struct Item {
    double score;
    Json j;
  };
  std::vector<Item> items;
  for (const Json& s : structures) {
    const std::string coin = text(s, "symbol");
    if (coin != "BTC" && coin != "ETH") continue;
    const double score = num(s, "score").value_or(0.0);
    if (score < min_score) continue;
    const bool bullish = text(s, "direction") == "bullish";
    // Example: a zone of 100 to 110 widens to 99.8 and 110.22.
    const double low = num(s, "fvg_low").value_or(0.0) * (1.0 - kZonePadding);
    const double high = num(s, "fvg_high").value_or(0.0) * (1.0 + kZonePadding);
    Json signals = Json::array();
    double weight = 0.0;
    bool key = false, flow = false;
    for (const Json& a : alerts) {
      if (text(a, "currency") != coin) continue;
      const auto created = num(a, "created_at");
      // An alert without a numeric created_at is skipped; one exactly kResonanceAlertAgeMs old
      // still counts, because only a strictly greater age is rejected.
      if (!created || now - static_cast<std::int64_t>(*created) > kResonanceAlertAgeMs) continue;
      const auto strike = num(a, "strike");
      if (!strike || *strike < low || *strike > high) continue;
      const std::string kind = text(a, "kind");
      const bool is_key = kind == "gamma_wall" || kind == "oi_concentration";
      const bool is_flow = kind == "iv_spike" || kind == "volume_spike";
      if (!is_key && !is_flow) continue;
      // Every matching alert becomes its own signal, but the flags below let each class add its
      // weight only once: three gamma-wall alerts in the zone still give 0.5.
      signals.push_back(Json{{"kind", is_key ? "key_strike" : "flow_in_zone"},
                             {"text", (is_key ? "关键行权价 " : "异动行权价 ") + pyfmt::fixed(*strike, 0) + " 落在结构区间内（" +
                                          text(a, "title") + "）"},
                             {"strike", *strike},
                             {"alert_id", text(a, "id")}});
      if (is_key && !key) {
        weight += kWeightKeyStrike;
        key = true;
      }
      if (is_flow && !flow) {
        weight += kWeightFlow;
        flow = true;
      }
    }
    auto st = status.find(coin);
    if (st != status.end() && st->second) {
      const double pcr = num(*st->second, "put_call_ratio").value_or(0.0);
      const double skew = num(*st->second, "skew_ratio").value_or(0.0);
      bool agrees = false;
      std::string why;
      // Missing ratios read as 0, which fails every bound here, so such a status adds no sentiment
      // signal.
      if (bullish && pcr > 0.0 && pcr <= kBullishPcr && skew > 0.0 && skew <= 1.0) {
        agrees = true;
        why = "期权偏多：P/C 持仓比 " + pyfmt::fixed(pcr, 2) + "，看涨 IV 不低于看跌";
      } else if (!bullish && ((pcr >= kBearishPcr) || (skew >= kBearishSkew))) {
        agrees = true;
        why = "期权偏空：P/C 持仓比 " + pyfmt::fixed(pcr, 2) + "，偏斜 " + pyfmt::fixed(skew, 2);
      }
      if (agrees) {
        weight += kWeightSentiment;
        signals.push_back(Json{{"kind", "sentiment"}, {"text", why}, {"strike", nullptr}, {"alert_id", nullptr}});
      }
    }
    // Sentiment alone is enough to resonate; a structure with no signal at all is left out.
    if (signals.empty()) continue;
    // Example: score 80 with a key strike and a flow alert gives 40 + 50 × 0.8 = 80.0; adding
    // sentiment gives 40 + 50 = 90.0.
    const double res = pyfmt::round(score / 2.0 + 50.0 * std::min(1.0, weight), 1);
    items.push_back({res, Json{{"symbol", coin},
                               {"direction", text(s, "direction")},
                               {"resonance_score", res},
                               {"signals", signals},
                               {"structure", s}}});
  }
  // Stable, so equal resonance scores keep their input order, which through detect_resonance is
  // the repository's strongest-first order.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.score > b.score; });
  Json list = Json::array();
  for (Item& i : items) list.push_back(std::move(i.j));
  Json options = Json::object();
  // Both currencies always appear: a currency absent from the map or with an empty status is null,
  // and missing fields of a stored status default to 0.
  for (const char* c : {"BTC", "ETH"}) {
    auto st = status.find(c);
    if (st == status.end() || !st->second) {
      options[c] = nullptr;
      continue;
    }
    const Json& v = *st->second;
    options[c] = Json{{"put_call_ratio", v.value("put_call_ratio", 0.0)},
                      {"skew_ratio", v.value("skew_ratio", 0.0)},
                      {"iv_mean", v.value("iv_mean", 0.0)},
                      {"scanned_at", v.value("scanned_at", std::int64_t{0})}};
  }
  return Json{{"min_score", min_score},
              {"generated_at", now},
              {"count", static_cast<std::int64_t>(list.size())},
              {"items", list},
              {"options", options}};
}

Json detect_resonance(double min_score, std::int64_t now) {
  // Active, unexpired structures at or above min_score, of every symbol and without a limit (-1);
  // coins other than BTC and ETH are dropped in find_resonance.
  const std::vector<Json> structures = repo::list_ict_structures(true, min_score, std::nullopt, -1, now);
  std::map<std::string, std::optional<Json>> status;
  for (const char* c : {"BTC", "ETH"}) status[c] = repo::get_options_status(c);
  // No severity or currency filter; the age window is applied in find_resonance against the same
  // `now`.
  const std::vector<Json> alerts = repo::list_options_alerts(std::nullopt, std::nullopt, kAlertReadLimit);
  return find_resonance(structures, status, alerts, min_score, now);
}

Json detect_resonance(double min_score) { return detect_resonance(min_score, now_ms()); }

}  // namespace orvex::scanner
