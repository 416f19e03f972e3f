// External alerts against local stand-ins for the Telegram Bot API and a chat
// webhook (real HTTP on 127.0.0.1).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alerts/alert_notifier.hpp"
#include "async/loop.hpp"
#include "core/json.hpp"
#include "fake_http.hpp"
#include "test_support.hpp"

namespace orvex::alerts {
namespace {

namespace asio = boost::asio;
using orvex::testing::FakeHttpServer;
using orvex::testing::FakeRequest;
using orvex::testing::FakeResponse;
using orvex::testing::ScopedEnv;
using namespace std::chrono_literals;

// Nothing listens there (the discard port): the connection is refused.
constexpr const char* kDeadUrl = "http://127.0.0.1:9";

FakeHttpServer::Handler answer(int status, std::chrono::milliseconds delay = 0ms) {
  return [status, delay](const FakeRequest&, std::size_t) {
    FakeResponse r;
    r.status = status;
    r.body = R"({"ok":true})";
    r.delay = delay;
    return r;
  };
}

class AlertsTest : public ::testing::Test {
 protected:
  // Runs notify() to completion on an event loop of this thread.
  bool notify(AlertNotifier& notifier, Alert alert) {
    asio::io_context ctx;
    auto result = asio::co_spawn(ctx, notifier.notify(std::move(alert)), asio::use_future);
    ctx.run();
    return result.get();
  }

  std::unique_ptr<AlertNotifier> notifier(AlertChannels channels, std::chrono::milliseconds timeout = 5000ms) {
    AlertOptions options;
    options.timeout = timeout;
    options.clock = [this] { return now_; };
    return std::make_unique<AlertNotifier>(pool_.executor(), [channels] { return channels; }, options);
  }

  static AlertChannels both(const std::string& webhook_url) { return {"123:SECRET", "42", webhook_url}; }
  static AlertChannels webhook_only(const std::string& url) { return {"", "", url}; }

  static Alert down_alert(double cooldown_s = kDefaultCooldownS) {
    Alert a;
    a.title = "签名服务 宕机";
    a.detail = "fail-closed：相关动作将被拒绝，请尽快检查。";
    a.key = "signing_down";
    a.level = "danger";
    a.cooldown_s = cooldown_s;
    return a;
  }

