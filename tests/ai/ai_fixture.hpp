#pragma once
// Stand-in model servers on 127.0.0.1 (OpenAI-compatible gateway, Anthropic
// Messages, DeepSeek) and the settings pointed at them, restored afterwards.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "config/settings.hpp"
#include "core/json.hpp"
#include "fake_http.hpp"

namespace orvex::ai::testing {

using orvex::testing::FakeHttpServer;
using orvex::testing::FakeRequest;
using orvex::testing::FakeResponse;

// How a stand-in answers.
enum class Behaviour { kOk, kUnauthorized, kServerError, kTimeout, kMalformed, kEmpty };

inline const char* name_of(Behaviour b) {
  switch (b) {
    case Behaviour::kOk: return "ok";
    case Behaviour::kUnauthorized: return "401";
    case Behaviour::kServerError: return "500";
    case Behaviour::kTimeout: return "timeout";
    case Behaviour::kMalformed: return "malformed";
    case Behaviour::kEmpty: return "empty";
  }
  return "?";
}

// A client time-out in the tests; stand-ins that "hang" hold their answer
// well beyond it.
inline constexpr double kShortTimeoutS = 0.4;
inline constexpr std::chrono::milliseconds kHang{1'500};

inline FakeResponse openai_answer(Behaviour b, const std::string& text) {
  FakeResponse r;
  switch (b) {
    case Behaviour::kOk:
      r.body = dump_json(Json{{"choices", Json::array({Json{{"message", Json{{"role", "assistant"}, {"content", text}}}}})}});
      break;
    case Behaviour::kUnauthorized:
      r.status = 401;
      r.body = R"({"error":"invalid key"})";
      break;
    case Behaviour::kServerError:
      r.status = 500;
      r.body = "upstream exploded";
      break;
    case Behaviour::kTimeout:
      r.delay = kHang;
      r.body = dump_json(Json{{"choices", Json::array({Json{{"message", Json{{"content", "late"}}}}})}});
      break;
    case Behaviour::kMalformed:
      r.body = R"({"choices": [{"message": )";
      break;
    case Behaviour::kEmpty:
      r.body = R"({"choices":[{"message":{"role":"assistant","content":"   "}}]})";
      break;
  }
  return r;
}

inline FakeResponse anthropic_answer(Behaviour b, const std::string& text) {
  FakeResponse r;
  switch (b) {
    case Behaviour::kOk:
      r.body = dump_json(Json{{"id", "msg_1"},
                              {"type", "message"},
                              {"content", Json::array({Json{{"type", "thinking"}, {"thinking", "hmm"}},
                                                       Json{{"type", "text"}, {"text", text}}})}});
      break;
    case Behaviour::kUnauthorized:
      r.status = 401;
      r.body = R"({"type":"error","error":{"type":"authentication_error"}})";
      break;
    case Behaviour::kServerError:
      r.status = 500;
      r.body = R"({"type":"error","error":{"type":"api_error"}})";
      break;
    case Behaviour::kTimeout:
      r.delay = kHang;
      r.body = R"({"content":[{"type":"text","text":"late"}]})";
      break;
    case Behaviour::kMalformed:
      r.body = "<html>gateway error</html>";
      break;
    case Behaviour::kEmpty:
      r.body = R"({"content":[{"type":"text","text":"  "}]})";
      break;
  }
  return r;
}

// Three stand-ins and the settings that point at them; every setting is
// restored when the fixture ends.
class ModelServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = config::settings();
    config::Settings& s = config::settings();
    s.ORVEX_GATEWAY_URL.set(gateway_.url());
    s.ORVEX_GATEWAY_KEY.set("");
    s.ORVEX_GATEWAY_MODEL.set("orvex-agent");
    s.ORVEX_GATEWAY_TIMEOUT_S.set(kShortTimeoutS);
    s.ANTHROPIC_BASE_URL.set(anthropic_.url());
    s.LLM_API_KEY.set("");
    s.LLM_ENABLED.set(false);
    s.LLM_MODEL.set("claude-test");
    s.LLM_TIMEOUT_S.set(kShortTimeoutS);
    s.DEEPSEEK_BASE_URL.set(deepseek_.url());
    s.DEEPSEEK_API_KEY.set("");
    s.DEEPSEEK_ENABLED.set(false);
    s.DEEPSEEK_MODEL.set("deepseek-test");
    s.DEEPSEEK_TIMEOUT_S.set(kShortTimeoutS);
  }
  void TearDown() override { config::settings() = saved_; }

  void enable_anthropic(const std::string& key = "sk-ant-test-key-0001") {
    config::settings().LLM_API_KEY.set(key);
    config::settings().LLM_ENABLED.set(true);
  }
  void enable_deepseek(const std::string& key = "sk-ds-test-key-0002") {
    config::settings().DEEPSEEK_API_KEY.set(key);
    config::settings().DEEPSEEK_ENABLED.set(true);
  }

  Behaviour gateway_b_ = Behaviour::kOk;
  Behaviour anthropic_b_ = Behaviour::kOk;
  Behaviour deepseek_b_ = Behaviour::kOk;
  std::string gateway_text_ = "from-gateway";
  std::string anthropic_text_ = "from-anthropic";
  std::string deepseek_text_ = "from-deepseek";

  FakeHttpServer gateway_{[this](const FakeRequest&, std::size_t) { return openai_answer(gateway_b_, gateway_text_); }};
  FakeHttpServer anthropic_{
      [this](const FakeRequest&, std::size_t) { return anthropic_answer(anthropic_b_, anthropic_text_); }};
  FakeHttpServer deepseek_{
      [this](const FakeRequest&, std::size_t) { return openai_answer(deepseek_b_, deepseek_text_); }};

 private:
  config::Settings saved_;
};

// Runs a coroutine to its end on a private loop (the test thread).
template <typename T>
T run_sync(boost::asio::awaitable<T> aw) {
  boost::asio::io_context ctx;
  auto fut = boost::asio::co_spawn(ctx, std::move(aw), boost::asio::use_future);
  ctx.run();
  return fut.get();
}

inline Json body_of(const FakeRequest& r) { return Json::parse(r.body); }

}  // namespace orvex::ai::testing
