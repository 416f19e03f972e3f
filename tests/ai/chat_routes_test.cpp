#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ai_fixture.hpp"
#include "server_harness.hpp"

namespace orvex::ai::testing {
namespace {

using orvex::testing::ServerHarness;

Json chat_body(const std::string& role, const std::string& content, const std::string& mode = "default") {
  return Json{{"messages", Json::array({Json{{"role", role}, {"content", content}}})}, {"mode", mode}};
}

// The real server with the gateway stand-in (or none) configured.
class ChatRoutesTest : public ::testing::Test {
 protected:
  void start(std::optional<std::string> gateway_url,
             std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    ServerHarness::Options opts;
    opts.env = std::move(env);
    if (gateway_url) opts.env.emplace_back("ORVEX_GATEWAY_URL", *gateway_url);
    opts.env.emplace_back("ORVEX_GATEWAY_TIMEOUT_S", "5");
    server_ = std::make_unique<ServerHarness>(opts);
  }

  Behaviour gateway_b_ = Behaviour::kOk;
  std::string gateway_text_ = "  行情偏弱  ";
  FakeHttpServer gateway_{[this](const FakeRequest&, std::size_t) { return openai_answer(gateway_b_, gateway_text_); }};
  std::unique_ptr<ServerHarness> server_;
};

// Every key the process holds is set; none of them may reach the model,
// only the gateway's own key, in its header.
TEST_F(ChatRoutesTest, ChatWithTheGatewaySendsTheLiveSnapshot) {
  const std::vector<std::string> secrets = {"gw-route-secret-1", "ant-route-secret-2", "ds-route-secret-3",
                                            "tg-route-secret-4", "0xroutesecretprivatekey5", "cg-route-secret-6"};
  start(gateway_.url(), {{"ORVEX_GATEWAY_KEY", secrets[0]},
                         {"ANTHROPIC_API_KEY", secrets[1]},
                         {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"},
                         {"DEEPSEEK_API_KEY", secrets[2]},
                         {"DEEPSEEK_BASE_URL", "http://127.0.0.1:9"},
                         {"TELEGRAM_BOT_TOKEN", secrets[3]},
                         {"HL_PRIVATE_KEY", secrets[4]},
                         {"COINGLASS_API_KEY", secrets[5]}});
  const auto r = server_->post_json("/api/chat", chat_body("user", "BTC 怎么看", "devil"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body), (Json{{"reply", "行情偏弱"}}));
  const Json sent = body_of(gateway_.requests().at(0));
  const std::string system = sent["messages"][0]["content"];
  EXPECT_NE(system.find("【拆台模式 / 反方辩手】"), std::string::npos);
  EXPECT_NE(system.find("【实时快照】（仅以下为已知事实，不要编造其它数据）\n行情：\n  - BTC-PERP：标记价 —"),
            std::string::npos);
  EXPECT_NE(system.find("风控：kill switch="), std::string::npos);
  const FakeRequest req = gateway_.requests().at(0);
  EXPECT_EQ(req.header("authorization"), "Bearer " + secrets[0]);
  for (const std::string& k : secrets) EXPECT_EQ(req.body.find(k), std::string::npos) << k;
}

TEST_F(ChatRoutesTest, NoChannelConfiguredSaysSoPlainly) {
  start(std::nullopt);  // the harness's gateway address has nothing listening
  const auto chat = server_->post_json("/api/chat", chat_body("user", "在吗"));
  ASSERT_EQ(chat.status, 200);
  EXPECT_EQ(Json::parse(chat.body)["reply"], "Orvex 暂时无法回复（gateway / Anthropic / DeepSeek 均不可用）。请稍后再试。");

  const auto refreshed = server_->request("POST", "/api/briefing/refresh");
  ASSERT_EQ(refreshed.status, 200);
  const Json b = Json::parse(refreshed.body);
  EXPECT_EQ(b["source"], "factual");
  EXPECT_EQ(b["headline"], "盘面事实简报（Orvex Agent 未接入：本地 Gateway 无响应或需配置密钥）");
}

TEST_F(ChatRoutesTest, InvalidChatBodiesAre422) {
  start(gateway_.url());
  const std::vector<Json> bad = {
      chat_body("system", "hi"),
      chat_body("user", "hi", "Devil"),
      Json{{"mode", "default"}},
      Json{{"messages", Json::array({Json{{"role", "user"}}})}},
      Json{{"messages", "hi"}},
  };
  for (const Json& body : bad) EXPECT_EQ(server_->post_json("/api/chat", body).status, 422) << body.dump();
  EXPECT_EQ(gateway_.request_count(), 0u);
}

TEST_F(ChatRoutesTest, BriefingIsCachedUntilARefresh) {
  start(gateway_.url());
  const auto first = server_->get("/api/briefing");
  ASSERT_EQ(first.status, 200);
  const Json a = Json::parse(first.body);
  EXPECT_EQ(a["source"], "factual");
  EXPECT_EQ(Json::parse(server_->get("/api/briefing").body), a);
  EXPECT_EQ(gateway_.request_count(), 0u);  // reading never calls a model

  gateway_text_ = "```json\n{\"headline\": \"今日情报\", \"key_points\": []}\n```";
  const auto refreshed = server_->request("POST", "/api/briefing/refresh");
  ASSERT_EQ(refreshed.status, 200);
  const Json b = Json::parse(refreshed.body);
  EXPECT_EQ(b["headline"], "今日情报");
  EXPECT_EQ(b["source"], "orvex-agent");
  EXPECT_EQ(Json::parse(server_->get("/api/briefing").body), b);
}

}  // namespace
}  // namespace orvex::ai::testing
