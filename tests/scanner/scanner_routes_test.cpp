// The radar routes through the in-process server: live candles from a
// stand-in exchange, candle history from a stand-in Binance and the options
// market from a stand-in Bybit, all on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "app/api/scanner_routes.hpp"
#include "async/loop.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/pyfmt.hpp"
#include "fake_exchange.hpp"
#include "fake_http.hpp"
#include "scanner/scanner_repo.hpp"
#include "scanner/scanner_service.hpp"
#include "server_harness.hpp"

namespace orvex::app {
namespace {

using testing::eventually;
using testing::FakeExchange;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::ServerHarness;

// Five minutes in milliseconds, the width of every candle slot here. A candle's close time T is t
// + k5 - 1, so each slot covers t through t + 299'999.
constexpr std::int64_t k5 = 300'000;

// One bar as high, low and close. Both fakes reuse the close as the open.
struct Bar {
  double h, l, c;
};

// Flat bars, a zig-zag that leaves an intermediate-term high (105) and low
// (99), a sweep of the low, a displacement gap and a close through the high.
std::vector<Bar> reversal() {
  // Twenty flat bars around 100 with a 0.6 range give a quiet base before the zig-zag starts.
  std::vector<Bar> out(20, Bar{100.3, 99.7, 100.0});
  // Appends n bars whose closes step linearly from the last close to `to`, each bar spanning 0.3
  // either side of its close. From 100, walk(4, 104.0) closes at 101, 102, 103 and 104.
  auto walk = [&out](int n, double to) {
    const double from = out.back().c;
    for (int i = 1; i <= n; ++i) {
      const double p = from + (to - from) * i / n;
      out.push_back({p + 0.3, p - 0.3, p});
    }
  };
  walk(4, 104.0);
  walk(4, 101.0);
  // This leg peaks at a close of 105 (high 105.3), and the next leg bottoms at 99 (low 98.7).
  // Those are the high and low the bars below sweep and break.
  walk(4, 105.0);
  walk(4, 99.0);
  walk(4, 103.0);
  walk(4, 100.0);
  walk(2, 102.0);
  walk(1, 100.5);
  // The low of 98.2 dips under the 98.7 low of the 99 bar, yet the bar closes back at 99.8. This
  // is the sweep.
  out.push_back({100.6, 98.2, 99.8});
  out.push_back({101.0, 99.5, 100.8});
  out.push_back({101.0, 100.5, 100.9});
  out.push_back({104.0, 100.9, 103.8});
  // This bar's low, 102.0, sits above the 101.0 high two bars earlier, which leaves a gap between
  // the two bars.
  out.push_back({104.5, 102.0, 104.3});
  // It closes at 105.5, above the 105 high left by the zig-zag.
  out.push_back({105.8, 104.2, 105.5});
  for (int i = 0; i < 10; ++i) out.push_back({106.5, 105.5, 106.0});
  return out;
}

// Builds one live candle payload for the fake exchange's "candle" channel. The open equals the
// close and the volume is fixed, so only the high, low and close vary.
Json hl_candle(std::int64_t t, const Bar& b) {
  return Json{{"t", t},  {"T", t + k5 - 1}, {"s", "BTC"}, {"i", "5m"}, {"o", pyfmt::repr(b.c)},
              {"c", pyfmt::repr(b.c)}, {"h", pyfmt::repr(b.h)}, {"l", pyfmt::repr(b.l)}, {"v", "1.0"}, {"n", 1}};
}

// Binance klines: the same bars, the newest closing just before now.
FakeResponse klines(const FakeRequest& req, const std::vector<Bar>& bars, bool fail) {
  FakeResponse r;
  // StatusCodes turns this on so the chart route's history fetch fails. The route then reports the
  // HTTP 500 inside its 502 detail.
  if (fail) {
    r.status = 500;
    r.body = "down";
    return r;
  }
  // Open time of the previous 5-minute slot, so the newest bar has closed just before now. For now
  // = 1'000'123 this gives 3 * 300'000 - 300'000 = 600'000.
  const std::int64_t last = now_ms() / k5 * k5 - k5;
  // With no startTime every bar is returned.
  const std::int64_t start = std::stoll(req.param("startTime").value_or("0"));
  Json rows = Json::array();
  for (std::size_t i = 0; i < bars.size(); ++i) {
    // Bar i sits (size - 1 - i) slots before `last`, so the final bar opens exactly at `last`.
    const std::int64_t t = last - static_cast<std::int64_t>(bars.size() - 1 - i) * k5;
    if (t < start) continue;
    const Bar& b = bars[i];
    // Kline row layout: open time, open, high, low, close, volume, close time, then the remaining
    // columns as fixed placeholders.
    rows.push_back(Json::array({t, pyfmt::repr(b.c), pyfmt::repr(b.h), pyfmt::repr(b.l), pyfmt::repr(b.c), "1.0",
                                t + k5 - 1, "0", 1, "0", "0", "0"}));
  }
  r.body = dump_json(rows);
  return r;
}

// Stands in for Bybit's options market. The instruments path lists three contracts over two
// expiries. Any other path returns four calls of one expiry where only the first has a mark IV of
// 0.75 and the rest 0.25, which makes one outlier per coin.
FakeResponse bybit(const FakeRequest& req) {
  FakeResponse r;
  const std::string coin = req.param("baseCoin").value_or("");
  Json list = Json::array();
  if (req.path == "/v5/market/instruments-info") {
    // The later expiry is listed first, and two contracts share 27DEC24. The expiries test expects
    // one entry per expiry, sorted by date.
    for (const char* name : {"-28MAR25-100000-C", "-27DEC24-100000-C", "-27DEC24-90000-P"}) {
      list.push_back(Json{{"symbol", coin + name}, {"status", "Trading"}});
    }
    r.body = dump_json(Json{{"retCode", 0}, {"result", {{"list", list}, {"nextPageCursor", ""}}}});
    return r;
  }
  for (int i = 0; i < 4; ++i) {
    list.push_back(Json{{"symbol", coin + "-27DEC24-" + std::to_string(100000 + i * 1000) + "-C"},
                        {"markIv", i == 0 ? "0.75" : "0.25"},
                        {"openInterest", "1"},
                        {"volume24h", "0"},
                        {"underlyingPrice", "100000"},
                        {"gamma", "0"}});
  }
  r.body = dump_json(Json{{"retCode", 0}, {"result", {{"list", list}}}});
  return r;
}

class ScannerRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerHarness::Options opts;
    // Points the server's live feed, candle history and options market at the three fakes on
    // loopback.
    opts.env = {{"HL_WS_URL", exchange_.url()},
                {"BINANCE_FAPI_URL", binance_.url()},
                {"BYBIT_API_URL", bybit_.url()}};
    server_ = std::make_unique<ServerHarness>(opts);
    // feed_candles sends on this connection, so the test must not go on until the server has
    // opened it.
    ASSERT_TRUE(eventually([&] { return exchange_.open_connections() == 1; }));
  }

