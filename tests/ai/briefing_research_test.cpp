#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ai/briefing.hpp"
#include "ai/chat_service.hpp"
#include "ai/prompts.hpp"
#include "ai/research.hpp"
#include "ai_fixture.hpp"
#include "async/loop.hpp"
#include "persistence/db.hpp"
#include "persistence/schema.hpp"
#include "persistence/state_repo.hpp"
#include "test_support.hpp"

namespace orvex::ai::testing {
namespace {

TEST(FactualBriefing, StanceLevelAndWatchRules) {
  const Json rows = Json::array({
      Json{{"symbol", "BTC-PERP"}, {"mid", 97000.5}, {"funding", 0.0004}, {"change_24h_pct", 0.3}},
      Json{{"symbol", "ETH-PERP"}, {"mid", 3000.0}, {"funding", 0.0003}, {"change_24h_pct", -0.8}},
      Json{{"symbol", "SOL-PERP"}, {"mid", nullptr}, {"funding", -0.0005}, {"change_24h_pct", 0.0}},
      Json{{"symbol", "HYPE-PERP"}, {"mid", 30.0}, {"funding", nullptr}, {"change_24h_pct", nullptr}},
  });
  const Json b = factual_briefing(rows, 1234);
  EXPECT_EQ(b["headline"], "盘面事实简报（Orvex Agent 未接入：本地 Gateway 无响应或需配置密钥）");
  EXPECT_EQ(b["market_view"], (Json::array({
                                  Json{{"symbol", "BTC-PERP"}, {"stance", "neutral"}, {"note", "24h +0.30%"}},
                                  Json{{"symbol", "ETH-PERP"}, {"stance", "bear"}, {"note", "24h -0.80%"}},
                                  Json{{"symbol", "SOL-PERP"}, {"stance", "neutral"}, {"note", "24h +0.00%"}},
                              })));
  EXPECT_EQ(b["key_points"], (Json::array({
                                 Json{{"level", "bull"}, {"text", "BTC-PERP 24h +0.30%,标记价 97000.5"}},
                                 Json{{"level", "bear"}, {"text", "ETH-PERP 24h -0.80%,标记价 3000.0"}},
                                 Json{{"level", "bear"}, {"text", "SOL-PERP 24h +0.00%,标记价 None"}},
                             })));
  EXPECT_EQ(b["watch"], (Json::array({"BTC-PERP 资金费 +0.040% 偏离常态", "SOL-PERP 资金费 -0.050% 偏离常态"})));
  EXPECT_EQ(b["macro"], Json::array());
  EXPECT_EQ(b["source"], "factual");
  EXPECT_EQ(b["generated_at"], 1234);
}

class BriefingTest : public ModelServersTest {
 protected:
  void SetUp() override {
    ModelServersTest::SetUp();
    persistence::set_data_dir_for_tests(tmp_.path() / "data");
    persistence::init_db();
    BriefingDeps d;
    d.chat = &chat_;
    d.snapshot = [] { return std::string("SNAPSHOT-TEXT"); };
    d.market_overview = [] {
      return Json::array({Json{{"symbol", "BTC-PERP"}, {"mid", 100.0}, {"funding", 0.0}, {"change_24h_pct", 1.0}}});
    };
    d.now_ms = [this] { return now_; };
    d.blocking = pool_.executor();
    briefing_ = std::make_unique<BriefingService>(std::move(d));
  }
  void TearDown() override {
    persistence::set_data_dir_for_tests(std::nullopt);
    ModelServersTest::TearDown();
  }

  orvex::testing::TempDir tmp_;
  async::WorkerPool pool_{1};
  ChatService chat_{[] { return std::string("SNAPSHOT-TEXT"); }};
  std::unique_ptr<BriefingService> briefing_;
  std::int64_t now_ = 1000;
};

TEST_F(BriefingTest, GenerateKeepsTheGatewayObjectOrFallsBackToFacts) {
  struct Case {
    const char* name;
    Behaviour gateway;
    std::string text;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"fenced block", Behaviour::kOk, "```json\n{\"headline\": \"今日\", \"source\": \"model\"}\n```", "orvex-agent"},
      {"prose around", Behaviour::kOk, "简报如下 {\"headline\": \"今日\", \"extra\": [1]} 完", "orvex-agent"},
      {"empty object", Behaviour::kOk, "{}", "factual"},
      {"no braces", Behaviour::kOk, "今天行情一般", "factual"},
      {"gateway 500", Behaviour::kServerError, "", "factual"},
      {"gateway hangs", Behaviour::kTimeout, "", "factual"},
  };
  enable_anthropic();  // never asked: the briefing uses the gateway alone
  enable_deepseek();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_b_ = c.gateway;
    gateway_text_ = c.text;
    ++now_;
    orvex::testing::CapturedStdout out;
    const Json b = run_sync(briefing_->generate());
    out.take();
    EXPECT_EQ(b["source"], c.source);
    EXPECT_EQ(b["generated_at"], now_);
    if (c.source == "orvex-agent") {
      EXPECT_EQ(b["headline"], "今日");
    }
    EXPECT_EQ(persistence::get_meta(kBriefingCacheKey), b);
  }
  EXPECT_EQ(anthropic_.request_count(), 0u);
  EXPECT_EQ(deepseek_.request_count(), 0u);
  const Json sent = body_of(gateway_.requests().front());
  EXPECT_EQ(sent["messages"][0]["content"], briefing_system_prompt());
  EXPECT_EQ(sent["messages"][1]["content"], briefing_user_prompt("SNAPSHOT-TEXT"));
}

