// The scanner repository (de-duplication, filters, ageing), the scanner
// service's scans, charts, status bar and options operations, and the
// resonance rule.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <mutex>
#include <string>
#include <vector>

#include "fake_http.hpp"
#include "core/pyfmt.hpp"
#include "persistence/db.hpp"
#include "persistence/schema.hpp"
#include "scanner/bybit_client.hpp"
#include "scanner/chart_export.hpp"
#include "scanner/resonance.hpp"
#include "scanner/scanner_repo.hpp"
#include "scanner/scanner_service.hpp"
#include "test_support.hpp"

namespace orvex::scanner {
namespace {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

constexpr std::int64_t k5 = 300'000;
// Floor of 1.7e12 ms to a whole hour, which is 1'699'999'200'000. Hourly and 15-minute buckets
// therefore start exactly at kNow, and the bar counts traced below stay fixed.
constexpr std::int64_t kNow = 1'700'000'000'000 / 3'600'000 * 3'600'000;

class ScannerDb : public ::testing::Test {
 protected:
  // Each test gets a fresh database in its own temporary directory.
  void SetUp() override {
    persistence::set_data_dir_for_tests(tmp_.path());
    persistence::init_db();
  }
  // Clears the override so later tests do not write into a removed directory.
  void TearDown() override { persistence::set_data_dir_for_tests(std::nullopt); }

  // Counts the rows of a table named by the test itself.
  static std::int64_t rows(const std::string& table) {
    SQLite::Database db = persistence::get_conn();
    return db.execAndGet("SELECT COUNT(*) FROM " + table).getInt64();
  }