  // Sends the bars as closed candles (one more forming after them).
  void feed_candles() {
    // Open time of the first bar, chosen so that the bars fill the slots just before the current
    // one. The loop sends size + 1 candles, and the extra one repeats the last bar in the current
    // slot as the forming candle. With the 63 bars of reversal(), 64 candles go out.
    const std::int64_t base = now_ms() / k5 * k5 - static_cast<std::int64_t>(bars_.size()) * k5;
    for (std::size_t i = 0; i <= bars_.size(); ++i) {
      const Bar& b = bars_[std::min(i, bars_.size() - 1)];
      exchange_.send(dump_json(Json{{"channel", "candle"}, {"data", hl_candle(base + static_cast<std::int64_t>(i) * k5, b)}}));
    }
    ASSERT_TRUE(eventually([&] {
      // Waits until the server's candle route shows at least size - 1 candles.
      return server_->get("/api/market/candles?symbol=BTC-PERP&limit=1000").json().size() >= bars_.size() - 1;
    }));
  }

  // The live feed and the Binance fake both read this one series, so the live and historical views
  // agree.
  std::vector<Bar> bars_ = reversal();
  // Atomic because the Binance fake's handler reads it while the test body sets it.
  std::atomic<bool> binance_fails_{false};
  FakeExchange exchange_;
  FakeHttpServer binance_{[this](const FakeRequest& req, std::size_t) { return klines(req, bars_, binance_fails_); }};
  FakeHttpServer bybit_{[](const FakeRequest& req, std::size_t) { return bybit(req); }};
  // Declared last, so it is destroyed before the fakes it talks to.
  std::unique_ptr<ServerHarness> server_;
};

