#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ai/chat_service.hpp"
#include "ai/prompts.hpp"
#include "ai_fixture.hpp"
#include "test_support.hpp"

namespace orvex::ai::testing {
namespace {

constexpr const char* kSnapshot = "【实时快照】（仅以下为已知事实，不要编造其它数据）\n行情：";

class ChatServiceTest : public ModelServersTest {
 protected:
  ChatService chat_{[this] {
    ++snapshots_;
    return std::string(kSnapshot);
  }};
  int snapshots_ = 0;
};

std::vector<ChatMessage> ask(const std::string& text) { return {{"user", text}}; }

// The fallback order of a chat turn: each channel failing in turn, down to
// the one sentence the route shows.
TEST_F(ChatServiceTest, ChatTurnFallsThroughTheChannelsInOrder) {
  struct Case {
    const char* name;
    Behaviour gateway;
    bool anthropic_on;
    Behaviour anthropic;
    bool deepseek_on;
    Behaviour deepseek;
    std::vector<ChatMessage> messages;
    std::optional<std::string> reply;  // nullopt: ChatUnavailable
    std::size_t gateway_calls, anthropic_calls, deepseek_calls;
    std::vector<std::string> log_has;
  };
  const std::string all_failed = "gateway / Anthropic / DeepSeek 均不可用";
  const std::vector<Case> cases = {
      {"gateway answers", Behaviour::kOk, true, Behaviour::kOk, true, Behaviour::kOk, ask("hi"), "from-gateway", 1, 0,
       0, {}},
      {"gateway 401, Anthropic answers", Behaviour::kUnauthorized, true, Behaviour::kOk, true, Behaviour::kOk, ask("hi"),
       "from-anthropic", 1, 1, 0,
       {"[chat] gateway 鉴权失败 401（需配置 ORVEX_GATEWAY_KEY）: {\"error\":\"invalid key\"}",
        "[chat] gateway 不可用或返回空，降级到 Anthropic"}},
      {"gateway empty content, Anthropic answers", Behaviour::kEmpty, true, Behaviour::kOk, false, Behaviour::kOk,
       ask("hi"), "from-anthropic", 1, 1, 0, {}},
      {"gateway 500 and Anthropic 500, DeepSeek answers", Behaviour::kServerError, true, Behaviour::kServerError, true,
       Behaviour::kOk, ask("hi"), "from-deepseek", 1, 1, 1,
       {"[chat] gateway 返回 500: upstream exploded", "[chat] 对话失败: InternalServerError: Error code: 500",
        "[chat] Anthropic 也失败: 对话失败：InternalServerError，降级到 DeepSeek"}},
      {"DeepSeek off by default: never asked", Behaviour::kServerError, false, Behaviour::kOk, false, Behaviour::kOk,
       ask("hi"), std::nullopt, 1, 0, 0,
       {"[chat] Anthropic 也失败: gateway 不可达，且未配置 Anthropic key（设 ORVEX_GATEWAY_KEY 或 ORVEX_API_KEY），降级到 "
        "DeepSeek"}},
      {"DeepSeek 401", Behaviour::kServerError, false, Behaviour::kOk, true, Behaviour::kUnauthorized, ask("hi"),
       std::nullopt, 1, 0, 1, {"[ds-chat] DeepSeek 返回 401: {\"error\":\"invalid key\"}"}},
      {"blank message: no request anywhere", Behaviour::kOk, true, Behaviour::kOk, true, Behaviour::kOk,
       {{"user", "  \n\t"}}, std::nullopt, 0, 0, 0, {"[chat] Anthropic 也失败: 空消息，降级到 DeepSeek"}},
      {"Anthropic empty text", Behaviour::kServerError, true, Behaviour::kEmpty, false, Behaviour::kOk, ask("hi"),
       std::nullopt, 1, 1, 0, {"[chat] Anthropic 也失败: 空回复"}},
      // Last: a hanging stand-in stays busy after the client gave up.
      {"gateway hangs, Anthropic unreadable, DeepSeek unreadable", Behaviour::kTimeout, true, Behaviour::kMalformed,
       true, Behaviour::kMalformed, ask("hi"), std::nullopt, 1, 1, 1,
       {"[chat] gateway 调用失败: TimeoutError: ", "[chat] 对话失败: APIResponseValidationError",
        "[ds-chat] DeepSeek 调用失败: JSONDecodeError"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t g0 = gateway_.request_count(), a0 = anthropic_.request_count(), d0 = deepseek_.request_count();
    gateway_b_ = c.gateway;
    anthropic_b_ = c.anthropic;
    deepseek_b_ = c.deepseek;
    config::settings().LLM_ENABLED.set(false);
    config::settings().DEEPSEEK_ENABLED.set(false);
    if (c.anthropic_on) enable_anthropic();
    if (c.deepseek_on) enable_deepseek();

    orvex::testing::CapturedStdout out;
    std::optional<std::string> reply;
    std::string error;
    try {
      reply = run_sync(chat_.respond(c.messages, "default"));
    } catch (const ChatUnavailable& e) {
      error = e.what();
    }
    const std::string log = out.take();
    if (c.reply) {
      EXPECT_EQ(reply, c.reply);
    } else {
      EXPECT_FALSE(reply);
      EXPECT_EQ(error, all_failed);
    }
    EXPECT_EQ(gateway_.request_count() - g0, c.gateway_calls);
    EXPECT_EQ(anthropic_.request_count() - a0, c.anthropic_calls);
    EXPECT_EQ(deepseek_.request_count() - d0, c.deepseek_calls);
    for (const std::string& line : c.log_has) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(ChatServiceTest, OneShotFallsThroughAndSaysWhichModelAnswered) {
  struct Case {
    const char* name;
    Behaviour gateway, anthropic, deepseek;
    std::optional<std::string> text;
    std::string model;
    std::vector<std::string> log_has;
  };
  const std::vector<Case> cases = {
      {"gateway", Behaviour::kOk, Behaviour::kOk, Behaviour::kOk, "from-gateway", "orvex-agent", {}},
      {"gateway 401 → Anthropic", Behaviour::kUnauthorized, Behaviour::kOk, Behaviour::kOk, "from-anthropic",
       "claude-test", {"[chat.complete] gateway 鉴权失败 401（需配置 ORVEX_GATEWAY_KEY）"}},
      {"gateway hangs → Anthropic 500 → DeepSeek", Behaviour::kTimeout, Behaviour::kServerError, Behaviour::kOk,
       "from-deepseek", "deepseek-test",
       {"[chat.complete] gateway 连接/超时异常: TimeoutError", "[chat.complete] Anthropic 失败: 补全失败：InternalServerError，降级到 DeepSeek"}},
      {"unreadable gateway 200 is silent; all fail", Behaviour::kMalformed, Behaviour::kMalformed, Behaviour::kTimeout,
       std::nullopt, "", {"[ds-complete] DeepSeek 补全失败: TimeoutError"}},
  };
  enable_anthropic();
  enable_deepseek();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_b_ = c.gateway;
    anthropic_b_ = c.anthropic;
    deepseek_b_ = c.deepseek;
    orvex::testing::CapturedStdout out;
    std::optional<Completion> got;
    std::string error;
    try {
      got = run_sync(chat_.complete_within("SYS", "USER", std::nullopt));
    } catch (const ChatUnavailable& e) {
      error = e.what();
    }
    const std::string log = out.take();
    if (c.text) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->text, *c.text);
      EXPECT_EQ(got->model, c.model);
    } else {
      EXPECT_FALSE(got);
      EXPECT_EQ(error, "gateway / Anthropic / DeepSeek 补全均不可用");
    }
    for (const std::string& line : c.log_has) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // No snapshot in a one-shot.
  EXPECT_EQ(snapshots_, 0);
}

TEST_F(ChatServiceTest, GatewayRequestCarriesModelPromptSnapshotAndOnlyAConfiguredKey) {
  gateway_text_ = "  ok  ";
  EXPECT_EQ(run_sync(chat_.respond({{"user", "q1"}, {"assistant", "a1"}, {"system", "dropped"}, {"user", "q2"}}, "devil")),
            "ok");
  config::settings().ORVEX_GATEWAY_KEY.set("gw-secret-123");
  EXPECT_EQ(run_sync(chat_.respond(ask("q"), "default")), "ok");

  const std::vector<FakeRequest> reqs = gateway_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("authorization"), std::nullopt);
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  const Json b = body_of(reqs[0]);
  EXPECT_EQ(b["model"], "orvex-agent");
  EXPECT_EQ(b["max_tokens"], 4096);
  ASSERT_EQ(b["messages"].size(), 4u);
  EXPECT_EQ(b["messages"][0]["role"], "system");
  EXPECT_EQ(b["messages"][0]["content"], devil_prompt() + "\n\n" + kSnapshot);
  EXPECT_EQ(b["messages"][1], (Json{{"role", "user"}, {"content", "q1"}}));
  EXPECT_EQ(b["messages"][2], (Json{{"role", "assistant"}, {"content", "a1"}}));
  EXPECT_EQ(b["messages"][3], (Json{{"role", "user"}, {"content", "q2"}}));
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer gw-secret-123");
  EXPECT_EQ(body_of(reqs[1])["messages"][0]["content"], research_prompt() + "\n\n" + kSnapshot);
}

TEST_F(ChatServiceTest, AnthropicAndDeepSeekRequestShapes) {
  gateway_b_ = Behaviour::kServerError;
  anthropic_b_ = Behaviour::kServerError;
  enable_anthropic("sk-ant-shape");
  enable_deepseek("sk-ds-shape");
  EXPECT_EQ(run_sync(chat_.respond(ask("why?"), "devil")), "from-deepseek");
  EXPECT_EQ(snapshots_, 3);  // each channel tried builds its own snapshot

  const std::vector<FakeRequest> a = anthropic_.requests();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].path, "/v1/messages");
  EXPECT_EQ(a[0].header("x-api-key"), "sk-ant-shape");
  EXPECT_EQ(a[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(a[0].header("authorization"), std::nullopt);
  const Json ab = body_of(a[0]);
  EXPECT_EQ(ab["model"], "claude-test");
  EXPECT_EQ(ab["max_tokens"], 2048);
  EXPECT_EQ(ab["thinking"], (Json{{"type", "adaptive"}}));
  EXPECT_EQ(ab["system"], (Json::array({Json{{"type", "text"}, {"text", devil_prompt()}},
                                        Json{{"type", "text"}, {"text", kSnapshot}}})));
  EXPECT_EQ(ab["messages"], (Json::array({Json{{"role", "user"}, {"content", "why?"}}})));

  const std::vector<FakeRequest> d = deepseek_.requests();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].path, "/v1/chat/completions");
  EXPECT_EQ(d[0].header("authorization"), "Bearer sk-ds-shape");
  EXPECT_EQ(d[0].header("content-type"), "application/json");
  const Json db = body_of(d[0]);
  EXPECT_EQ(db["model"], "deepseek-test");
  EXPECT_EQ(db["max_tokens"], 4096);
  EXPECT_EQ(db["messages"][0]["content"], devil_prompt() + "\n\n" + kSnapshot);