  testing::TempDir tmp_;
};

// A bullish 5m gap from 100 to 101 that formed ten bars before kNow, is invalidated at 100 and by
// default expires an hour after kNow. The last detail field reads back as bars_since (10).
IctStructure structure(const std::string& id, const std::string& symbol, double score, const std::string& status,
                       std::int64_t expires_at = kNow + 3'600'000) {
  IctStructure s;
  s.id = id;
  s.symbol = symbol;
  s.timeframe = "5m";
  s.struct_type = "fvg";
  s.direction = "bullish";
  s.status = status;
  s.fvg_low = 100.0;
  s.fvg_high = 101.0;
  s.fvg_time = kNow - 10 * k5;
  s.invalid_level = 100.0;
  s.score = score;
  s.reasons = {"缺口 1.00 ATR"};
  s.current_price = 102.0;
  s.detail = {1.0, 1.0, 2.5, 10};
  s.expires_at = expires_at;
  return s;
}

std::vector<std::string> ids(const std::vector<Json>& list) {
  std::vector<std::string> out;
  for (const Json& j : list) out.push_back(j["id"].get<std::string>());
  return out;
}

TEST_F(ScannerDb, AStructureSeenAgainUpdatesItsRow) {
  // The save returns how many structures it stored.
  EXPECT_EQ(repo::save_ict_structures({structure("a", "BTC", 40.5, kStatusWaitingFill)}, kNow), 1);
  IctStructure later = structure("a", "BTC", 42.0, kStatusFilled);
  later.current_price = 100.5;
  // The same id saved again updates the row. created_at keeps the first save's time, and
  // updated_at takes the new one.
  EXPECT_EQ(repo::save_ict_structures({later}, kNow + 60'000), 1);
  EXPECT_EQ(rows("ict_structures"), 1);
  const Json got = *repo::get_ict_structure("a", kNow + 60'000);
  EXPECT_EQ(got["status"], kStatusFilled);
  EXPECT_EQ(got["score"], 42.0);
  EXPECT_EQ(got["current_price"], 100.5);
  EXPECT_EQ(got["created_at"], kNow);  // first seen
  EXPECT_EQ(got["updated_at"], kNow + 60'000);
  EXPECT_EQ(got["detail"]["bars_since"], 10);
  EXPECT_EQ(got["reasons"], Json::array({"缺口 1.00 ATR"}));

  // A final status is never undone by a later, shorter look.
  repo::save_ict_structures({structure("a", "BTC", 42.0, kStatusInvalidated)}, kNow + 120'000);
  repo::save_ict_structures({structure("a", "BTC", 42.0, kStatusWaitingFill)}, kNow + 180'000);
  EXPECT_EQ(repo::get_ict_structure("a", kNow + 180'000)->at("status"), kStatusInvalidated);

  // Aged out by the clock; a later scan finds it confirmed with time left.
  repo::save_ict_structures({structure("b", "BTC", 50.0, kStatusDetected, kNow + 1)}, kNow);
  // A save with an empty list at kNow + 2 still marks "b" expired.
  repo::save_ict_structures({}, kNow + 2);  // any save writes the ageing
  // A later save that finds "b" confirmed, with a new expiry, replaces the clock-aged status.
  repo::save_ict_structures({structure("b", "BTC", 50.0, kStatusMssConfirmed, kNow + 3'600'000)}, kNow + 3);
  EXPECT_EQ(repo::get_ict_structure("b", kNow + 3)->at("status"), kStatusMssConfirmed);
  // Aged out by its own bars, it stays so.
  repo::save_ict_structures({structure("c", "BTC", 50.0, kStatusExpired, kNow - 1)}, kNow);
  repo::save_ict_structures({structure("c", "BTC", 50.0, kStatusFilled, kNow - 1)}, kNow + 1);
  EXPECT_EQ(repo::get_ict_structure("c", kNow + 1)->at("status"), kStatusExpired);
  // An unknown id gives an empty optional.
  EXPECT_FALSE(repo::get_ict_structure("missing", kNow));
}

TEST_F(ScannerDb, ContractRecordFieldsInOrder) {
  repo::save_ict_structures({structure("a", "BTC", 40.0, kStatusDetected)}, kNow);
  const Json got = *repo::get_ict_structure("a", kNow);
  std::vector<std::string> keys;
  for (const auto& [k, v] : got.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "symbol", "timeframe", "struct_type", "direction", "status",
                                            "sweep_price", "sweep_time", "fvg_low", "fvg_high", "fvg_time",
                                            "mss_price", "mss_time", "invalid_level", "score", "reasons",
                                            "current_price", "created_at", "updated_at", "detail"}));
  // Optional fields that were never set come back as null.
  EXPECT_TRUE(got["sweep_price"].is_null());
  EXPECT_EQ(got["fvg_time"], kNow - 10 * k5);
  EXPECT_EQ(got["score"], 40.0);
  SQLite::Database db = persistence::get_conn();
  // The raw columns: price_low and price_high stored as "100.0" and "101.0", the score 40.0 stored
  // as the integer strength 40, and a risk note built from invalid_level with two decimals.
  EXPECT_EQ(db.execAndGet("SELECT price_low || '/' || price_high || '/' || strength || '/' || risk_note FROM "
                          "ict_structures")
                .getString(),
            "100.0/101.0/40/收盘跌破 100.00 失效");
}

TEST_F(ScannerDb, ListFilters) {
  // All five are saved at kNow - 10. "old" expires at kNow - 1, so by kNow it is past its age, and
  // "dead" is already invalidated.
  repo::save_ict_structures({structure("weak", "BTC", 29.9, kStatusDetected), structure("strong", "BTC", 80.0, kStatusFilled),
                             structure("eth", "ETH", 50.0, kStatusWaitingFill),
                             structure("dead", "BTC", 90.0, kStatusInvalidated),
                             structure("old", "BTC", 70.0, kStatusWaitingFill, kNow - 1)},
                            kNow - 10);
  struct Case {
    std::string name;
    bool active_only;
    double min_strength;
    std::optional<std::string> symbol;
    std::int64_t limit;
    std::vector<std::string> expected;
  };
  // Lists run by score, highest first: dead 90, strong 80, old 70, eth 50, weak 29.9. Active-only
  // drops dead and old. min_strength includes its bound, so 50.0 keeps eth and 50.01 drops it. The
  // symbol filter ignores case, and limit 0 returns nothing.
  const std::vector<Case> cases{
      {"defaults", true, 0, std::nullopt, 50, {"strong", "eth", "weak"}},
      {"everything", false, 0, std::nullopt, 50, {"dead", "strong", "old", "eth", "weak"}},
      {"strength at the bound", true, 50.0, std::nullopt, 50, {"strong", "eth"}},
      {"strength just above", true, 50.01, std::nullopt, 50, {"strong"}},
      {"symbol any case", true, 0, std::string("btc"), 50, {"strong", "weak"}},
      {"limit", false, 0, std::nullopt, 2, {"dead", "strong"}},
      {"limit zero", true, 0, std::nullopt, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(repo::list_ict_structures(c.active_only, c.min_strength, c.symbol, c.limit, kNow)), c.expected);
  }
  // Past its age by the clock, a structure reads as expired before any scan says so.
  EXPECT_EQ(repo::get_ict_structure("old", kNow)->at("status"), kStatusExpired);
  // The next save writes it.
  repo::save_ict_structures({structure("new", "ETH", 31.0, kStatusDetected)}, kNow);
  SQLite::Database db = persistence::get_conn();
  // Only after this save does the stored status change, though reads already reported it.
  EXPECT_EQ(db.execAndGet("SELECT status FROM ict_structures WHERE id = 'old'").getString(), "expired");
}

// An options alert record with every field the repository stores. The strike is null unless given,
// and volume is always null.
Json alert(const std::string& id, const std::string& currency, const std::string& severity, std::int64_t at,
           std::optional<double> strike = std::nullopt, const std::string& kind = "iv_spike") {
  return Json{{"id", id},         {"currency", currency},      {"kind", kind},  {"severity", severity},
              {"title", "t " + id}, {"description", "d"},      {"strike", strike ? Json(*strike) : Json(nullptr)},
              {"expiry", "27DEC24"}, {"iv", 80.5},              {"oi", 12.25}, {"volume", nullptr},
              {"created_at", at}};
}

TEST_F(ScannerDb, AlertsAndStatuses) {
  EXPECT_EQ(repo::save_options_alerts({alert("a1", "BTC", "warning", kNow - 2), alert("a2", "ETH", "danger", kNow - 1),
                                       alert("a3", "BTC", "danger", kNow)}),
            3);
  // a1 is replaced in place, with a new severity and the newest time.
  EXPECT_EQ(repo::save_options_alerts({alert("a1", "BTC", "danger", kNow + 1)}), 1);  // same id: replaced
  EXPECT_EQ(rows("options_alerts"), 3);
  // Newest first: a1 (kNow + 1), a3 (kNow), a2 (kNow - 1).
  EXPECT_EQ(ids(repo::list_options_alerts(std::nullopt, std::nullopt, 50)), (std::vector<std::string>{"a1", "a3", "a2"}));
  // Severity and currency both filter, and the currency matches in any case.
  EXPECT_EQ(ids(repo::list_options_alerts(std::string("danger"), std::string("btc"), 50)),
            (std::vector<std::string>{"a1", "a3"}));
  EXPECT_EQ(ids(repo::list_options_alerts(std::nullopt, std::nullopt, 1)), (std::vector<std::string>{"a1"}));
  const Json a = repo::list_options_alerts(std::nullopt, std::string("ETH"), 50).at(0);
  EXPECT_EQ(a, alert("a2", "ETH", "danger", kNow - 1));  // fractional open interest survives the INTEGER column

  // No status has been stored for BTC yet.
  EXPECT_FALSE(repo::get_options_status("BTC"));
  repo::save_options_status("BTC", Json{{"currency", "BTC"}, {"iv_mean", 51.5}, {"scanned_at", kNow}});
  EXPECT_EQ(repo::get_options_status("BTC")->at("iv_mean"), 51.5);
  SQLite::Database db = persistence::get_conn();
  // scanned_at is also written to its own column.
  EXPECT_EQ(db.execAndGet("SELECT scanned_at FROM options_status WHERE currency = 'BTC'").getInt64(), kNow);
}

// --- Service ---

market::BarSeries bars(std::size_t n, std::int64_t last_t = kNow - k5) {
  market::BarSeries b;
  for (std::size_t i = 0; i < n; ++i) {
    const double p = 100.0 + static_cast<double>(i % 7);
    b.push_back(p + 1.0, p - 1.0, p, last_t - static_cast<std::int64_t>(n - 1 - i) * k5);
  }
  return b;
}

FeedSnapshot default_feed(std::size_t btc_bars, std::size_t eth_bars = 0) {
  FeedSnapshot f;
  // BTC has a price, funding and bars. ETH has neither price nor funding.
  f.symbols.push_back({"BTC-PERP", 100.456, 0.0000125, bars(btc_bars)});
  f.symbols.push_back({"ETH-PERP", std::nullopt, std::nullopt, bars(eth_bars)});
  return f;
}

class ScannerServiceTest : public ScannerDb {
 protected:
  ScannerDeps deps() {
    ScannerDeps d;
    d.clock = [] { return kNow; };
    // Records "coin timeframe bar-count" for each call and returns two structures, scored 35 and
    // 75, only for 5m.
    d.detect = [this](const ScanInput& in) {
      std::lock_guard lock(mu_);
      calls_.push_back(in.coin + " " + in.timeframe + " " + std::to_string(in.highs.size()));
      std::vector<IctStructure> out;
      if (in.timeframe == "5m") {
        out.push_back(structure(in.coin + "-low-" + in.timeframe, in.coin, 35.0, kStatusDetected));
        out.push_back(structure(in.coin + "-high-" + in.timeframe, in.coin, 75.0, kStatusDetected));
      }
      return out;
    };
    d.history_5m = [this](const std::string& symbol, std::int64_t start, std::int64_t end) {
      std::lock_guard lock(mu_);
      // Records the symbol and the requested span in whole days.
      history_.push_back(symbol + " " + std::to_string((end - start) / MS_PER_DAY));
      if (history_fails_) throw std::runtime_error("Binance 未返回数据");
      return bars(history_bars_);
    };
    // No candle file, so charts use only the history bars.
    d.candle_file = [](const std::string&) -> std::optional<parquet::Candles> { return std::nullopt; };
    return d;
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::string> history_;
  std::size_t history_bars_ = 150;
  bool history_fails_ = false;
};

TEST_F(ScannerServiceTest, ScanEdgeCases) {
  struct Case {
    std::string name;
    FeedSnapshot feed;
    std::optional<std::string> symbol;
    std::size_t history_bars;
    bool history_fails;
    Json answer;
    std::vector<std::string> calls;
    std::vector<std::string> history;
  };
  // 100 live bars are enough for 5m and 15m: 100 = 33 * 3 + 1 gives 34 fifteen-minute bars. With
  // 30 live bars the 14-day history is used: 150 bars give 50 fifteen-minute bars, and 150 = 12 *
  // 12 + 6 gives 13 hours. History under 60 bars is run on 5m only. When BTC's history throws,
  // only ETH is detected (300 / 3 = 100, 300 / 12 = 25).
  const std::vector<Case> cases{
      {"sol is not on the default feed", default_feed(100), std::string("sol"), 150, false,
       Json{{"scanned", 1}, {"structures_found", 0}, {"saved", 0}}, {}, {}},
      {"100 live bars: 5m and 15m", default_feed(100), std::string("BTC"), 150, false,
       Json{{"scanned", 1}, {"structures_found", 2}, {"saved", 2}}, {"BTC 5m 100", "BTC 15m 34"}, {}},
      {"30 live bars: 14 days of history, all three", default_feed(30), std::string("btc"), 150, false,
       Json{{"scanned", 1}, {"structures_found", 2}, {"saved", 2}}, {"BTC 5m 150", "BTC 15m 50", "BTC 1h 13"},
       {"BTC-PERP 14"}},
      {"history shorter than 60: 5m only", default_feed(30), std::string("BTC"), 59, false,
       Json{{"scanned", 1}, {"structures_found", 2}, {"saved", 2}}, {"BTC 5m 59"}, {"BTC-PERP 14"}},
      {"history fails: the target is skipped", default_feed(30, 300), std::nullopt, 0, true,
       Json{{"scanned", 3}, {"structures_found", 2}, {"saved", 2}},
       {"ETH 5m 300", "ETH 15m 100", "ETH 1h 25"}, {"BTC-PERP 14"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    history_.clear();
    history_bars_ = c.history_bars;
    history_fails_ = c.history_fails;
    ScannerService service(deps());
    EXPECT_EQ(service.scan_ict(c.feed, c.symbol), c.answer);
    EXPECT_EQ(calls_, c.calls);
    EXPECT_EQ(history_, c.history);
  }
}

TEST_F(ScannerServiceTest, ScanStoresBestFirstStampedWithTheClock) {
  ScannerService service(deps());
  service.scan_ict(default_feed(100, 100));
  const auto list = service.list_ict_structures();
  // Sorted by score descending. At equal scores BTC's row comes before ETH's. created_at is the
  // injected clock.
  EXPECT_EQ(ids(list), (std::vector<std::string>{"BTC-high-5m", "ETH-high-5m", "BTC-low-5m", "ETH-low-5m"}));
  EXPECT_EQ(list[0]["created_at"], kNow);
  // ETH at min strength 50 keeps only its 75-scored structure.
  EXPECT_EQ(service.list_ict_structures(true, 50.0, std::string("eth"), 50).size(), 1u);
}

TEST_F(ScannerServiceTest, StatusBar) {
  ScannerService service(deps());
  history_fails_ = true;  // ETH has no live bars: nothing of it is stored
  service.scan_ict(default_feed(100));
  FeedSnapshot feed = default_feed(300, 1);
  feed.symbols.push_back({"DOGE-PERP", 0.1, std::nullopt, {}});
  // 24 hours back from the newest of 300 closes is closes[11] = 104.
  const Json status = service.ict_status(feed);
  ASSERT_EQ(status.size(), 3u);
  // The price is rounded to two decimals (100.456 to 100.46). The change is taken from close 104,
  // as traced above.
  EXPECT_EQ(status[0], (Json{{"symbol", "BTC"}, {"price", 100.46}, {"funding", 0.0000125},
                             {"change_24h_pct", pyfmt::round((100.456 - 104.0) / 104.0 * 100.0, 2)},
                             {"struct_count", 2}}));
  EXPECT_EQ(status[1], (Json{{"symbol", "ETH"}, {"price", nullptr}, {"funding", nullptr}, {"change_24h_pct", 0.0},
                             {"struct_count", 0}}));
  // The DOGE symbol is kept as given.
  EXPECT_EQ(status[2]["symbol"], "DOGE-PERP");
  EXPECT_EQ(status[2]["change_24h_pct"], 0.0);  // no closes
}

TEST_F(ScannerServiceTest, ChartsOfStoredStructures) {
  ScannerService service(deps());
  // An unknown id gives no chart.
  EXPECT_FALSE(service.get_ict_chart("missing"));

  // A structure stored without a timeframe is drawn on 5-minute candles.
  {
    SQLite::Database db = persistence::get_conn();
    // Inserted by hand with an empty timeframe and a bearish zone from 104 to 105.
    db.exec("INSERT INTO ict_structures (id, symbol, struct_type, direction, price_high, price_low, current_price, "
            "created_at, timeframe) VALUES ('bare', 'ETH', 'fvg', 'bearish', 105, 104, 100, 1, '')");
  }
  history_bars_ = 400;
  const Json chart = *service.get_ict_chart("bare");
  // Charting asks for 30 days of ETH-PERP history.
  EXPECT_EQ(history_.back(), "ETH-PERP 30");
  ASSERT_EQ(chart["candles"].size(), 400u);
  EXPECT_EQ(chart["candles"][1]["t"].get<std::int64_t>() - chart["candles"][0]["t"].get<std::int64_t>(), k5);
  EXPECT_EQ(chart["overlays"][0]["type"], "rectangle");
  EXPECT_EQ(chart["overlays"][0]["low"], 104.0);
  EXPECT_EQ(chart["overlays"][0]["high"], 105.0);

  // An hourly one on hourly candles; true opens where the candle file has them.
  IctStructure s = structure("hour", "BTC", 60.0, kStatusFilled);
  s.timeframe = "1h";
  s.sweep_price = 99.0;
  s.sweep_time = kNow - 12 * 3'600'000;
  s.mss_price = 103.0;
  s.mss_time = kNow - 10 * 3'600'000;
  s.fvg_time = kNow - 11 * 3'600'000;
  s.struct_type = "sweep_fvg";
  repo::save_ict_structures({s}, kNow);
  ScannerDeps d = deps();
  const market::BarSeries b = bars(400);
  // The file's opens are 1000 + i, which no close reaches, so any open that comes from the file is
  // easy to spot.
  d.candle_file = [&b](const std::string& coin) -> std::optional<parquet::Candles> {
    EXPECT_EQ(coin, "BTC");
    parquet::Candles k;
    for (std::size_t i = 0; i < b.size(); ++i) {
      k.t.push_back(b.t[i]);
      k.o.push_back(1000.0 + static_cast<double>(i));
      k.h.push_back(b.h[i]);
      k.l.push_back(b.l[i]);
      k.c.push_back(b.c[i]);
    }
    return k;
  };
  // A separate service built with the candle-file dependency. The earlier service still has none.
  const Json hourly = *ScannerService(d).get_ict_chart("hour");
  const Json& candles = hourly["candles"];
  ASSERT_FALSE(candles.empty());
  const std::int64_t first_t = candles[0]["t"].get<std::int64_t>();
  EXPECT_EQ(first_t % 3'600'000, 0);
  EXPECT_EQ(candles[1]["t"].get<std::int64_t>() - first_t, 3'600'000);
  // An hour opens at the file's open of its first 5-minute bar: the first
  // (partial) hour holds bars 0-3, the next starts with bar 4.
  EXPECT_EQ(candles[0]["o"], 1000.0);
  // 400 = 33 * 12 + 4, so the first partial hour holds four bars.
  EXPECT_EQ(candles[1]["o"], 1004.0);
  ASSERT_EQ(hourly["markers"].size(), 2u);
  EXPECT_EQ(hourly["markers"][0]["type"], "sweep");
  EXPECT_EQ(hourly["markers"][1]["type"], "mss");
  EXPECT_EQ(hourly["lines"][0]["price"], 100.0);  // the invalidation level
  EXPECT_EQ(hourly["lines"][0]["lineStyle"], "dashed");

  // The earlier service has no candle file, so its history failure surfaces as ScannerDataError
  // carrying the thrown message unchanged.
  history_fails_ = true;
  try {
    service.get_ict_chart("hour");
    FAIL() << "no error";
  } catch (const ScannerDataError& e) {
    EXPECT_STREQ(e.what(), "Binance 未返回数据");
  }
}

TEST_F(ScannerServiceTest, ChartOpensFallBackToThePreviousClose) {
  market::BarSeries b = bars(3);
  // Only two opens are given for three bars, and the first of them is missing.
  const auto candles = chart_candles(b, {std::nullopt, 7.0}, "5m");
  ASSERT_EQ(candles.size(), 3u);
  EXPECT_EQ(candles[0].o, b.h[0]);  // nothing at hand for the very first bar
  EXPECT_EQ(candles[1].o, 7.0);     // the file's open
  EXPECT_EQ(candles[2].o, b.c[1]);  // the previous close
}

// Same as the route test's fake, plus a perpetual and an instrument with no symbol. The expiries
// list must skip both.
FakeResponse bybit_answer(const FakeRequest& req) {
  FakeResponse r;
  if (req.path == "/v5/market/instruments-info") {
    const std::string coin = req.param("baseCoin").value_or("");
    Json list = Json::array();
    for (const char* name : {"-28MAR25-100000-C", "-27DEC24-100000-C", "-27DEC24-90000-P", "-PERP"}) {
      list.push_back(Json{{"symbol", coin + name}, {"status", "Trading"}});
    }
    list.push_back(Json{{"status", "Trading"}});  // no name at all
    r.body = dump_json(Json{{"retCode", 0}, {"result", {{"list", list}, {"nextPageCursor", ""}}}});
  } else {
    const std::string coin = req.param("baseCoin").value_or("");
    Json list = Json::array();
    for (int i = 0; i < 4; ++i) {
      list.push_back(Json{{"symbol", coin + "-27DEC24-" + std::to_string(100000 + i * 1000) + "-C"},
                          {"markIv", i == 0 ? "0.75" : "0.25"},
                          {"openInterest", "1"},
                          {"volume24h", "0"},
                          {"underlyingPrice", "100000"},
                          {"gamma", "0"}});
    }
    r.body = dump_json(Json{{"retCode", 0}, {"result", {{"list", list}}}});
  }
  return r;
}

TEST_F(ScannerServiceTest, OptionsStatusScanAndExpiries) {
  FakeHttpServer server([](const FakeRequest& req, std::size_t) { return bybit_answer(req); });
  ScannerDeps d = deps();
  const std::string url = server.url();
  // Each call builds a Bybit client pointed at the fake.
  d.options_client = [url] { return std::make_shared<const BybitClient>(BybitOptions{url, {}}); };
  ScannerService service(d);

  // Nothing stored: two empty statuses with their currency.
  const Json empty = service.options_status();
  EXPECT_EQ(empty["BTC"], ScannerService::empty_option_status("BTC"));
  EXPECT_EQ(empty["ETH"]["currency"], "ETH");
  EXPECT_EQ(empty["ETH"]["expiries"], Json::array());
  EXPECT_EQ(empty["ETH"]["scanned_at"], 0);

  const Json scan = service.scan_options();
  EXPECT_EQ(scan["alerts_found"], 2);  // the 75 % strike of each currency
  EXPECT_EQ(scan["saved"], 2);
  EXPECT_EQ(scan["btc_status"]["currency"], "BTC");
  EXPECT_EQ(service.options_status()["ETH"], scan["eth_status"]);
  // Exactly one of the two saved alerts belongs to ETH.
  EXPECT_EQ(service.list_options_alerts(std::nullopt, std::string("ETH"), 50).size(), 1u);

  // Two instruments of one expiry give one entry; unreadable names none.
  EXPECT_EQ(service.options_expiries("ETH"), (Json::array({{{"expiry", "2024-12-27"}, {"label", "27DEC24"}},
                                                           {{"expiry", "2025-03-28"}, {"label", "28MAR25"}}})));
}

// --- Resonance ---

TEST(Resonance, SignalsThatMeetAStructure) {
  // Starts from a default structure and sets only what resonance reads: a bullish BTC zone from
  // 99'000 to 100'000 scored 60. "weak" scores 20, and "sol" is on a coin with no status or
  // alerts.
  Json s = IctStructure{}.to_json();
  s["id"] = "s1";
  s["symbol"] = "BTC";
  s["direction"] = "bullish";
  s["fvg_low"] = 99'000.0;
  s["fvg_high"] = 100'000.0;
  s["score"] = 60.0;
  Json weak = s;
  weak["id"] = "weak";
  weak["score"] = 20.0;
  Json sol = s;
  sol["id"] = "sol";
  sol["symbol"] = "SOL";
  // BTC has a put/call ratio of 0.6 and a skew ratio of 0.95. ETH has no status and reads back as
  // null.
  const std::map<std::string, std::optional<Json>> status{
      {"BTC", Json{{"put_call_ratio", 0.6}, {"skew_ratio", 0.95}, {"iv_mean", 50.0}, {"scanned_at", kNow}}},
      {"ETH", std::nullopt}};
  const std::vector<Json> alerts{
      alert("wall", "BTC", "info", kNow - 1000, 100'150.0, "gamma_wall"),      // inside the 0.2 % padding
      alert("far", "BTC", "danger", kNow - 1000, 101'000.0, "oi_concentration"),  // outside
      alert("flow", "BTC", "warning", kNow - 1000, 99'500.0, "volume_spike"),
      alert("stale", "BTC", "danger", kNow - kResonanceAlertAgeMs - 1, 99'500.0, "iv_spike"),
      alert("skew", "BTC", "danger", kNow, std::nullopt, "skew_shift")};
  // With a minimum of 30 only s1 is expected to resonate. It gets a key strike from the wall, flow
  // from the 99'500 volume spike inside the zone, and sentiment from BTC's positioning.
  const Json r = find_resonance({s, weak, sol}, status, alerts, 30.0, kNow);
  ASSERT_EQ(r["count"], 1);
  const Json& item = r["items"][0];
  EXPECT_EQ(item["structure"]["id"], "s1");
  std::vector<std::string> kinds;
  for (const Json& sig : item["signals"]) kinds.push_back(sig["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"key_strike", "flow_in_zone", "sentiment"}));
  EXPECT_EQ(item["resonance_score"], 30.0 + 50.0);
  EXPECT_TRUE(r["options"]["ETH"].is_null());
  EXPECT_EQ(r["options"]["BTC"]["put_call_ratio"], 0.6);

  // Bearish against the same positioning: only the strikes speak for it.
  s["direction"] = "bearish";
  // Turned bearish, the sentiment signal drops, leaving two signals and a score of 30 + 40.
  const Json bear = find_resonance({s}, status, alerts, 30.0, kNow);
  ASSERT_EQ(bear["count"], 1);
  EXPECT_EQ(bear["items"][0]["signals"].size(), 2u);
  EXPECT_EQ(bear["items"][0]["resonance_score"], 30.0 + 40.0);
  // With no statuses and no alerts nothing resonates.
  EXPECT_EQ(find_resonance({s}, {}, {}, 30.0, kNow)["items"], Json::array());
}

}  // namespace
}  // namespace orvex::scanner