TEST_F(ScannerRoutes, ScanFindsAndStoresStructuresThatChartWithTheirZones) {
  feed_candles();
  // The symbol is given in lower case, and the route still scans BTC.
  const auto scan = server_->request("POST", "/api/ict/scan?symbol=btc");
  ASSERT_EQ(scan.status, 200) << scan.body;
  const Json answer = scan.json();
  EXPECT_EQ(answer["scanned"], 1);
  EXPECT_GE(answer["structures_found"].get<int>(), 3);
  // Every structure found is expected to be saved.
  EXPECT_EQ(answer["saved"], answer["structures_found"]);

  const Json list = server_->get("/api/ict/structures?symbol=BTC&limit=100").json();
  ASSERT_FALSE(list.empty());
  bool sweep = false;
  // The dip under the 98.7 low should show up as a bullish sweep.
  for (const Json& s : list) sweep = sweep || (s["struct_type"] == "sweep" && s["direction"] == "bullish");
  EXPECT_TRUE(sweep) << list;

  // A second scan of the same bars updates the same rows.
  server_->request("POST", "/api/ict/scan?symbol=BTC");
  // The second scan re-detects the same structures. Across all statuses the row count must still
  // equal the first scan's saved count, so the rows were updated, not added.
  EXPECT_EQ(server_->get("/api/ict/structures?active_only=false&limit=1000").json().size(),
            answer["saved"].get<std::size_t>());

  const std::string id = list[0]["id"];
  const auto one = server_->get("/api/ict/structures/" + id);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.json()["id"], id);

  const auto chart = server_->get("/api/ict/chart/" + id);
  ASSERT_EQ(chart.status, 200) << chart.body;
  const Json c = chart.json();
  EXPECT_FALSE(c["candles"].empty());
  // A single overlay is drawn, and its bounds must equal the structure's stored fvg_low and
  // fvg_high.
  ASSERT_EQ(c["overlays"].size(), 1u);
  EXPECT_EQ(c["overlays"][0]["low"], list[0]["fvg_low"]);
  EXPECT_EQ(c["overlays"][0]["high"], list[0]["fvg_high"]);
  for (const char* key : {"candles", "overlays", "markers", "lines"}) EXPECT_TRUE(c[key].is_array()) << key;

  const Json status = server_->get("/api/ict/status").json();
  ASSERT_EQ(status.size(), 2u);  // the default feed: BTC-PERP, ETH-PERP
  EXPECT_EQ(status[0]["symbol"], "BTC");
  // The expected count is the number of listed structures, capped at 20.
  EXPECT_EQ(status[0]["struct_count"].get<std::size_t>(), std::min<std::size_t>(list.size(), 20));
  // ETH received no candles, so it has no price or funding, and its change reads 0.0.
  EXPECT_EQ(status[1], (Json{{"symbol", "ETH"}, {"price", nullptr}, {"funding", nullptr}, {"change_24h_pct", 0.0},
                             {"struct_count", 0}}));
}