  // The one-shot sends the plain system text and one user message.
  run_sync(chat_.complete("SYS", "USER"));
  const Json one = body_of(anthropic_.requests().back());
  EXPECT_EQ(one["system"], "SYS");
  EXPECT_EQ(one["messages"], (Json::array({Json{{"role", "user"}, {"content", "USER"}}})));
  EXPECT_EQ(body_of(deepseek_.requests().back())["messages"],
            (Json::array({Json{{"role", "system"}, {"content", "SYS"}}, Json{{"role", "user"}, {"content", "USER"}}})));
}

// Keys travel only in their headers: never in a prompt, a body or a log
// line, whatever the channel's outcome.
TEST_F(ChatServiceTest, KeysNeverReachPromptsBodiesOrLogs) {
  const std::string gw = "gw-KEY-aaaaaaaaaaaa", ant = "ant-KEY-bbbbbbbbbbbb", ds = "ds-KEY-cccccccccccc";
  orvex::testing::ScopedEnv env{{"ORVEX_GATEWAY_KEY", gw}, {"ANTHROPIC_API_KEY", ant}, {"DEEPSEEK_API_KEY", ds}};
  config::settings().ORVEX_GATEWAY_KEY.set(gw);
  enable_anthropic(ant);
  enable_deepseek(ds);
  for (Behaviour b : {Behaviour::kUnauthorized, Behaviour::kServerError, Behaviour::kMalformed, Behaviour::kTimeout}) {
    SCOPED_TRACE(name_of(b));
    gateway_b_ = anthropic_b_ = deepseek_b_ = b;
    orvex::testing::CapturedStdout out;
    try {
      run_sync(chat_.respond(ask("key?"), "default"));
    } catch (const ChatUnavailable& e) {
      for (const std::string& k : {gw, ant, ds}) EXPECT_EQ(std::string(e.what()).find(k), std::string::npos);
    }
    try {
      run_sync(chat_.complete("s", "u"));
    } catch (const ChatUnavailable&) {
    }
    const std::string log = out.take();
    for (const std::string& k : {gw, ant, ds}) EXPECT_EQ(log.find(k), std::string::npos) << log;
  }
  for (const FakeHttpServer* srv : {&gateway_, &anthropic_, &deepseek_}) {
    for (const FakeRequest& r : srv->requests()) {
      for (const std::string& k : {gw, ant, ds}) EXPECT_EQ(r.body.find(k), std::string::npos);
    }
  }
}

TEST_F(ChatServiceTest, CloseEndsARequestInFlight) {
  gateway_b_ = Behaviour::kTimeout;
  config::settings().ORVEX_GATEWAY_TIMEOUT_S.set(30.0);
  boost::asio::io_context ctx;
  auto fut = boost::asio::co_spawn(ctx, chat_.complete_via_gateway("s", "u"), boost::asio::use_future);
  std::thread closer([this] {
    orvex::testing::eventually([this] { return gateway_.request_count() == 1; });
    chat_.close();
  });
  orvex::testing::CapturedStdout out;
  ctx.run();
  closer.join();
  EXPECT_EQ(fut.get(), std::nullopt);
  EXPECT_NE(out.take().find("aborted"), std::string::npos);
  // Closed is not dead: the next call goes out again.
  gateway_b_ = Behaviour::kOk;
  EXPECT_EQ(run_sync(chat_.complete_via_gateway("s", "u")), "from-gateway");
}

TEST(ChatHelpers, ConversationFilterAndExcerpt) {
  const std::vector<ChatMessage> kept =
      filter_conversation({{"user", "a"}, {"system", "x"}, {"assistant", " "}, {"tool", "t"}, {"assistant", " b "}});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].content, " b ");  // kept untrimmed
  EXPECT_EQ(utf8_prefix("多空比abc", 3), "多空比");
  EXPECT_EQ(utf8_prefix("ab", 200), "ab");
}

