// The Coinglass fetchers in the assembled server and the derivatives
// routes: the empty shapes without a key, and with a key the fetchers
// filling their caches from a stand-in gateway and the routes answering
// what they hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "derivatives/futures_snapshot.hpp"
#include "derivatives/indicators_fetcher.hpp"
#include "derivatives/markets_fetcher.hpp"
#include "derivatives/options_fetcher.hpp"
#include "fake_gateway.hpp"
#include "server_harness.hpp"

namespace orvex::app {
namespace {

using testing::CapturedStdout;
using testing::eventually;
using testing::FakeGateway;
using testing::ScopedEnv;
using testing::ServerHarness;

std::vector<std::string> names(const std::vector<Step>& steps) {
  std::vector<std::string> out;
  for (const Step& s : steps) out.push_back(s.name);
  return out;
}

Json body_of(ServerHarness& server, const std::string& target) {
  const auto r = server.get(target);
  EXPECT_EQ(r.status, 200) << target;
  return Json::parse(r.body, nullptr, false);
}

TEST(CoinglassRoutes, WithoutAKeyNothingStartsAndTheRoutesAnswerEmptyShapes) {
  FakeGateway gateway;
  ServerHarness::Options opts;
  opts.env = {{"COINGLASS_BASE", gateway.url()}};
  CapturedStdout out;
  ServerHarness server(opts);
  ASSERT_EQ(server.get("/health").status, 200);  // the start sequence has run
  // A key saved after the start changes nothing until the next start.
  ScopedEnv later{{"COINGLASS_API_KEY", gateway.api_key()}};
  struct Case {
    const char* target;
    const char* body;
  };
  for (const Case& c : {
           Case{"/api/coinglass/snapshot", R"({"coins":[],"count":0,"fetched_at":0})"},
           Case{"/api/coinglass/funding",
                R"({"arbitrage":[],"arbitrage_fetched_at":0.0,"accum_funding":[],"accum_fetched_at":0.0})"},
           Case{"/api/coinglass/liquidation", R"({"liquidation":[],"fetched_at":0.0})"},
           Case{"/api/coinglass/options", R"({"data":{},"fetched_at":0})"},
       }) {
    const auto r = server.get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  EXPECT_FALSE(server.app().cg_snapshot().running());
  EXPECT_FALSE(server.app().cg_markets().running());
  EXPECT_FALSE(server.app().cg_options().running());
  EXPECT_FALSE(server.app().cg_indicators().running());
  server.stop();
  const std::string lines = out.take();
  for (const char* line : {"[main] Coinglass API key 未设置 — 跳过 OI/费率数据拉取\n",
                           "[main] Coinglass API key 未设置 — 跳过扩展市场/期权数据拉取\n",
                           "[main] Coinglass API key 未设置 — 跳过市场指标拉取\n"}) {
    EXPECT_NE(lines.find(line), std::string::npos) << line << lines;
  }
  EXPECT_EQ(lines.find("启动合约市场数据拉取"), std::string::npos) << lines;
  EXPECT_EQ(gateway.requests().size(), 0u);
}

TEST(CoinglassRoutes, WithAKeyTheFetchersFillTheirCachesAndTheRoutesAnswerThem) {
  FakeGateway gateway;
  ServerHarness::Options opts;
  opts.env = {{"COINGLASS_API_KEY", gateway.api_key()}, {"COINGLASS_BASE", gateway.url()}};
  opts.configure = [](Application& app) {
    const std::vector<std::string> starts = names(app.lifecycle().start_steps());
    const auto at = std::find(starts.begin(), starts.end(), "LSR 数据");
    ASSERT_NE(at, starts.end());
    EXPECT_EQ(std::vector<std::string>(at, starts.end()),
              (std::vector<std::string>{"LSR 数据", "Coinglass 合约市场", "Coinglass 扩展市场/期权", "Coinglass 市场指标",
                                        "AI 助手"}));
    const std::vector<std::string> stops = names(app.lifecycle().stop_steps());
    const auto from = std::find(stops.begin(), stops.end(), "LSR 数据");
    ASSERT_NE(from, stops.end());
    EXPECT_EQ(std::vector<std::string>(from, from + 6),
              (std::vector<std::string>{"LSR 数据", "Coinglass 合约市场", "快照录制", "Coinglass 扩展市场/期权",
                                        "Coinglass 市场指标", "Coinglass 客户端"}));
  };
  CapturedStdout out;
  ServerHarness server(opts);
  // Polled gently: the API allows 120 requests per path and minute.
  const auto poll = std::chrono::milliseconds(250);
  const auto list_size = [&](const std::string& target, const char* key) -> std::size_t {
    const auto r = server.get(target);
    const Json j = Json::parse(r.body, nullptr, false);
    if (r.status != 200 || !j.is_object() || !j.contains(key)) return 0;
    return j.at(key).size();
  };
  ASSERT_TRUE(eventually([&] { return list_size("/api/coinglass/snapshot", "coins") == 6; }, std::chrono::seconds(10), poll));
  // The markets and options calls share one window per process: when
  // another test of this process used it just before, some of them wait up
  // to a minute.
  const auto slow = std::chrono::seconds(90);
  const auto slow_poll = std::chrono::seconds(2);
  ASSERT_TRUE(eventually([&] { return list_size("/api/coinglass/funding", "accum_funding") > 0; }, slow, slow_poll));
  ASSERT_TRUE(eventually([&] { return list_size("/api/coinglass/liquidation", "liquidation") > 0; }, slow, slow_poll));
  ASSERT_TRUE(eventually([&] { return list_size("/api/coinglass/options", "data") == 2; }, slow, slow_poll));
  // The indicators keep the RSI list as soon as its call returns.
  ASSERT_TRUE(eventually([&] { return !server.app().cg_indicators().snapshot()["rsi"].empty(); }));

  Json snap = body_of(server, "/api/coinglass/snapshot");
  EXPECT_EQ(snap["coins"], *server.app().cg_snapshot().coins());
  EXPECT_EQ(snap["coins"][0]["symbol"], "BTC");
  EXPECT_DOUBLE_EQ(snap["fetched_at"].get<double>(), server.app().cg_snapshot().fetched_at());
  EXPECT_GT(snap["fetched_at"].get<double>(), 1.7e9);
  Json funding = body_of(server, "/api/coinglass/funding");
  EXPECT_EQ(funding["arbitrage"][0]["symbol"], "BTC");
  EXPECT_GT(funding["arbitrage_fetched_at"].get<double>(), 0.0);
  EXPECT_GT(funding["accum_fetched_at"].get<double>(), 0.0);
  Json liq = body_of(server, "/api/coinglass/liquidation");
  EXPECT_TRUE(liq["liquidation"][0].contains("long_liquidation_usd_24h"));
  EXPECT_GT(liq["fetched_at"].get<double>(), 0.0);
  Json options = body_of(server, "/api/coinglass/options");
  EXPECT_TRUE(options["data"]["BTC"].contains("info"));
  EXPECT_TRUE(options["data"]["ETH"].contains("max_pain"));
  EXPECT_GT(options["fetched_at"].get<double>(), 0.0);

  server.stop();
  EXPECT_FALSE(server.app().cg_snapshot().running());
  EXPECT_FALSE(server.app().cg_markets().running());
  EXPECT_FALSE(server.app().cg_options().running());
  EXPECT_FALSE(server.app().cg_indicators().running());
  const std::string lines = out.take();
  EXPECT_EQ(lines.find(gateway.api_key()), std::string::npos) << "the key must never be printed";
  EXPECT_NE(lines.find("[main] Coinglass API key 已获取，启动合约市场拉取\n[coinglass] 启动合约市场数据拉取\n"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("[cg_markets] 启动扩展市场数据拉取\n[cg_options] 启动期权数据拉取\n"), std::string::npos)
      << lines;
  // Stopped in this order.
  std::vector<std::size_t> at;
  for (const char* line : {"[lsr] 已停止\n", "[coinglass] 已停止\n", "[cg_markets] 已停止\n", "[cg_options] 已停止\n",
                           "[cg_indicators] 已停止\n"}) {
    at.push_back(lines.find(line));
    EXPECT_NE(at.back(), std::string::npos) << line << lines;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << lines;
  // What was held stays readable.
  EXPECT_EQ(server.app().cg_snapshot().coins()->size(), 6u);
  EXPECT_FALSE(server.app().cg_client().is_open());
}

}  // namespace
}  // namespace orvex::app