TEST_F(ScannerRoutes, StatusCodes) {
  struct Case {
    std::string method, target;
    int status;
    std::string detail;  // prefix; empty: not checked
  };
  // Stores one hourly bullish gap directly, expiring an hour from now, so the chart route has a
  // real id to draw.
  scanner::IctStructure s;
  s.id = "BTC-1h-fvg-bullish-1";
  s.symbol = "BTC";
  s.timeframe = "1h";
  s.struct_type = "fvg";
  s.direction = "bullish";
  s.status = scanner::kStatusWaitingFill;
  s.score = 50.0;
  s.expires_at = now_ms() + 3'600'000;
  scanner::repo::save_ict_structures({s}, now_ms());
  // From here on every history fetch answers 500, so charting the stored structure fails with 502.
  binance_fails_ = true;
  const std::vector<Case> cases{
      {"GET", "/api/ict/structures/nope", 404, "结构不存在"},
      {"GET", "/api/ict/chart/nope", 404, "结构不存在"},
      {"GET", "/api/ict/chart/BTC-1h-fvg-bullish-1", 502, "K 线数据获取失败: HTTP 500"},
      {"GET", "/api/ict/structures?limit=ten", 422, ""},
      {"GET", "/api/ict/structures?min_strength=high", 422, ""},
      {"GET", "/api/ict/structures?active_only=maybe", 422, ""},
      {"GET", "/api/options/alerts?limit=1.5", 422, ""},
      {"GET", "/api/ict/resonance?min_score=x", 422, ""},
      {"GET", "/api/ict/structures", 200, ""},
      {"POST", "/api/ict/scan?symbol=sol", 200, ""},
      {"GET", "/api/ict/resonance", 200, ""},
      {"GET", "/api/options/alerts", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto r = server_->request(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.detail.empty()) {
      // rfind(prefix, 0) returns 0 only when the detail begins with the prefix.
      EXPECT_EQ(r.json()["detail"].get<std::string>().rfind(c.detail, 0), 0u) << r.body;
    }
  }
  // SOL is not on the feed, yet the scan still counts it as scanned and reports nothing found.
  EXPECT_EQ(server_->request("POST", "/api/ict/scan?symbol=sol").json(),
            (Json{{"scanned", 1}, {"structures_found", 0}, {"saved", 0}}));
  const Json res = server_->get("/api/ict/resonance?min_score=40").json();
  // The query's min_score is echoed back as a number.
  EXPECT_EQ(res["min_score"], 40.0);
  EXPECT_EQ(res["items"], Json::array());
}

TEST_F(ScannerRoutes, OptionsRadar) {
  const Json empty = server_->get("/api/options/status").json();
  // Before any options scan, each currency reports the service's empty status.
  EXPECT_EQ(empty["BTC"], scanner::ScannerService::empty_option_status("BTC"));
  EXPECT_EQ(empty["ETH"], scanner::ScannerService::empty_option_status("ETH"));

  const auto scan = server_->request("POST", "/api/options/scan");
  ASSERT_EQ(scan.status, 200) << scan.body;
  const Json r = scan.json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  // Checks the key order as well as the keys, so the reply keeps this insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"alerts_found", "saved", "btc_status", "eth_status"}));
  // One alert for each currency's 0.75 mark IV strike.
  EXPECT_EQ(r["alerts_found"], 2);
  EXPECT_EQ(server_->get("/api/options/status").json()["BTC"], r["btc_status"]);
  // The currency filter takes lower case.
  const Json alerts = server_->get("/api/options/alerts?currency=eth&severity=danger").json();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["kind"], "iv_spike");
  EXPECT_EQ(server_->get("/api/options/alerts?limit=0").json(), Json::array());

  // The two 27DEC24 contracts merge into one entry. The entries are sorted by date, and each label
  // is converted to an ISO date.
  EXPECT_EQ(server_->get("/api/options/expiries").json(),
            (Json::array({{{"expiry", "2024-12-27"}, {"label", "27DEC24"}}, {{"expiry", "2025-03-28"}, {"label", "28MAR25"}}})));
  // With no currency given the route asks about BTC, and the query parameter switches it to ETH.
  ASSERT_EQ(bybit_.requests().back().param("baseCoin"), "BTC");
  server_->get("/api/options/expiries?currency=ETH");
  EXPECT_EQ(bybit_.requests().back().param("baseCoin"), "ETH");
}

TEST(ScannerRoutesFailures, OptionsExchangeDownIsAServerError) {
  // Every Bybit request answers 503 with an empty body.
  FakeHttpServer down([](const FakeRequest&, std::size_t) {
    FakeResponse r;
    r.status = 503;
    return r;
  });
  ServerHarness::Options opts;
  opts.env = {{"BYBIT_API_URL", down.url()}};
  ServerHarness server(opts);
  EXPECT_EQ(server.request("POST", "/api/options/scan").status, 500);
  EXPECT_EQ(server.get("/api/options/expiries").status, 500);
}

// Before the context holds the feed and the store, the routes that read the
// feed answer 503 (here without any server: the route group on its own).
TEST(ScannerRoutesFailures, FeedRoutesWaitForTheContext) {
  async::EventLoop loop;
  // The work guard keeps run() from returning while no work is queued, until stop() is called.
  std::thread runner([&loop] {
    auto guard = boost::asio::make_work_guard(loop.context());
    loop.run();
  });
  // Only the service and the loop are filled in. The feed and the store stay unset.
  api::ScannerRoutesDeps deps;
  auto service = std::make_shared<const scanner::ScannerService>();
  deps.service = [service] { return service; };
  deps.loop = &loop;
  const http::Router r = api::scanner_routes(deps);
  for (const char* path : {"/ict/scan", "/ict/status"}) {
    SCOPED_TRACE(path);
    // The scan route is registered for POST and status for GET, so each path is matched with its
    // own method.
    const auto m = r.match(std::string(path) == "/ict/scan" ? "POST" : "GET", path);
    ASSERT_NE(m.route, nullptr);
    http::Request req;
    req.method = "GET";
    req.path = path;
    try {
      // Calls the handler directly, without any server. std::get throws bad_variant_access if the
      // route holds a different handler kind.
      std::get<http::PlainHandler>(m.route->handler)(req);
      ADD_FAILURE() << "answered";
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status(), 503);
      EXPECT_EQ(e.detail(), "系统初始化中");
    }
  }
  // Stops the loop so the runner thread can return before join.
  loop.stop();
  runner.join();
}

}  // namespace
}  // namespace orvex::app
