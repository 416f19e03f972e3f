/*
 * Turns raw option tickers of one currency into a status summary and a list of alerts. read_quotes
 * filters the tickers and normalises them into Quote records. scan_currency aggregates these
 * overall and by expiry, then runs five checks in a fixed order: IV spike, open-interest
 * concentration, skew shift, gamma wall and volume spike. The IV spike, concentration and volume
 * checks keep only their strongest candidates through take_strongest, while skew shift and gamma
 * wall add at most one alert each. OptionsScanner scans BTC and then ETH under a single timestamp
 * and merges their alerts.
 */
#include "scanner/options_scanner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <set>

#include "core/clock.hpp"
#include "core/pyfmt.hpp"
#include "scanner/bybit_client.hpp"

namespace orvex::scanner {

namespace {

// Alert ids carry now / kHourMs, so an alert found again within the same clock hour keeps its id:
// now 7,200,000 and 10,799,999 both give hour 2.
constexpr std::int64_t kHourMs = 3'600'000;

// One ticker kept by read_quotes: iv, oi, volume and underlying are clamped to be non-negative,
// and a missing value becomes 0.
struct Quote {
  std::string symbol;
  ParsedInstrument inst;
  double iv = 0.0;  // percent; 0 when unknown
  double oi = 0.0;
  double volume = 0.0;
  double underlying = 0.0;
  // Left signed; gamma_wall uses its absolute value.
  double gamma = 0.0;
};

// Accepts a JSON number or a numeric string read through pyfmt::parse_float; a missing key, any
// other JSON type or a non-finite result gives nullopt.
std::optional<double> number(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  std::optional<double> v;
  if (it->is_number()) v = it->get<double>();
  if (it->is_string()) v = pyfmt::parse_float(it->get<std::string>());
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// ASCII uppercase through std::toupper; the unsigned char cast keeps negative char values, which
// toupper does not accept, out of the call.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A ticker is kept only if its symbol is a string that parse_instrument accepts and whose
// currency, uppercased, equals the already uppercased argument; markIv is scaled to percent, so
// 0.55 becomes 55.
std::vector<Quote> read_quotes(const std::string& currency, const std::vector<Json>& tickers) {
  std::vector<Quote> out;
  for (const Json& t : tickers) {
    auto sym = t.find("symbol");
    if (sym == t.end() || !sym->is_string()) continue;
    auto inst = parse_instrument(sym->get<std::string>());
    if (!inst || upper(inst->currency) != currency) continue;
    Quote q;
    q.symbol = sym->get<std::string>();
    q.inst = *inst;
    q.iv = std::max(0.0, number(t, "markIv").value_or(0.0) * 100.0);
    q.oi = std::max(0.0, number(t, "openInterest").value_or(0.0));
    q.volume = std::max(0.0, number(t, "volume24h").value_or(0.0));
    q.underlying = std::max(0.0, number(t, "underlyingPrice").value_or(0.0));
    q.gamma = number(t, "gamma").value_or(0.0);
    // A quote with neither open interest nor volume is dropped before any aggregation, so it
    // affects no total, mean or alert.
    if (q.oi <= 0.0 && q.volume <= 0.0) continue;
    out.push_back(std::move(q));
  }
  return out;
}

// Returns 0 for an empty vector, which callers read as unknown; for example, skew becomes 0 when
// no call has an IV.
double mean(const std::vector<double>& v) {
  if (v.empty()) return 0.0;
  double s = 0.0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

struct Candidate {
  double strength;  // orders the alerts of one kind
  Json alert;
};

// Optional arguments become JSON null; the id joins currency, kind, subject and hour bucket, so
// the same subject and kind give one id per hour.
Json alert(const std::string& currency, const char* kind, const std::string& subject, const char* severity,
           std::string title, std::string description, std::optional<double> strike, std::optional<std::string> expiry,
           std::optional<double> iv, std::optional<double> oi, std::optional<double> volume, std::int64_t now) {
  auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  Json a;
  a["id"] = fmt::format("{}-{}-{}-{}", currency, kind, subject, now / kHourMs);
  a["currency"] = currency;
  a["kind"] = kind;
  a["severity"] = severity;
  a["title"] = std::move(title);
  a["description"] = std::move(description);
  a["strike"] = opt(strike);
  a["expiry"] = opt(expiry);
  a["iv"] = opt(iv);
  a["oi"] = opt(oi);
  a["volume"] = opt(volume);
  a["created_at"] = now;
  return a;
}

// Sorts strongest first and moves out at most kMaxAlertsPerKind alerts; stable_sort keeps input
// order among equal strengths, so ties go to the earlier quote or strike.
void take_strongest(std::vector<Candidate>& found, std::vector<Json>& out) {
  std::stable_sort(found.begin(), found.end(),
                   [](const Candidate& a, const Candidate& b) { return a.strength > b.strength; });
  for (std::size_t i = 0; i < found.size() && i < kMaxAlertsPerKind; ++i) out.push_back(std::move(found[i].alert));
}

// Ratios are judged at six decimals, the precision they mean anything at,
// so a value that is at a bound in decimal is at it here too.
bool at_least(double value, double bound) { return pyfmt::round(value, 6) >= bound; }
// Uses the absolute distance, so strikes equally far above or below the money are judged alike.
bool within(double distance, double band) { return pyfmt::round(std::abs(distance), 6) <= band; }

// Whole strikes print with no decimals and others with two, so 60000 gives "60000" and 62.5 gives
// "62.50"; the same text is the subject in the alert id.
std::string strike_text(double strike) { return pyfmt::fixed(strike, strike == std::floor(strike) ? 0 : 2); }

}  // namespace

// The skew check reads only skew_ratio from previous; alerts come out grouped by kind in the order
// the checks run below.
CurrencyScan scan_currency(const std::string& currency_in, const std::vector<Json>& tickers, std::int64_t now,
                           const std::optional<Json>& previous) {
  const std::string currency = upper(currency_in);
  const std::vector<Quote> quotes = read_quotes(currency, tickers);

  // --- Status ---
  double total_oi = 0.0, call_oi = 0.0, put_oi = 0.0;
  // An IV of 0 means unknown and is left out of every mean, min, max and spread, while that
  // quote's open interest still counts.
  std::vector<double> ivs, call_ivs, put_ivs;
  std::vector<double> unders;
  struct ExpiryAgg {
    std::string label;
    double oi = 0.0;
    std::vector<double> ivs;
    std::set<double> strikes;
    double underlying = 0.0;
  };
  // Expiries are reported in this key's sort order; each entry keeps the label of its last quote
  // and the last positive underlying seen.
  std::map<std::string, ExpiryAgg> expiries;
  for (const Quote& q : quotes) {
    total_oi += q.oi;
    (q.inst.call ? call_oi : put_oi) += q.oi;
    if (q.iv > 0.0) {
      ivs.push_back(q.iv);
      (q.inst.call ? call_ivs : put_ivs).push_back(q.iv);
    }
    if (q.underlying > 0.0) unders.push_back(q.underlying);
    ExpiryAgg& e = expiries[q.inst.expiry];
    e.label = q.inst.expiry_label;
    e.oi += q.oi;
    if (q.iv > 0.0) e.ivs.push_back(q.iv);
    e.strikes.insert(q.inst.strike);
    if (q.underlying > 0.0) e.underlying = q.underlying;
  }
  const double iv_mean = mean(ivs);
  double var = 0.0;
  for (double x : ivs) var += (x - iv_mean) * (x - iv_mean);
  // Population standard deviation: it divides by n, not n - 1.
  const double iv_std = ivs.empty() ? 0.0 : std::sqrt(var / static_cast<double>(ivs.size()));
  const double avg_call_iv = mean(call_ivs);
  const double avg_put_iv = mean(put_ivs);
  // Ratio of mean put IV to mean call IV, so puts at 66 against calls at 60 give 1.1. It is 0 when
  // no call has an IV, and a 0 here switches off skew_shift.
  const double skew = avg_call_iv > 0.0 ? avg_put_iv / avg_call_iv : 0.0;
  // Mean underlying over the quotes that report one; 0 if none do, which skips gamma_wall.
  const double spot = mean(unders);

  std::vector<Json> alerts;

  // --- iv_spike: near-the-money options against their expiry's mean ---
  {
    std::vector<Candidate> found;
    for (const Quote& q : quotes) {
      // at() finds every key here, because the aggregation loop inserted each quote's expiry.
      const ExpiryAgg& e = expiries.at(q.inst.expiry);
      // The expiry mean includes this quote's own IV.
      const double m = mean(e.ivs);
      if (q.iv <= 0.0 || m <= 0.0 || q.underlying <= 0.0) continue;
      // Moneyness is strike / underlying - 1: a strike of 63,000 against 60,000 gives 0.05, which
      // must lie within kIvStrikeBand.
      if (!within(q.inst.strike / q.underlying - 1.0, kIvStrikeBand)) continue;
      // An IV of 90 against an expiry mean of 60 gives 1.5, tested against kIvSpikeRatio and, for
      // danger, kIvSpikeDangerRatio.
      const double ratio = q.iv / m;
      if (!at_least(ratio, kIvSpikeRatio)) continue;
      found.push_back({ratio, alert(currency, "iv_spike", q.symbol, at_least(ratio, kIvSpikeDangerRatio) ? "danger" : "warning",
                                    q.symbol + " IV 异常抬升",
                                    "IV " + pyfmt::fixed(q.iv, 1) + "% 为同到期均值 " + pyfmt::fixed(m, 1) + "% 的 " +
                                        pyfmt::fixed(ratio, 2) + " 倍",
                                    q.inst.strike, q.inst.expiry_label, pyfmt::round(q.iv, 2), q.oi, q.volume, now)});
    }
    take_strongest(found, alerts);
  }

  // --- oi_concentration: open interest by strike over all expiries ---
  std::map<double, double> oi_by_strike;
  // Summed over all expiries and over both calls and puts; gamma_wall also reads it for its oi
  // field.
  for (const Quote& q : quotes) oi_by_strike[q.inst.strike] += q.oi;
  // Shares are judged only with at least kMinTickersForShares quotes and some open interest, which
  // also keeps the divisor positive.
  if (quotes.size() >= kMinTickersForShares && total_oi > 0.0) {
    std::vector<Candidate> found;
    for (const auto& [strike, oi] : oi_by_strike) {
      // 500 contracts at one strike out of 2,000 in total give a share of 0.25.
      const double share = oi / total_oi;
      if (!at_least(share, kOiConcentrationShare)) continue;
      found.push_back({share, alert(currency, "oi_concentration", strike_text(strike),
                                    at_least(share, kOiConcentrationDangerShare) ? "danger" : "warning",
                                    currency + " 行权价 " + strike_text(strike) + " 持仓集中",
                                    "该行权价持仓占全部未平仓的 " + pyfmt::fixed(share * 100.0, 1) + "%", strike,
                                    std::nullopt, std::nullopt, oi, std::nullopt, now)});
    }
    take_strongest(found, alerts);
  }

  // --- skew_shift: put/call IV ratio against the previous scan ---
  if (previous && skew > 0.0) {
    auto prev = previous->find("skew_ratio");
    if (prev != previous->end() && prev->is_number() && prev->get<double>() > 0.0) {
      const double before = prev->get<double>();
      // The change is absolute, not relative: 1.05 to 1.15 gives +0.10 and the subject up.
      const double delta = skew - before;
      if (at_least(std::abs(delta), kSkewShiftDelta)) {
        alerts.push_back(alert(currency, "skew_shift", delta > 0 ? "up" : "down",
                               at_least(std::abs(delta), kSkewShiftDangerDelta) ? "danger" : "warning",
                               currency + (delta > 0 ? " 看跌偏斜走高" : " 看跌偏斜回落"),
                               "Put/Call IV 比从 " + pyfmt::fixed(before, 3) + " 变为 " + pyfmt::fixed(skew, 3),
                               std::nullopt, std::nullopt, pyfmt::round(avg_put_iv, 2), std::nullopt, std::nullopt,
                               now));
      }
    }
  }

  // --- gamma_wall: the strike with the most gamma exposure near the money ---
  if (quotes.size() >= kMinTickersForShares && spot > 0.0) {
    // Exposure per strike is |gamma| × oi × underlying², with spot used when a quote lacks its own
    // underlying: gamma 0.00002, oi 100 and 60,000 give 7,200,000.
    std::map<double, double> gex;
    double total = 0.0;
    for (const Quote& q : quotes) {
      const double u = q.underlying > 0.0 ? q.underlying : spot;
      const double g = std::abs(q.gamma) * q.oi * u * u;
      gex[q.inst.strike] += g;
      total += g;
    }
    // max_element returns the first of equal maxima, so a tie goes to the lowest strike.
    const auto best = std::max_element(gex.begin(), gex.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    if (total > 0.0 && best != gex.end()) {
      const double share = best->second / total;
      // The wall needs both kGammaWallShare of all exposure and a distance from spot within
      // kGammaWallBand; its severity is warning or info, never danger.
      if (at_least(share, kGammaWallShare) && within(best->first / spot - 1.0, kGammaWallBand)) {
        // Every strike in gex is already a key of oi_by_strike, so this indexing adds no entry.
        alerts.push_back(alert(currency, "gamma_wall", strike_text(best->first),
                               at_least(share, kGammaWallWarningShare) ? "warning" : "info",
                               currency + " Gamma 墙 " + strike_text(best->first),
                               "该行权价占全部 Gamma 敞口的 " + pyfmt::fixed(share * 100.0, 1) + "%，距现价 " +
                                   pyfmt::fixed((best->first / spot - 1.0) * 100.0, 1) + "%",
                               best->first, std::nullopt, std::nullopt, oi_by_strike[best->first], std::nullopt, now));
      }
    }
  }

  // --- volume_spike: a day's volume against the open interest ---
  {
    std::vector<Candidate> found;
    for (const Quote& q : quotes) {
      // Quotes without open interest or underlying are skipped, which also keeps the ratio's
      // divisor positive.
      if (q.oi <= 0.0 || q.underlying <= 0.0) continue;
      const double ratio = q.volume / q.oi;
      // Besides the volume/oi ratio, volume × underlying must reach kVolumeSpikeMinUsd: 30
      // contracts at 60,000 give 1,800,000.
      if (!at_least(ratio, kVolumeSpikeRatio) || !at_least(q.volume * q.underlying, kVolumeSpikeMinUsd)) continue;
      found.push_back({ratio, alert(currency, "volume_spike", q.symbol,
                                    at_least(ratio, kVolumeSpikeDangerRatio) ? "danger" : "warning",
                                    q.symbol + " 成交放量",
                                    "24h 成交 " + pyfmt::fixed(q.volume, 2) + " 为未平仓的 " +
                                        pyfmt::fixed(ratio * 100.0, 0) + "%",
                                    q.inst.strike, q.inst.expiry_label, q.iv > 0.0 ? std::optional(pyfmt::round(q.iv, 2))
                                                                                   : std::nullopt,
                                    q.oi, q.volume, now)});
    }
    take_strongest(found, alerts);
  }

  // One summary per expiry, in key order; avg_iv is 0 when none of an expiry's quotes has an IV.
  Json exp = Json::array();
  for (const auto& [expiry, e] : expiries) {
    exp.push_back(Json{{"expiry", expiry},
                       {"expiry_label", e.label},
                       {"total_oi", pyfmt::round(e.oi, 4)},
                       {"avg_iv", pyfmt::round(mean(e.ivs), 2)},
                       {"strike_count", static_cast<std::int64_t>(e.strikes.size())},
                       {"underlying_price", e.underlying}});
  }
  CurrencyScan out;
  // put_call_ratio weighs open interest while skew_ratio weighs IVs. skew_ratio is rounded to four
  // decimals, and skew_shift reads a field of that name from the previous record.
  out.status = Json{{"currency", currency},
                    {"total_oi", pyfmt::round(total_oi, 4)},
                    {"iv_mean", pyfmt::round(iv_mean, 2)},
                    {"iv_max", ivs.empty() ? 0.0 : pyfmt::round(*std::max_element(ivs.begin(), ivs.end()), 2)},
                    {"iv_min", ivs.empty() ? 0.0 : pyfmt::round(*std::min_element(ivs.begin(), ivs.end()), 2)},
                    {"iv_std", pyfmt::round(iv_std, 2)},
                    {"put_call_ratio", call_oi > 0.0 ? pyfmt::round(put_oi / call_oi, 4) : 0.0},
                    {"avg_call_iv", pyfmt::round(avg_call_iv, 2)},
                    {"avg_put_iv", pyfmt::round(avg_put_iv, 2)},
                    {"skew_ratio", pyfmt::round(skew, 4)},
                    {"expiries", exp},
                    {"alert_count", static_cast<std::int64_t>(alerts.size())},
                    {"scanned_at", now}};
  out.alerts = std::move(alerts);
  return out;
}

// An empty clock falls back to now_ms(); an empty previous callback only means no skew comparison.
OptionsScanner::OptionsScanner(std::shared_ptr<const BybitClient> client, PreviousStatus previous,
                               std::function<std::int64_t()> clock)
    : client_(std::move(client)), previous_(std::move(previous)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return now_ms(); };
}

// The clock is read once, so both currencies share one now and one hour bucket in their alert ids;
// BTC alerts come before ETH alerts.
OptionsScanResult OptionsScanner::scan_both() const {
  const std::int64_t now = clock_();
  OptionsScanResult out;
  for (const char* currency : {"BTC", "ETH"}) {
    const std::vector<Json> tickers = client_->get_tickers(currency);
    std::optional<Json> prev = previous_ ? previous_(currency) : std::nullopt;
    CurrencyScan scan = scan_currency(currency, tickers, now, prev);
    for (Json& a : scan.alerts) out.alerts.push_back(std::move(a));
    (std::string(currency) == "BTC" ? out.btc_status : out.eth_status) = std::move(scan.status);
  }
  return out;
}

}  // namespace orvex::scanner
