// The options side: symbol parsing, every anomaly threshold at, below and
// above its bound, the market status, and the Bybit client against a local
// stand-in exchange.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/pyfmt.hpp"
#include "fake_http.hpp"
#include "net/http_client.hpp"
#include "scanner/bybit_client.hpp"
#include "scanner/options_scanner.hpp"
#include "test_support.hpp"

namespace orvex::scanner {
namespace {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

// Fixed scan time in milliseconds; it feeds `scan_currency` and the scanner's clock, so
// `created_at`, `scanned_at` and the hour part of alert ids (`kNow / 3'600'000`) come out
// predictable.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Each row is a symbol and what parsing should yield. The accepted rows show an optional trailing
// segment after the side and fractional strikes. The rejected rows cover an unknown month, day 32,
// non-numeric or empty strikes, a side other than C or P, too many segments, and names that are
// not options at all.
TEST(ParseInstrument, ReadsBybitOptionSymbols) {
  struct Case {
    std::string name;
    std::optional<std::string> expiry;
    std::string label;
    double strike;
    bool call;
  };
  // A row whose expiry is nullopt expects parsing to fail; its label, strike and call columns are
  // then never compared.
  const std::vector<Case> cases{
      {"BTC-27DEC24-100000-C", "2024-12-27", "27DEC24", 100000, true},
      {"ETH-3JAN25-3500-P-USDT", "2025-01-03", "3JAN25", 3500, false},
      {"BTC-28MAR25-92500.5-P", "2025-03-28", "28MAR25", 92500.5, false},
      {"", std::nullopt, "", 0, true},
      {"BTC-PERP", std::nullopt, "", 0, true},
      {"BTC-27XYZ24-100000-C", std::nullopt, "", 0, true},
      {"BTC-27DEC24-abc-C", std::nullopt, "", 0, true},
      {"BTC-27DEC24-100000-X", std::nullopt, "", 0, true},
      {"BTC-32DEC24-100000-C", std::nullopt, "", 0, true},
      {"BTC-27DEC24--C", std::nullopt, "", 0, true},
      {"BTC-27DEC24-100000-C-USDT-X", std::nullopt, "", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parse_instrument(c.name);
    // The parse must succeed exactly when the row names an expiry; rejected names stop here.
    ASSERT_EQ(p.has_value(), c.expiry.has_value());
    if (!p) continue;
    EXPECT_EQ(p->expiry, *c.expiry);
    EXPECT_EQ(p->expiry_label, c.label);
    EXPECT_EQ(p->strike, c.strike);
    EXPECT_EQ(p->call, c.call);
  }
}

// A ticker as Bybit sends it (numbers as texts).
Json tick(const std::string& symbol, double iv_frac, double oi, double volume, double under, double gamma = 0.0) {
  // `iv_frac` is a fraction: 0.75 here is reported as 75 in alerts and status. `gamma` defaults to
  // 0, so only the gamma-wall rows give strikes any gamma.
  return Json{{"symbol", symbol},
              {"markIv", pyfmt::repr(iv_frac)},
              {"openInterest", pyfmt::repr(oi)},
              {"volume24h", pyfmt::repr(volume)},
              {"underlyingPrice", pyfmt::repr(under)},
              {"gamma", pyfmt::repr(gamma)}};
}

// For example, `sym(100000)` is `BTC-27DEC24-100000-C` and `sym(99000, false, "28MAR25")` is
// `BTC-28MAR25-99000-P`.
std::string sym(int strike, bool call = true, const std::string& expiry = "27DEC24") {
  return "BTC-" + expiry + "-" + std::to_string(strike) + (call ? "-C" : "-P");
}

// Picks alerts by their `kind` field, keeping the order `scan_currency` produced.
std::vector<Json> of_kind(const CurrencyScan& scan, const std::string& kind) {
  std::vector<Json> out;
  for (const Json& a : scan.alerts) {
    if (a["kind"] == kind) out.push_back(a);
  }
  return out;
}

// One threshold probe: the tickers fed to `scan_currency`, an optional previous status, the alert
// kind looked at, and the severity expected of it.
struct ThresholdCase {
  std::string name;
  std::vector<Json> tickers;
  std::optional<Json> previous;
  std::string kind;
  std::optional<std::string> severity;  // nullopt: no alert of the kind
};

// Every bound is probed at, just under and just over, so a change from >= to > or a shifted
// constant fails one row.
std::vector<ThresholdCase> threshold_cases() {
  std::vector<ThresholdCase> out;
  // IV spike: near the money, against the expiry's mean (one other at 25 %).
  auto iv = [](double spike, int others, int strike = 100000) {
    // The expected severities fit a mean that includes the spiking strike. With one other: 0.75 /
    // ((0.75 + 0.25) / 2) = 1.5. With three others: 0.75 / ((0.75 + 0.75) / 4) = 2.0. Strikes
    // 110000 and 110100 against an underlying of 100000 put the near-money band's edge at 10 %,
    // inclusive.
    std::vector<Json> t{tick(sym(strike), spike, 1, 0, 100000)};
    for (int i = 0; i < others; ++i) t.push_back(tick(sym(101000 + i * 1000), 0.25, 1, 0, 100000));
    return t;
  };
  out.push_back({"iv 1.5x mean", iv(0.75, 1), {}, "iv_spike", "warning"});
  out.push_back({"iv below 1.5x", iv(0.74, 1), {}, "iv_spike", std::nullopt});
  out.push_back({"iv above 1.5x", iv(0.76, 1), {}, "iv_spike", "warning"});
  out.push_back({"iv 2x mean", iv(0.75, 3), {}, "iv_spike", "danger"});
  out.push_back({"iv below 2x", iv(0.74, 3), {}, "iv_spike", "warning"});
  out.push_back({"iv above 2x", iv(0.76, 3), {}, "iv_spike", "danger"});
  out.push_back({"iv strike at the band", iv(0.75, 1, 110000), {}, "iv_spike", "warning"});
  out.push_back({"iv strike outside the band", iv(0.75, 1, 110100), {}, "iv_spike", std::nullopt});

  // OI concentration: one strike against 18 strikes of 1 each.
  auto oi = [](double target, int others = 18) {
    // Share is target / (target + 18): 2 / 20 = 10 %, 4.5 / 22.5 = 20 %. With only 8 others (nine
    // strikes) a 36 % share gives no alert, so concentration needs more strikes than that.
    std::vector<Json> t{tick(sym(100000), 0.5, target, 0, 100000)};
    for (int i = 0; i < others; ++i) t.push_back(tick(sym(60000 + i * 1000), 0.5, 1, 0, 100000));
    return t;
  };
  out.push_back({"oi 10 %", oi(2.0), {}, "oi_concentration", "warning"});
  out.push_back({"oi below 10 %", oi(1.9), {}, "oi_concentration", std::nullopt});
  out.push_back({"oi above 10 %", oi(2.1), {}, "oi_concentration", "warning"});
  out.push_back({"oi 20 %", oi(4.5), {}, "oi_concentration", "danger"});
  out.push_back({"oi below 20 %", oi(4.4), {}, "oi_concentration", "warning"});
  out.push_back({"oi above 20 %", oi(4.6), {}, "oi_concentration", "danger"});
  out.push_back({"oi too few strikes", oi(4.5, 8), {}, "oi_concentration", std::nullopt});

  // Skew shift: calls at 50 %, puts at 62.5 %: put/call IV 1.25.
  const std::vector<Json> skew{tick(sym(100000), 0.5, 1, 0, 100000), tick(sym(100000, false), 0.625, 1, 0, 100000)};
  // The previous status carries only `skew_ratio`. Current put/call IV is 0.625 / 0.5 = 1.25, so
  // 1.15 gives +0.10 and 1.45 gives -0.20: the change counts in either direction, bounds
  // inclusive. Without a previous status there is no skew alert.
  auto prev = [](double ratio) { return Json{{"skew_ratio", ratio}}; };
  out.push_back({"skew +0.10", skew, prev(1.15), "skew_shift", "warning"});
  out.push_back({"skew +0.09", skew, prev(1.16), "skew_shift", std::nullopt});
  out.push_back({"skew +0.11", skew, prev(1.14), "skew_shift", "warning"});
  out.push_back({"skew -0.20", skew, prev(1.45), "skew_shift", "danger"});
  out.push_back({"skew -0.19", skew, prev(1.44), "skew_shift", "warning"});
  out.push_back({"skew -0.21", skew, prev(1.46), "skew_shift", "danger"});
  out.push_back({"skew no previous scan", skew, std::nullopt, "skew_shift", std::nullopt});

  // Gamma wall: one strike against nine of gamma 1 and two of none (12
  // strikes, so no open-interest share reaches 10 %).
  auto gamma = [](double wall, int wall_strike = 100000) {
    // Share is wall / (wall + 9): 3 / 12 = 25 % and 9 / 18 = 50 %. Every strike holds open
    // interest 1, so no strike holds more than 1 / 12 of it. The band cases mirror the IV ones.
    std::vector<Json> t{tick(sym(wall_strike), 0.5, 1, 0, 100000, wall)};
    for (int i = 0; i < 11; ++i) t.push_back(tick(sym(80000 + i * 1000), 0.5, 1, 0, 100000, i < 9 ? 1.0 : 0.0));
    return t;
  };
  out.push_back({"gamma 25 %", gamma(3.0), {}, "gamma_wall", "info"});
  out.push_back({"gamma below 25 %", gamma(2.9), {}, "gamma_wall", std::nullopt});
  out.push_back({"gamma above 25 %", gamma(3.1), {}, "gamma_wall", "info"});
  out.push_back({"gamma 50 %", gamma(9.0), {}, "gamma_wall", "warning"});
  out.push_back({"gamma below 50 %", gamma(8.9), {}, "gamma_wall", "info"});
  out.push_back({"gamma above 50 %", gamma(9.1), {}, "gamma_wall", "warning"});
  out.push_back({"gamma wall at the band", gamma(9.0, 110000), {}, "gamma_wall", "warning"});
  out.push_back({"gamma wall outside the band", gamma(9.0, 110100), {}, "gamma_wall", std::nullopt});

  // Volume spike: a day's volume against the open interest, and its worth.
  auto vol = [](double volume, double oi_, double under) {
    // Volume against open interest: 5 / 10 = 0.5 and 10 / 10 = 1. The worth cases keep volume
    // equal to OI, yet 1 × 999,999 gives nothing. So a day's volume worth under 1,000,000 (volume
    // times underlying) raises no alert whatever its ratio.
    return std::vector<Json>{tick(sym(100000), 0.5, oi_, volume, under)};
  };
  out.push_back({"volume 0.5x oi", vol(5.0, 10, 1e6), {}, "volume_spike", "warning"});
  out.push_back({"volume below 0.5x", vol(4.9, 10, 1e6), {}, "volume_spike", std::nullopt});
  out.push_back({"volume above 0.5x", vol(5.1, 10, 1e6), {}, "volume_spike", "warning"});
  out.push_back({"volume 1x oi", vol(10.0, 10, 1e6), {}, "volume_spike", "danger"});
  out.push_back({"volume below 1x", vol(9.9, 10, 1e6), {}, "volume_spike", "warning"});
  out.push_back({"volume above 1x", vol(10.1, 10, 1e6), {}, "volume_spike", "danger"});
  out.push_back({"volume worth 1M USD", vol(1.0, 1, 1e6), {}, "volume_spike", "danger"});
  out.push_back({"volume worth below 1M", vol(1.0, 1, 999'999), {}, "volume_spike", std::nullopt});
  out.push_back({"volume worth above 1M", vol(1.0, 1, 1'000'001), {}, "volume_spike", "danger"});
  return out;
}

// Each case is scanned on its own with the same clock and only its previous status.
TEST(OptionsScanner, EachThresholdAtBelowAndAboveItsBound) {
  for (const ThresholdCase& c : threshold_cases()) {
    SCOPED_TRACE(c.name);
    const CurrencyScan scan = scan_currency("BTC", c.tickers, kNow, c.previous);
    const auto alerts = of_kind(scan, c.kind);
    // A nullopt severity means the kind must stay silent.
    if (!c.severity) {
      EXPECT_TRUE(alerts.empty()) << dump_json(alerts);
      continue;
    }
    // The cases are built so exactly one alert of the kind fires; the later check on all alerts
    // also rules out side effects of other kinds.
    ASSERT_EQ(alerts.size(), 1u) << dump_json(scan.alerts);
    EXPECT_EQ(alerts[0]["severity"], *c.severity);
    // Only the kind under test fires.
    EXPECT_EQ(scan.alerts.size(), 1u) << dump_json(scan.alerts);
  }
}

// Besides one IV spike, the tickers hold a put on a second expiry and several that must be
// ignored: an ETH symbol, an unparsable name, and a strike with zero open interest.
TEST(OptionsScanner, AlertRecordAndStatus) {
  const std::vector<Json> tickers{tick(sym(100000), 0.75, 2, 0.5, 100000), tick(sym(101000), 0.25, 1, 0, 100000),
                                  tick(sym(99000, false, "28MAR25"), 0.5, 3, 0, 100500),
                                  tick("ETH-27DEC24-3000-C", 0.9, 100, 0, 3000),  // another currency
                                  tick("garbage", 0.5, 1, 0, 1), tick(sym(120000), 0.5, 0, 0, 100000)};  // empty strike
  // The currency is passed in lower case; both alert and status report it upper-cased.
  const CurrencyScan scan = scan_currency("btc", tickers, kNow, std::nullopt);
  ASSERT_EQ(scan.alerts.size(), 1u) << dump_json(scan.alerts);
  const Json& a = scan.alerts[0];
  std::vector<std::string> keys;
  // Keys are compared in order, so the record's field order is part of what is tested.
  for (const auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "currency", "kind", "severity", "title", "description", "strike",
                                            "expiry", "iv", "oi", "volume", "created_at"}));
  // The id joins currency, kind, symbol and the hour number of the scan time.
  EXPECT_EQ(a["id"], "BTC-iv_spike-BTC-27DEC24-100000-C-" + std::to_string(kNow / 3'600'000));
  EXPECT_EQ(a["currency"], "BTC");
  EXPECT_EQ(a["strike"], 100000.0);
  EXPECT_EQ(a["expiry"], "27DEC24");
  // IV is reported in percent: the 0.75 fraction becomes 75.
  EXPECT_EQ(a["iv"], 75.0);
  EXPECT_EQ(a["created_at"], kNow);

  const Json& s = scan.status;
  EXPECT_EQ(s["currency"], "BTC");
  // Open interest 2 + 1 + 3 = 6; the zero-OI and ignored tickers add nothing.
  EXPECT_EQ(s["total_oi"], 6.0);
  // The mean, max and min come from 75, 25 and 50: the zero-OI strike does not pull in its 50 %
  // twice.
  EXPECT_EQ(s["iv_mean"], 50.0);
  EXPECT_EQ(s["iv_max"], 75.0);
  EXPECT_EQ(s["iv_min"], 25.0);
  // Put open interest 3 over call open interest 2 + 1 gives 1.0. The call IV mean (75 + 25) / 2
  // equals the single put's 50, hence skew 1.0.
  EXPECT_EQ(s["put_call_ratio"], 1.0);  // 3 put against 2 + 1 call
  EXPECT_EQ(s["avg_call_iv"], 50.0);
  EXPECT_EQ(s["avg_put_iv"], 50.0);
  EXPECT_EQ(s["skew_ratio"], 1.0);
  EXPECT_EQ(s["alert_count"], 1);
  EXPECT_EQ(s["scanned_at"], kNow);
  // Expiries come sorted by date, the December one first.
  ASSERT_EQ(s["expiries"].size(), 2u);
  // The zero-OI strike is left out of this expiry: OI 2 + 1 = 3, IV (75 + 25) / 2 = 50, two
  // strikes.
  EXPECT_EQ(s["expiries"][0], (Json{{"expiry", "2024-12-27"},
                                    {"expiry_label", "27DEC24"},
                                    {"total_oi", 3.0},
                                    {"avg_iv", 50.0},
                                    {"strike_count", 2},
                                    {"underlying_price", 100000.0}}));
  EXPECT_EQ(s["expiries"][1]["expiry"], "2025-03-28");
}

// All eight tickers alert: their volume/OI ratios are 0.6 to 1.3, each worth millions. Only
// `kMaxAlertsPerKind` survive, strongest first, from volume 13 down to 9.
TEST(OptionsScanner, KeepsTheFiveStrongestOfAKind) {
  std::vector<Json> tickers;
  for (int i = 0; i < 8; ++i) tickers.push_back(tick(sym(100000 + i * 100), 0.5, 10, 6.0 + i, 1e6));
  const CurrencyScan scan = scan_currency("BTC", tickers, kNow, std::nullopt);
  const auto alerts = of_kind(scan, "volume_spike");
  ASSERT_EQ(alerts.size(), kMaxAlertsPerKind);
  EXPECT_EQ(alerts.front()["volume"], 13.0);
  EXPECT_EQ(alerts.back()["volume"], 9.0);
}

// --- The client against a stand-in exchange ---

Json envelope(Json result) {
  // The response shape the client expects: `retCode` 0 for success and the payload under `result`.
  return Json{{"retCode", 0}, {"retMsg", "OK"}, {"result", std::move(result)}, {"time", kNow}};
}

// The first page holds a Trading and a Delivering symbol and points to cursor p2; the second
// page's empty cursor ends the paging.
TEST(BybitClient, InstrumentsArePagedByCursorAndOnlyTradingOnesKept) {
  FakeHttpServer server([](const FakeRequest& req, std::size_t) {
    FakeResponse r;
    // Any other path answers 404, so a wrong endpoint fails the test by an error rather than
    // silently.
    if (req.path != "/v5/market/instruments-info") {
      r.status = 404;
      return r;
    }
    // A missing cursor parameter marks the first request.
    if (!req.param("cursor")) {
      r.body = dump_json(envelope(Json{{"category", "option"},
                                       {"list", Json::array({{{"symbol", "BTC-27DEC24-100000-C"}, {"status", "Trading"}},
                                                             {{"symbol", "BTC-20DEC24-90000-P"}, {"status", "Delivering"}}})},
                                       {"nextPageCursor", "p2"}}));
    } else {
      r.body = dump_json(envelope(Json{{"category", "option"},
                                       {"list", Json::array({{{"symbol", "BTC-28MAR25-120000-C"}, {"status", "Trading"}}})},
                                       {"nextPageCursor", ""}}));
    }
    return r;
  });
  // The braces leave the HTTP options at their defaults.
  BybitClient client(BybitOptions{server.url(), {}});
  const auto list = client.get_instruments("btc");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["instrument_name"], "BTC-27DEC24-100000-C");
  EXPECT_EQ(list[1]["instrument_name"], "BTC-28MAR25-120000-C");
  // Requests are recorded in arrival order: the base coin goes out upper-cased, and the second
  // request carries the cursor from the first page.
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].param("category"), "option");
  EXPECT_EQ(reqs[0].param("baseCoin"), "BTC");
  EXPECT_EQ(reqs[1].param("cursor"), "p2");
  EXPECT_FALSE(reqs[0].header("x-bapi-api-key"));  // public endpoints, no key
  // With the third argument true the non-Trading instrument is kept too, giving all three.
  EXPECT_EQ(client.get_instruments("btc", "option", true).size(), 3u);
}

// Transport failures (an error status, a timeout) surface as `net::HttpError`. A 200 whose body is
// not JSON, has a nonzero `retCode` or lacks `list` surfaces as `BybitError`.
TEST(BybitClient, FailuresAreErrors) {
  struct Case {
    std::string name;
    FakeResponse response;
    bool http_error;  // net::HttpError rather than BybitError
  };
  // `delay` holds the fake server's answer back for that long.
  auto resp = [](int status, std::string body, std::chrono::milliseconds delay = {}) {
    FakeResponse r;
    r.status = status;
    r.body = std::move(body);
    r.delay = delay;
    return r;
  };
  const std::vector<Case> cases{
      {"refused", resp(503, "busy"), true},
      {"not json", resp(200, "<html>"), false},
      {"error code", resp(200, R"({"retCode":10001,"retMsg":"params error","result":{}})"), false},
      {"no list", resp(200, R"({"retCode":0,"result":{"category":"option"}})"), false},
      {"too slow", resp(200, dump_json(envelope(Json{{"list", Json::array()}})), std::chrono::milliseconds(1500)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every request gets the same canned response.
    FakeHttpServer server([r = c.response](const FakeRequest&, std::size_t) { return r; });
    BybitOptions opts{server.url(), {}};
    // 500 ms against the slow case's 1500 ms delay forces the timeout.
    opts.http.timeout = std::chrono::milliseconds(500);
    BybitClient client(opts);
    if (c.http_error) {
      EXPECT_THROW(client.get_tickers("BTC"), net::HttpError);
    } else {
      EXPECT_THROW(client.get_tickers("BTC"), BybitError);
    }
  }
}

TEST(BybitClient, BaseUrlMustBeHttpsOrThisMachine) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"https://api.bybit.com", true},  {"https://api.bybit.com/", true},   {"http://127.0.0.1:9000", true},
      {"http://localhost:9000/", true}, {"http://api.bybit.com", false},    {"ftp://api.bybit.com", false},
      {"api.bybit.com", false},         {"https://u@api.bybit.com", false}, {"https://api.bybit.com/?x=1", false},
  };
  for (const auto& [url, ok] : cases) {
    SCOPED_TRACE(url);
    if (ok) {
      EXPECT_NO_THROW(BybitClient(BybitOptions{url, {}}));
    } else {
      EXPECT_THROW(BybitClient(BybitOptions{url, {}}), BybitError);
    }
  }
  // With `BYBIT_API_URL` unset the default base URL applies.
  testing::ScopedEnv env{{"BYBIT_API_URL", std::nullopt}};
  EXPECT_EQ(BybitClient().base_url(), kDefaultBybitApiUrl);
  // The variable overrides the default, and the trailing slash is dropped from the stored base
  // URL.
  env.set("BYBIT_API_URL", "http://127.0.0.1:1/");
  EXPECT_EQ(BybitClient().base_url(), "http://127.0.0.1:1");
}