TEST_F(BriefingTest, FastServesTheCacheAndNeverAsksAModel) {
  // A stored value that is not an object counts as no cache.
  persistence::set_meta(kBriefingCacheKey, Json("garbage"));
  const Json first = run_sync(briefing_->fast());
  EXPECT_EQ(first["source"], "factual");
  EXPECT_EQ(first["generated_at"], 1000);
  now_ = 5000;
  EXPECT_EQ(run_sync(briefing_->fast()), first);  // same object, same generated_at
  EXPECT_EQ(get_cached(), first);
  EXPECT_EQ(gateway_.request_count(), 0u);
}

class ResearchTest : public ModelServersTest {
 protected:
  ResearchRequest request() {
    return {"趋势突破", "BTC-PERP", "long",
            Json{{"entry", 60000.0}, {"stop_loss", 59000.0}, {"take_profit", 62000.0}, {"rr", 2.0}, {"confidence", "high"}},
            "breakout", Json{{"mark", 60010.0}, {"funding", 1e-05}, {"interval", "5m"}}};
  }
  ChatService chat_{[] { return std::string("unused"); }};
  double budget_s_ = 5.0;
  ResearchEnricher research_{chat_, [this] { return budget_s_; }};
};

TEST(ResearchNote, ParsesOnlyWellFormedNotes) {
  struct Case {
    const char* text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"stance":"caution","confidence":"medium","rationale":"量能不足","key_risks":["假突破"]})", true},
      {"```json\n{\"stance\":\"support\",\"confidence\":\"high\",\"rationale\":\"ok\"}\n```", true},  // no risks: []
      {R"({"stance":"bullish","confidence":"high","rationale":"x","key_risks":[]})", false},
      {R"({"stance":"support","confidence":"very high","rationale":"x","key_risks":[]})", false},
      {R"({"stance":"support","confidence":"low","rationale":"  ","key_risks":[]})", false},
      {R"({"stance":"support","confidence":"low","rationale":"x","key_risks":"none"})", false},
      {R"({"stance":"support","confidence":"low","rationale":"x","key_risks":[1]})", false},
      {"I think it is fine.", false},
  };
  for (const Case& c : cases) {
    const std::optional<Json> note = parse_research_note(c.text, "m1");
    EXPECT_EQ(note.has_value(), c.ok) << c.text;
    if (note) {
      EXPECT_EQ((*note)["model"], "m1");
      EXPECT_TRUE((*note)["key_risks"].is_array());
      std::vector<std::string> keys;
      for (auto it = note->begin(); it != note->end(); ++it) keys.push_back(it.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"rationale", "confidence", "stance", "key_risks", "model"}));
    }
  }
}

TEST_F(ResearchTest, NoteFromTheFirstChannelThatAnswers) {
  gateway_b_ = Behaviour::kServerError;
  enable_anthropic();
  anthropic_text_ = R"({"stance":"against","confidence":"low","rationale":"逆势","key_risks":["HTF 空头"]})";
  orvex::testing::CapturedStdout out;
  const std::optional<Json> note = run_sync(research_.enrich(request()));
  out.take();
  ASSERT_TRUE(note);
  EXPECT_EQ((*note)["stance"], "against");
  EXPECT_EQ((*note)["model"], "claude-test");
  const Json sent = body_of(anthropic_.requests().front());
  const std::string user = sent["messages"][0]["content"];
  EXPECT_NE(user.find("趋势突破"), std::string::npos);
  EXPECT_NE(user.find("60010.0"), std::string::npos);
  EXPECT_EQ(sent["system"], research_system_prompt());
}

TEST_F(ResearchTest, MalformedAnswerOrNoChannelGivesNoNote) {
  gateway_text_ = "看多，理由是突破。";
  orvex::testing::CapturedStdout out;
  EXPECT_EQ(run_sync(research_.enrich(request())), std::nullopt);
  EXPECT_NE(out.take().find("[research] 模型回复不是有效的研究意见"), std::string::npos);

  // No gateway URL, Anthropic and DeepSeek off: nothing is asked at all.
  config::settings().ORVEX_GATEWAY_URL.set("");
  const std::size_t before = gateway_.request_count();
  EXPECT_FALSE(ChatService::any_channel_configured());
  EXPECT_EQ(run_sync(research_.enrich(request())), std::nullopt);
  EXPECT_EQ(gateway_.request_count(), before);
}

// The budget covers every channel together: a hanging gateway uses it up,
// so Anthropic (which would answer) is not even tried, and the engine gets
// no note long before the gateway would have answered.
TEST_F(ResearchTest, TimeBudgetBoundsTheWholeCall) {
  config::settings().ORVEX_GATEWAY_TIMEOUT_S.set(30.0);
  config::settings().LLM_TIMEOUT_S.set(30.0);
  gateway_b_ = Behaviour::kTimeout;  // answers after kHang
  enable_anthropic();
  anthropic_text_ = R"({"stance":"support","confidence":"high","rationale":"x","key_risks":[]})";
  budget_s_ = 0.3;
  orvex::testing::CapturedStdout out;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_sync(research_.enrich(request())), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHang);
  out.take();
  EXPECT_EQ(anthropic_.request_count(), 0u);
}

}  // namespace
}  // namespace orvex::ai::testing
