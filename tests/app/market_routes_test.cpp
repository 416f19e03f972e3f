// The chart reads: candles of a symbol from the live feed (closed ones plus
// the forming one, 5-minute or hourly) and the market overview.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "core/pyfmt.hpp"
#include "fake_exchange.hpp"
#include "server_harness.hpp"

namespace orvex::app {
namespace {

using testing::eventually;
using testing::FakeExchange;
using testing::ServerHarness;

constexpr std::int64_t k5 = 300'000;
constexpr std::int64_t kH = 3'600'000;
constexpr std::int64_t kBase = 472'222 * kH;  // on an hour

// Candle i opens at 100 + i: o = p, h = p + 2, l = p - 1, c = p + 1.
Json hl_candle(int i) {
  const double p = 100.0 + i;
  const std::int64_t t = kBase + i * k5;
  return Json{{"t", t},       {"T", t + k5 - 1},           {"s", "BTC"},
              {"i", "5m"},    {"o", pyfmt::repr(p)},       {"c", pyfmt::repr(p + 1)},
              {"h", pyfmt::repr(p + 2)}, {"l", pyfmt::repr(p - 1)}, {"v", "1.0"}, {"n", 1}};
}

Json ohlc(std::int64_t t, double o, double h, double l, double c) {
  return Json{{"t", t}, {"o", o}, {"h", h}, {"l", l}, {"c", c}};
}

class MarketRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerHarness::Options opts;
    opts.env = {{"HL_WS_URL", exchange_.url()}};
    server_ = std::make_unique<ServerHarness>(opts);
    ASSERT_TRUE(eventually([&] { return exchange_.open_connections() == 1; }));
    // Candles 0..24 close; 25 is forming.
    for (int i = 0; i <= 25; ++i) {
      exchange_.send(dump_json(Json{{"channel", "candle"}, {"data", hl_candle(i)}}));
    }
    ASSERT_TRUE(eventually([&] {
      auto r = server_->get("/api/market/candles?symbol=BTC-PERP");
      return r.status == 200 && r.json().size() == 25;
    }));
  }

  FakeExchange exchange_;
  std::unique_ptr<ServerHarness> server_;
};

TEST_F(MarketRoutes, FiveMinuteCandlesAreTheClosedOnesThenTheFormingOne) {
  const Json all = server_->get("/api/market/candles?symbol=BTC-PERP&interval=5m").json();
  ASSERT_EQ(all.size(), 25u);  // the oldest buffered candle only lends its close as the next open
  EXPECT_EQ(all.front(), ohlc(kBase + k5, 101, 103, 100, 102));
  EXPECT_EQ(all[23], ohlc(kBase + 24 * k5, 124, 126, 123, 125));
  EXPECT_EQ(all.back(), ohlc(kBase + 25 * k5, 125, 127, 124, 126));  // forming

  const Json last3 = server_->get("/api/market/candles?symbol=BTC-PERP&interval=5m&limit=3").json();
  ASSERT_EQ(last3.size(), 3u);
  EXPECT_EQ(last3.front()["t"], kBase + 23 * k5);
  EXPECT_EQ(last3.back()["t"], kBase + 25 * k5);
}

TEST_F(MarketRoutes, HourlyCandlesAggregateAndIncludeTheIncompleteHour) {
  const Json hours = server_->get("/api/market/candles?symbol=BTC-PERP&interval=1h").json();
  ASSERT_EQ(hours.size(), 2u) << hours;
  // Hour 1: candles 12..23, opening at hour 0's close.
  EXPECT_EQ(hours[0], ohlc(kBase + kH, 112, 125, 111, 124));
  // Hour 2: closed candle 24 and the forming 25.
  EXPECT_EQ(hours[1], ohlc(kBase + 2 * kH, 124, 127, 123, 126));
  const Json one = server_->get("/api/market/candles?symbol=BTC-PERP&interval=1h&limit=1").json();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], hours[1]);
}

TEST_F(MarketRoutes, BadQueriesAreRefused) {
  const struct {
    const char* target;
    int status;
    const char* field;
  } cases[] = {
      {"/api/market/candles?symbol=BTC-PERP&interval=15m", 422, "interval"},
      {"/api/market/candles?symbol=BTC-PERP&limit=0", 422, "limit"},
      {"/api/market/candles?symbol=BTC-PERP&limit=1001", 422, "limit"},
      {"/api/market/candles?symbol=BTC-PERP&limit=abc", 422, "limit"},
      {"/api/market/candles?interval=5m", 422, "symbol"},
      {"/api/market/candles?symbol=DOGE-PERP", 404, nullptr},
  };
  for (const auto& c : cases) {
    const auto r = server_->get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    if (c.field != nullptr) {
      EXPECT_EQ(r.json()["errors"][0]["loc"], (Json{"query", c.field})) << c.target;
    }
  }
}

TEST_F(MarketRoutes, OverviewListsEverySymbolWithItsLatestCandle) {
  const Json ov = server_->get("/api/market/overview").json();
  ASSERT_EQ(ov.size(), 2u) << ov;
  EXPECT_EQ(ov[0]["symbol"], "BTC-PERP");
  EXPECT_EQ(ov[1]["symbol"], "ETH-PERP");
  EXPECT_EQ(ov[0]["candle"]["t"], kBase + 25 * k5) << ov;
  EXPECT_TRUE(ov[1]["mid"].is_null());
}

}  // namespace
}  // namespace orvex::app