// The fake exchange answers per base coin with a call at 50 % and a put at 62.5 % IV, a skew of
// 1.25 for both coins.
TEST(OptionsScanner, ScanBothReadsEachCurrencyWithItsPreviousStatus) {
  FakeHttpServer server([](const FakeRequest& req, std::size_t) {
    FakeResponse r;
    const std::string coin = req.param("baseCoin").value_or("");
    // The underlying equals the strike, so both options sit at the money.
    const double under = coin == "BTC" ? 100000 : 3000;
    Json list = Json::array({tick(coin + "-27DEC24-" + (coin == "BTC" ? "100000" : "3000") + "-C", 0.5, 1, 0, under),
                             tick(coin + "-27DEC24-" + (coin == "BTC" ? "100000" : "3000") + "-P", 0.625, 1, 0, under)});
    r.body = dump_json(envelope(Json{{"category", "option"}, {"list", list}}));
    return r;
  });
  std::vector<std::string> asked;
  // The scanner takes a shared client, a lookup for a currency's previous status, and a clock.
  OptionsScanner scanner(
      std::make_shared<const BybitClient>(BybitOptions{server.url(), {}}),
      [&asked](const std::string& c) -> std::optional<Json> {
        asked.push_back(c);
        if (c == "ETH") return Json{{"skew_ratio", 1.0}};
        return std::nullopt;
      },
      [] { return kNow; });
  const OptionsScanResult r = scanner.scan_both();
  // The previous-status lookup is asked once per currency, BTC before ETH.
  EXPECT_EQ(asked, (std::vector<std::string>{"BTC", "ETH"}));
  EXPECT_EQ(r.btc_status["currency"], "BTC");
  EXPECT_EQ(r.eth_status["currency"], "ETH");
  // BTC has no previous status, so it gives no skew alert. ETH's skew moves 1.0 to 1.25, past the
  // 0.20 danger bound.
  ASSERT_EQ(r.alerts.size(), 1u);  // ETH's skew moved from 1.0 to 1.25
  EXPECT_EQ(r.alerts[0]["kind"], "skew_shift");
  EXPECT_EQ(r.alerts[0]["currency"], "ETH");
  EXPECT_EQ(r.alerts[0]["severity"], "danger");
}

}  // namespace
}  // namespace orvex::scanner