TEST(ChatHelpers, ClearTextBaseToAnotherHostWarnsOnce) {
  config::Settings saved = config::settings();
  struct Case {
    std::string gateway, anthropic, deepseek;
    std::vector<std::string> warned;  // variable names
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8642", "https://api.anthropic.com", "https://api.deepseek.com", {}},
      {"http://localhost:8642/", "http://[::1]:9000", "https://api.deepseek.com", {}},
      {"http://10.0.0.5:8642", "https://api.anthropic.com", "http://user@models.example.com:80/x",
       {"ORVEX_GATEWAY_URL", "DEEPSEEK_BASE_URL"}},
  };
  for (const Case& c : cases) {
    config::settings().ORVEX_GATEWAY_URL.set(c.gateway);
    config::settings().ANTHROPIC_BASE_URL.set(c.anthropic);
    config::settings().DEEPSEEK_BASE_URL.set(c.deepseek);
    orvex::testing::CapturedStdout out;
    const std::vector<std::string> lines = warn_cleartext_bases();
    out.take();
    ASSERT_EQ(lines.size(), c.warned.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(c.warned[i]), std::string::npos) << lines[i];
      EXPECT_EQ(lines[i].find("user@"), std::string::npos);
    }
  }
  config::settings() = saved;
}

}  // namespace
}  // namespace orvex::ai::testing