  async::WorkerPool pool_{2};
  double now_ = 1'800'000'000.0;  // wall-clock seconds
};

TEST(AlertTexts, LevelInUpperCaseAndDetailOnItsOwnLine) {
  struct Case {
    std::string level, title, detail, telegram, webhook;
  };
  const std::vector<Case> cases = {
      {"danger", "签名服务 宕机", "请尽快检查。", "[DANGER] 签名服务 宕机\n请尽快检查。",
       "[Orvex量化·DANGER] 签名服务 宕机\n请尽快检查。"},
      {"info", "行情 已恢复", "", "[INFO] 行情 已恢复", "[Orvex量化·INFO] 行情 已恢复"},
      {"warning", "t", "d", "[WARNING] t\nd", "[Orvex量化·WARNING] t\nd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(telegram_text(c.level, c.title, c.detail), c.telegram) << c.level;
    EXPECT_EQ(webhook_text(c.level, c.title, c.detail), c.webhook) << c.level;
  }
}

TEST_F(AlertsTest, EnabledWhenEitherChannelIsComplete) {
  struct Case {
    AlertChannels channels;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {{"", "", ""}, false},
      {{"token", "", ""}, false},  // Telegram needs the chat too
      {{"", "42", ""}, false},
      {{"token", "42", ""}, true},
      {{"", "", "http://hook"}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(notifier(c.channels)->enabled(), c.enabled)
        << c.channels.telegram_bot_token << "/" << c.channels.telegram_chat_id << "/" << c.channels.webhook_url;
}

TEST_F(AlertsTest, NoChannelConfiguredSendsNothing) {
  FakeHttpServer telegram(answer(200));
  ScopedEnv env{{kTelegramApiUrlVar, telegram.url()}};
  auto n = notifier({"", "42", ""});  // token missing: not configured
  EXPECT_FALSE(notify(*n, down_alert()));
  EXPECT_EQ(telegram.request_count(), 0u);
}

TEST_F(AlertsTest, TelegramGetsSendMessageWithChatAndText) {
  FakeHttpServer telegram(answer(200));
  ScopedEnv env{{kTelegramApiUrlVar, telegram.url("/")}};  // a trailing slash is tolerated
  auto n = notifier({"123:SECRET", "42", ""});
  EXPECT_TRUE(notify(*n, down_alert()));
  auto reqs = telegram.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/bot123:SECRET/sendMessage");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(Json::parse(reqs[0].body),
            (Json{{"chat_id", "42"}, {"text", "[DANGER] 签名服务 宕机\nfail-closed：相关动作将被拒绝，请尽快检查。"}}));
}

TEST_F(AlertsTest, TelegramBaseDefaultsToThePublicApi) {
  ScopedEnv env{{kTelegramApiUrlVar, std::nullopt}};
  EXPECT_EQ(telegram_api_base(), "https://api.telegram.org");
}

TEST_F(AlertsTest, WebhookAloneHonoursTheCooldownPerKey) {
  FakeHttpServer hook(answer(200));
  auto n = notifier(webhook_only(hook.url("/hook")));
  EXPECT_TRUE(notify(*n, down_alert()));
  now_ += 299;
  EXPECT_FALSE(notify(*n, down_alert()));  // cooling down: no request at all
  ASSERT_EQ(hook.request_count(), 1u);
  auto req = hook.requests()[0];
  EXPECT_EQ(req.path, "/hook");
  const std::string text = "[Orvex量化·DANGER] 签名服务 宕机\nfail-closed：相关动作将被拒绝，请尽快检查。";
  EXPECT_EQ(req.body, dump_json(Json{{"text", text}, {"content", text}}));
  now_ += 1;  // 300 s after the first: due again
  EXPECT_TRUE(notify(*n, down_alert()));
  EXPECT_EQ(hook.request_count(), 2u);
}

TEST_F(AlertsTest, WithoutKeyTheTitleIsTheKey) {
  FakeHttpServer hook(answer(200));
  auto n = notifier(webhook_only(hook.url()));
  Alert a;
  a.title = "A";
  Alert b;
  b.title = "B";
  EXPECT_TRUE(notify(*n, a));
  EXPECT_TRUE(notify(*n, b));   // another title never blocks
  EXPECT_FALSE(notify(*n, a));  // the same title does
  EXPECT_EQ(hook.request_count(), 2u);
}

TEST_F(AlertsTest, BothChannelsGetEachAlertOncePerCooldown) {
  FakeHttpServer telegram(answer(200));
  FakeHttpServer hook(answer(200));
  ScopedEnv env{{kTelegramApiUrlVar, telegram.url()}};
  auto n = notifier(both(hook.url()));
  EXPECT_TRUE(notify(*n, down_alert(300)));
  EXPECT_EQ(telegram.request_count(), 1u);
  EXPECT_EQ(hook.request_count(), 1u);
  now_ += 10;
  EXPECT_FALSE(notify(*n, down_alert(300)));
  EXPECT_EQ(telegram.request_count(), 1u);
  EXPECT_EQ(hook.request_count(), 1u);
}

TEST_F(AlertsTest, WithoutCooldownBothChannelsGetEveryAlert) {
  FakeHttpServer telegram(answer(200));
  FakeHttpServer hook(answer(200));
  ScopedEnv env{{kTelegramApiUrlVar, telegram.url()}};
  auto n = notifier(both(hook.url()));
  Alert trip;
  trip.title = "Kill switch 已触发";
  trip.key = "kill_switch";
  trip.level = "danger";
  trip.cooldown_s = 0;
  EXPECT_TRUE(notify(*n, trip));
  EXPECT_TRUE(notify(*n, trip));
  EXPECT_EQ(telegram.request_count(), 2u);
  EXPECT_EQ(hook.request_count(), 2u);
}

// A Telegram channel that is configured but failing must not use up the
// webhook's cooldown: the "宕机" alert still reaches the webhook, and a
// failed attempt still counts for Telegram's own cooldown.
TEST_F(AlertsTest, FailingTelegramDoesNotSilenceTheWebhook) {
  FakeHttpServer telegram(answer(500));
  FakeHttpServer hook(answer(200));
  ScopedEnv env{{kTelegramApiUrlVar, telegram.url()}};
  auto n = notifier(both(hook.url()));
  EXPECT_TRUE(notify(*n, down_alert(300)));
  EXPECT_EQ(telegram.request_count(), 1u);
  EXPECT_EQ(hook.request_count(), 1u);
  now_ += 60;
  EXPECT_FALSE(notify(*n, down_alert(300)));
  EXPECT_EQ(telegram.request_count(), 1u);
  EXPECT_EQ(hook.request_count(), 1u);
}

// One channel failing in any way: the other is still alerted, the caller
// never sees an error, and the result says whether any channel accepted.
TEST_F(AlertsTest, OneChannelFailingTheOtherStillAlerted) {
  enum class Fault { none, status_500, refused, timeout };
  struct Case {
    const char* name;
    Fault telegram;
    Fault webhook;
    bool result;
  };
  const std::vector<Case> cases = {
      {"telegram answers 500", Fault::status_500, Fault::none, true},
      {"telegram unreachable", Fault::refused, Fault::none, true},
      {"telegram times out", Fault::timeout, Fault::none, true},
      {"webhook answers 500", Fault::none, Fault::status_500, true},
      {"webhook unreachable", Fault::none, Fault::refused, true},
      {"webhook times out", Fault::none, Fault::timeout, true},
      {"both fail", Fault::status_500, Fault::refused, false},
  };
  auto handler = [](Fault f) { return f == Fault::status_500 ? answer(500) : answer(200, f == Fault::timeout ? 1000ms : 0ms); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer telegram(handler(c.telegram));
    FakeHttpServer hook(handler(c.webhook));
    ScopedEnv env{{kTelegramApiUrlVar, c.telegram == Fault::refused ? std::string(kDeadUrl) : telegram.url()}};
    auto n = notifier(both(c.webhook == Fault::refused ? std::string(kDeadUrl) + "/hook" : hook.url()), 300ms);
    EXPECT_EQ(notify(*n, down_alert(0)), c.result);
    if (c.telegram != Fault::refused) {
      EXPECT_EQ(telegram.request_count(), 1u);
    }
    if (c.webhook != Fault::refused) {
      EXPECT_EQ(hook.request_count(), 1u);
    }
  }
}

TEST_F(AlertsTest, AMalformedWebhookAddressIsAFailureNotAnError) {
  auto n = notifier(webhook_only("not a url"));
  EXPECT_FALSE(notify(*n, down_alert()));
}

}  // namespace
}  // namespace orvex::alerts
