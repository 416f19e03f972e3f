// The review and artifact routes on the assembled server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ai/chat_unavailable.hpp"
#include "ai_fixture.hpp"
#include "ai/review.hpp"
#include "candle_fixture.hpp"
#include "persistence/state_repo.hpp"
#include "server_harness.hpp"

namespace orvex::ai {
namespace {

namespace asio = boost::asio;
using orvex::testing::ServerHarness;

constexpr std::int64_t kT0 = 1'765'000'000'000;

Json closed_trade(const std::string& id, std::int64_t closed_at) {
  return Json{{"id", id},         {"symbol", "BTC-PERP"}, {"side", "long"},      {"opened_at", kT0},
              {"entry", 100.0},   {"margin_usd", 100.0},  {"leverage", 10},      {"stop_loss", 98.0},
              {"take_profit", 104.0}, {"closed_at", closed_at}, {"close_price", 101.0}, {"realized_pnl", 10.0},
              {"close_reason", "manual"}, {"return_pct", 10.0}, {"hold_ms", 600'000}};
}

struct Model {
  int calls = 0;
};

asio::awaitable<std::string> numbered_review(std::shared_ptr<Model> model, std::string, std::string) {
  ++model->calls;
  co_return "复盘 " + std::to_string(model->calls);
}

TEST(ReviewRoutes, ListAndDetail) {
  ServerHarness server;
  for (int i = 0; i < 3; ++i) persistence::save_closed_trade(closed_trade("pos_" + std::to_string(i), kT0 + i));
  ASSERT_TRUE(persistence::set_trade_report("pos_0", Json{{"text", "旧"}, {"created_at", 1}}));

  const Json list = server.get("/api/review").json();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], "pos_2");
  EXPECT_EQ(list[2]["id"], "pos_0");
  EXPECT_TRUE(list[0]["report"].is_null());
  EXPECT_EQ(list[2]["report"]["text"], "旧");
  EXPECT_EQ(server.get("/api/review?limit=2").json().size(), 2u);
  EXPECT_EQ(server.get("/api/review?limit=x").status, 422);

  EXPECT_EQ(server.get("/api/review/pos_1").json()["id"], "pos_1");
  const auto missing = server.get("/api/review/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), (Json{{"detail", "交易不存在"}}));
}

TEST(ReviewRoutes, WithoutAModelTheEarlierReportStays) {
  ServerHarness server;
  persistence::save_closed_trade(closed_trade("pos_1", kT0));
  const Json earlier{{"text", "旧"}, {"created_at", 1}};
  ASSERT_TRUE(persistence::set_trade_report("pos_1", earlier));

  const auto r = server.request("POST", "/api/review/pos_1/report");
  EXPECT_EQ(r.status, 503);
  // The test server points the gateway at a closed port and has no other
  // channel: the one-shot completion fails through all three.
  EXPECT_EQ(r.json(), (Json{{"detail", "复盘生成失败：gateway / Anthropic / DeepSeek 补全均不可用"}}));
  EXPECT_EQ(server.get("/api/review/pos_1").json()["report"], earlier);

  const auto missing = server.request("POST", "/api/review/nope/report");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), (Json{{"detail", "交易记录不存在"}}));
}

TEST(ReviewRoutes, EveryRequestWritesANewReport) {
  auto model = std::make_shared<Model>();
  ServerHarness::Options options;
  options.configure = [model](app::Application& app) {
    app.review()->set_completion([model](std::string system, std::string user) {
      return numbered_review(model, std::move(system), std::move(user));
    });
  };
  ServerHarness server(options);
  persistence::save_closed_trade(closed_trade("pos_1", kT0));

  const Json first = server.request("POST", "/api/review/pos_1/report").json();
  EXPECT_EQ(first["id"], "pos_1");
  EXPECT_EQ(first["report"]["text"], "复盘 1");
  // A report exists and force is false: a new one all the same.
  const Json second = server.request("POST", "/api/review/pos_1/report?force=false").json();
  EXPECT_EQ(second["report"]["text"], "复盘 2");
  EXPECT_EQ(server.get("/api/review/pos_1").json()["report"], second["report"]);
  EXPECT_EQ(server.request("POST", "/api/review/pos_1/report?force=maybe").status, 422);
  EXPECT_EQ(model->calls, 2);
}

TEST(ReviewRoutes, TheReviewComesFromTheModelGateway) {
  testing::FakeHttpServer gateway([](const testing::FakeRequest&, std::size_t) {
    return testing::openai_answer(testing::Behaviour::kOk, "【入场逻辑回顾】按计划入场");
  });
  ServerHarness::Options options;
  options.env = {{"ORVEX_GATEWAY_URL", gateway.url()}};
  ServerHarness server(options);
  persistence::save_closed_trade(closed_trade("pos_1", kT0));

  const auto r = server.request("POST", "/api/review/pos_1/report");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["report"]["text"], "【入场逻辑回顾】按计划入场");
  EXPECT_EQ(server.get("/api/review/pos_1").json()["report"], r.json()["report"]);
  ASSERT_EQ(gateway.requests().size(), 1u);
  const Json sent = Json::parse(gateway.requests()[0].body);
  EXPECT_NE(sent["messages"][0]["content"].get<std::string>().find("**复盘教练**"), std::string::npos);
  EXPECT_NE(sent["messages"][1]["content"].get<std::string>().find("【交易计划】\n- BTC-PERP 做多 10x"),
            std::string::npos);
}

TEST(ArtifactRoutes, GenerateListShowDelete) {
  ServerHarness server;
  const auto data = server.dir().path() / "data";
  testing::write_bars(data / "ETH_5m.parquet", testing::flat_bars(kT0, 200, 3000.0));

  EXPECT_EQ(server.get("/api/artifacts").json(), Json::array());
  const auto made = server.post_json("/api/artifacts/generate", Json{{"symbol", "eth-perp"}, {"limit", 5}});
  ASSERT_EQ(made.status, 200) << made.body;
  const Json meta = made.json();
  const std::string id = meta["id"];
  EXPECT_EQ(meta["symbol"], "ETH");
  EXPECT_EQ(meta["title"], "ETH 5m · 最近10根");
  EXPECT_EQ(id.substr(id.size() - 4), "_eth");

  const Json list = server.get("/api/artifacts").json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], meta);
  const Json env = server.get("/api/artifacts/" + id).json();
  EXPECT_EQ(env["spec"]["candles"].size(), 10u);

  const auto sol = server.post_json("/api/artifacts/generate", Json{{"symbol", "SOL"}});
  EXPECT_EQ(sol.status, 400);
  EXPECT_EQ(sol.json(), (Json{{"detail", "未知标的：SOL（支持 ['BTC', 'BTC-PERP', 'ETH', 'ETH-PERP']）"}}));
  EXPECT_EQ(server.post_json("/api/artifacts/generate", Json{{"limit", "many"}}).status, 422);

  EXPECT_EQ(server.request("DELETE", "/api/artifacts/" + id).json(), (Json{{"ok", true}}));
  const std::vector<std::string> targets = {"/api/artifacts/" + id, "/api/artifacts/art_a.b",
                                            "/api/artifacts/..%2Fquillet"};
  for (const std::string& target : targets) {
    const auto r = server.get(target);
    EXPECT_EQ(r.status, 404) << target;
  }
  // A NUL never reaches a route: the frame refuses the path itself.
  EXPECT_EQ(server.get("/api/artifacts/art_x%00").status, 400);
  const auto gone = server.request("DELETE", "/api/artifacts/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json(), (Json{{"detail", "artifact 不存在"}}));
}

}  // namespace
}  // namespace orvex::ai
