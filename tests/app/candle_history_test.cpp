// The workbench starts without a warm-up: its feed fills the candle buffers
// from the exchange's info endpoint, and the candles that close while it
// runs are in the data directory's candle file after the stop.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/pyfmt.hpp"
#include "fake_exchange.hpp"
#include "fake_http.hpp"
#include "parquet/candles.hpp"
#include "server_harness.hpp"

namespace orvex::app {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::FakeExchange;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::ServerHarness;

constexpr std::int64_t k5 = 300'000;
constexpr std::int64_t kKept = 50;  // candles the exchange has

Json hl_candle(const std::string& coin, std::int64_t t, double p) {
  return Json{{"t", t},          {"T", t + k5 - 1},         {"s", coin},
              {"i", "5m"},       {"o", pyfmt::repr(p)},     {"c", pyfmt::repr(p + 1)},
              {"h", pyfmt::repr(p + 2)}, {"l", pyfmt::repr(p - 1)}, {"v", "3.0"}, {"n", 1}};
}

TEST(CandleHistory, BuffersAreFilledAtStartAndTheFileIsCurrentAfterTheStop) {
  // The exchange's newest kKept candles up to the one forming now (not too
  // close to the next candle, which must not begin before the start).
  while (now_ms() % k5 > k5 - 10'000) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::int64_t forming = now_ms() / k5 * k5;
  FakeHttpServer info([forming](const FakeRequest& r, std::size_t) {
    const Json body = Json::parse(r.body);
    const Json& req = body.at("req");
    Json page = Json::array();
    for (std::int64_t t = forming - kKept * k5; t <= forming; t += k5) {
      if (t >= req.at("startTime").get<std::int64_t>())
        page.push_back(hl_candle(req.at("coin"), t, static_cast<double>(t / k5 % 1000)));
    }
    FakeResponse out;
    out.body = dump_json(page);
    return out;
  });
  FakeExchange exchange;
  ServerHarness::Options opts;
  opts.env = {{"HL_INFO_URL", info.url("/info")}, {"HL_WS_URL", exchange.url()}};
  ServerHarness server(opts);

  Json snap;
  ASSERT_TRUE(eventually([&] {
    auto r = server.get("/api/debug/feed");
    if (r.status != 200) return false;
    snap = r.json();
    return snap["candle_buf_len"]["BTC-PERP"] == kKept && snap["candle_buf_len"]["ETH-PERP"] == kKept;
  })) << snap;

  // One candle closes live; the stop writes it with the backfilled ones.
  ASSERT_TRUE(eventually([&] { return exchange.open_connections() == 1; }));
  for (std::int64_t t : {forming, forming + k5}) {
    exchange.send(dump_json(Json{{"channel", "candle"}, {"data", hl_candle("BTC", t, 7.0)}}));
  }
  ASSERT_TRUE(eventually([&] {
    auto r = server.get("/api/debug/feed");
    return r.status == 200 && r.json()["candle_buf_len"]["BTC-PERP"] == kKept + 1;
  }));
  const fs::path data = server.dir() / "data";
  server.stop();
  EXPECT_EQ(server.exit_code(), 0);
  const parquet::Candles btc = parquet::read_candles(data / "BTC_5m.parquet");
  ASSERT_EQ(btc.size(), static_cast<std::size_t>(kKept + 1));
  EXPECT_EQ(btc.t.front(), forming - kKept * k5);
  EXPECT_EQ(btc.t.back(), forming);
  EXPECT_EQ(btc.c.back(), 8.0);
  EXPECT_EQ(parquet::read_candles(data / "ETH_5m.parquet").size(), static_cast<std::size_t>(kKept));
}

}  // namespace
}  // namespace orvex::app
