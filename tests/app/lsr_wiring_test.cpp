// The long/short-ratio cache in the assembled server: created idle, started
// after the monitors only with a key, stopped by the stop sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../market/fake_http.hpp"
#include "app/application.hpp"
#include "derivatives/lsr_fetcher.hpp"
#include "server_harness.hpp"

namespace orvex::app {
namespace {

using testing::CapturedStdout;
using testing::eventually;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::ServerHarness;

FakeHttpServer::Handler gateway() {
  return [](const FakeRequest& req, std::size_t) {
    const Json data = req.path == "/api/lsr/signals"
                          ? Json::array({Json{{"symbol", "BTCUSDT"}, {"found", true}, {"ratio", 1.2}}})
                          : Json::array({Json{{"symbol", "DOGE"}}});
    return FakeResponse{200, dump_json(Json{{"success", true}, {"data", data}}), {}, "application/json", {}};
  };
}

std::vector<std::string> names(const std::vector<Step>& steps) {
  std::vector<std::string> out;
  for (const Step& s : steps) out.push_back(s.name);
  return out;
}

TEST(LsrWiring, WithAKeyItStartsBeforeTheCoinglassStepsAndStopsWithTheServer) {
  FakeHttpServer cg(gateway());
  ServerHarness::Options opts;
  opts.env = {{"COINGLASS_API_KEY", "cg-key"}, {"COINGLASS_BASE", cg.url()}};
  opts.configure = [](Application& app) {
    // After the monitors, before the Coinglass fetchers.
    const std::vector<std::string> starts = names(app.lifecycle().start_steps());
    const auto lsr_start = std::find(starts.begin(), starts.end(), "LSR 数据");
    ASSERT_NE(lsr_start, starts.end());
    EXPECT_EQ(*std::prev(lsr_start), "持仓与过期巡检");
    EXPECT_EQ(*std::next(lsr_start), "Coinglass 合约市场");
    const std::vector<std::string> stops = names(app.lifecycle().stop_steps());
    const auto feed = std::find(stops.begin(), stops.end(), "行情");
    const auto lsr = std::find(stops.begin(), stops.end(), "LSR 数据");
    EXPECT_TRUE(feed < lsr && lsr != stops.end());  // after the feed
    EXPECT_FALSE(app.lsr().running());
  };
  CapturedStdout out;
  ServerHarness server(opts);
  ASSERT_TRUE(eventually([&] { return server.app().lsr().ranking_fetched_at() > 0; }));
  EXPECT_TRUE(server.app().lsr().running());
  EXPECT_EQ(server.app().lsr().get_signal("BTC")["ratio"], 1.2);
  const std::vector<FakeRequest> reqs = cg.requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("x-api-key"), "cg-key");
  server.stop();
  EXPECT_FALSE(server.app().lsr().running());
  const std::string lines = out.take();
  EXPECT_NE(lines.find("[main] LSR API key 已获取 (6 chars)，启动拉取\n[lsr] 启动 LSR 数据拉取\n"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("[lsr] 已停止\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("cg-key"), std::string::npos) << "the key must never be printed";
}

TEST(LsrWiring, WithoutAKeyItNeverStarts) {
  FakeHttpServer cg(gateway());
  ServerHarness::Options opts;
  opts.env = {{"COINGLASS_BASE", cg.url()}};
  CapturedStdout out;
  ServerHarness server(opts);
  ASSERT_EQ(server.get("/health").status, 200);  // the start sequence has run
  EXPECT_EQ(server.app().lsr().api_key(), "");
  EXPECT_FALSE(server.app().lsr().running());
  server.stop();
  const std::string lines = out.take();
  EXPECT_EQ(lines.find("[lsr] 启动"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("[lsr] API key 为空"), std::string::npos) << lines;
  EXPECT_NE(lines.find("[main] LSR API key 未设置 — 跳过 LSR 数据拉取\n"), std::string::npos) << lines;
  EXPECT_EQ(cg.request_count(), 0u);
  EXPECT_TRUE(server.app().lsr().get_signal("BTC").is_null());
}

}  // namespace
}  // namespace orvex::app
