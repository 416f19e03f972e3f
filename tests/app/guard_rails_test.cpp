// Start steps 2 and 3 in the assembled server: risk limits, kill switch and
// the global auto-approval configuration restored before the store, and the
// "autoApprove.update" push through the hub from any thread.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/application.hpp"
#include "app/context.hpp"
#include "async/loop.hpp"
#include "persistence/schema.hpp"
#include "persistence/state_repo.hpp"
#include "risk/auto_approve_service.hpp"
#include "risk/risk_service.hpp"
#include "server_harness.hpp"

namespace orvex::app {
namespace {

using testing::eventually;
using testing::ServerHarness;
using testing::WsClient;

TEST(GuardRails, RestoredByStartStepsTwoAndThreeBeforeTheStore) {
  ServerHarness::Options opts;
  opts.configure = [](Application& app) {
    std::vector<std::string> names;
    for (const Step& s : app.lifecycle().start_steps()) names.push_back(s.name);
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ((std::vector<std::string>(names.begin(), names.begin() + 4)),
              (std::vector<std::string>{"数据库", "风控限额", "自动审批配置", "交易状态"}));
    // What an earlier run left behind.
    persistence::init_db();
    persistence::set_meta("risk_limits", Json{{"max_positions", 2}});
    persistence::set_meta("risk_kill_switch", "tripped");
    persistence::set_meta("auto_approve", Json{{"enabled", true}});
  };
  ServerHarness server(opts);
  Application& app = server.app();
  // The server accepts requests once the whole start sequence has run.
  ASSERT_EQ(server.get("/health").status, 200);
  EXPECT_EQ(app.risk().get_config().max_positions, 2);
  EXPECT_EQ(app.risk().gate().kill_switch(), risk::KillSwitch::tripped);
  EXPECT_EQ(app.auto_approve().get_config(),
            (Json{{"enabled", true}, {"confidence", "high"}, {"max_amount", 100.0}}));
}

TEST(GuardRails, AutoApproveUpdateIsPushedFromAWorkerThread) {
  ServerHarness server;
  Application& app = server.app();
  WsClient client(server.port(), "/ws");
  ASSERT_TRUE(eventually([&] {
    return async::run_on_loop_sync(app.loop(), [&] { return app.hub().client_count(); }) == 1;
  }));
  std::thread([&] { app.auto_approve().set_config({{"enabled", true}, {"max_amount", 50}}); }).join();
  auto msg = client.read_text();
  ASSERT_TRUE(msg);
  Json j = Json::parse(*msg);
  EXPECT_EQ(j["type"], "autoApprove.update");
  EXPECT_EQ(dump_json(j["data"]), R"({"enabled":true,"confidence":"high","max_amount":50.0})");
}

// The settings routes reach the one service the start sequence restored.
TEST(GuardRails, AutoApproveRoutesServeTheRunningService) {
  ServerHarness server;
  Application& app = server.app();
  auto posted = server.post_json("/api/settings/auto-approve", {{"enabled", true}, {"max_amount", 42}});
  ASSERT_EQ(posted.status, 200) << posted.body;
  EXPECT_EQ(app.auto_approve().get_config(),
            (Json{{"enabled", true}, {"confidence", "high"}, {"max_amount", 42.0}}));
  auto got = server.get("/api/settings/auto-approve");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(Json::parse(got.body).at("max_amount"), 42.0);
}

}  // namespace
}  // namespace orvex::app

namespace orvex::app {
namespace {

TEST(LiveLoopWiring, MonitorsStartWithTheServerAndStopWithIt) {
  std::vector<std::string> start;
  std::vector<std::string> stop;
  ServerHarness::Options opts;
  opts.configure = [&](Application& app) {
    for (const Step& s : app.lifecycle().start_steps()) start.push_back(s.name);
    for (const Step& s : app.lifecycle().stop_steps()) stop.push_back(s.name);
  };
  ServerHarness server(opts);
  EXPECT_EQ(start, (std::vector<std::string>{"数据库", "风控限额", "自动审批配置", "交易状态", "数据库空闲检查点", "行情",
                                             "健康巡检", "持仓与过期巡检", "LSR 数据", "Coinglass 合约市场",
                                             "Coinglass 扩展市场/期权", "Coinglass 市场指标", "AI 助手"}));
  // The feed is told to stop before the fetchers, the Coinglass client is
  // closed after them, and the feed's task cancelled before the monitors;
  // then the chat clients close; the candle files are written last.
  EXPECT_EQ(stop, (std::vector<std::string>{"行情", "LSR 数据", "Coinglass 合约市场", "快照录制",
                                            "Coinglass 扩展市场/期权", "Coinglass 市场指标", "Coinglass 客户端",
                                            "行情任务", "巡检任务", "对话客户端", "K 线文件"}));
  // The health monitor's first pass replaces the start-up "探测中".
  ASSERT_TRUE(eventually([&] {
    return async::run_on_loop_sync(server.app().loop(), [] { return context().signing_health().detail; }) ==
           std::optional<std::string>("模拟撮合 (dryrun)");
  }));
  server.stop();
  EXPECT_EQ(server.exit_code(), 0);
}

}  // namespace
}  // namespace orvex::app
