// The rate-limited gateway client against the stand-in gateway: the
// sliding window, the 429 back-off, no retry on other refusals, retries on
// transport failures, and nothing sent without a key. The window and the
// waits run on a test clock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "derivatives/cg_client.hpp"
#include "fake_gateway.hpp"
#include "loop_runner.hpp"
#include "test_support.hpp"

namespace orvex::derivatives {
namespace {

using orvex::testing::CapturedStdout;
using orvex::testing::FakeGateway;
using orvex::testing::FakeRequest;
using orvex::testing::ScopedEnv;
using testing::LoopRunner;
using testing::TestClock;
namespace asio = boost::asio;

// Start time of the test clock; the expected grant times below are offsets from it.
constexpr double kT0 = 5000.0;
// Path used by most tests; the fake gateway counts requests and takes queued answers per path.
const std::string kPath = "/api/futures/funding-rate/arbitrage";

class CgClientTest : public ::testing::Test {
 protected:
  // Sets COINGLASS_API_KEY to the fake gateway's key before any client exists; members are built
  // in declaration order, so gateway_ already exists when env_ is initialised.
  CgClientTest() : env_{{"COINGLASS_API_KEY", gateway_.api_key()}} {}

  // Every client shares bucket_ and the test clock's sleep, so rate-limit waits and back-off waits
  // are recorded in clock_.sleeps() rather than taking real time. An empty base means the fake
  // gateway; one test passes another base to reach a port where nothing listens.
  std::shared_ptr<CgClient> make(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
                                 std::string base = "") {
    CgClientOptions options;
    options.base_url = base.empty() ? gateway_.url() : base;
    options.timeout = timeout;
    options.sleep = clock_.sleep();
    options.bucket = &bucket_;
    return std::make_shared<CgClient>(runner_.blocking(), options);
  }

  // Runs one cg_get with no query to completion on the runner; the tests treat a null result as a
  // failed call.
  Json get(CgClient& client, const std::string& path = kPath) { return runner_.run(client.cg_get(path, {})); }

  TestClock clock_{kT0};
  // The tests require that this bucket grants ten requests at once and the eleventh 60 s after the
  // first.
  TokenBucket bucket_{kRateLimit, kRateWindowS, clock_.clock(), clock_.sleep()};
  FakeGateway gateway_;
  ScopedEnv env_;
  LoopRunner runner_;
};

// The hook records the clock time at which each request reaches the gateway. Ten requests start at
// kT0, and the eleventh waits until the first grant leaves the window, so the limiter's single 60
// s sleep is the only one.
TEST_F(CgClientTest, ElevenQuickCallsTenAtOnceTheEleventhSixtySecondsAfterTheFirst) {
  auto client = make();
  std::vector<double> started;
  std::mutex mu;
  gateway_.on_request([&](const FakeRequest&) {
    std::lock_guard lock(mu);
    started.push_back(clock_.now());
  });
  // One after the other, as fast as they go: the clock moves only while
  // the limiter makes the eleventh wait.
  for (int i = 0; i < 11; ++i) {
    EXPECT_TRUE(runner_.run(client->cg_get(kPath, {{"usd", "10000"}})).is_object()) << i;
  }
  // Sorted first, so the order in which the hook calls ran does not matter.
  std::sort(started.begin(), started.end());
  ASSERT_EQ(started.size(), 11u);
  for (int i = 0; i < 10; ++i) EXPECT_DOUBLE_EQ(started[i], kT0) << i;
  EXPECT_DOUBLE_EQ(started[10], kT0 + 60.0);
  EXPECT_EQ(clock_.sleeps(), std::vector<double>{60.0});
  // Clears the hook so it stops referring to this test's locals once they are gone.
  gateway_.on_request({});
}

TEST(TokenBucketTest, TheWindowSlidesGrantByGrant) {
  // Grants at 0, 10, 20 with a limit of 3: the fourth waits for the first
  // to leave the window (60 s), the fifth for the second (70 s).
  TestClock clock(0.0);
  TokenBucket bucket(3, 60.0, clock.clock(), clock.sleep());
  LoopRunner runner;
  std::vector<double> granted;
  for (double at : {0.0, 10.0, 20.0, 20.0, 20.0}) {
    // The clock only moves forward: when acquire has already slept past at, the grant time stays
    // where the sleep left it.
    if (clock.now() < at) clock.set(at);
    runner.run(bucket.acquire());
    granted.push_back(clock.now());
  }
  EXPECT_EQ(granted, (std::vector<double>{0.0, 10.0, 20.0, 60.0, 70.0}));
  // Sleeps are waits measured from the current time, not absolute times: 60 − 20 = 40, then 70 −
  // 60 = 10.
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{40.0, 10.0}));
}

// Each case queues 429 answers ahead of the gateway's regular answer. A numeric Retry-After is
// used as the wait. Without the header the waits double from 3 s, so three 429s give waits of 3, 6
// and 12 s and then null, with no fourth request. A Retry-After that is not a number is logged as
// a request error and waited out for 2 s.
TEST_F(CgClientTest, TooManyRequestsBacksOff) {
  struct Case {
    const char* name;
    std::vector<orvex::testing::FakeResponse> answers;  // then the regular answer
    std::vector<double> sleeps;
    bool result;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases{
      {"Retry-After 7", {FakeGateway::too_many("7")}, {7.0}, true,
       {"[cg_client] 429 限流 " + kPath + "，等待 7.0s 重试 (1/3)"}},
      {"Retry-After with decimals", {FakeGateway::too_many("2.25")}, {2.25}, true,
       {"[cg_client] 429 限流 " + kPath + "，等待 2.2s 重试 (1/3)"}},
      {"no header, three times",
       {FakeGateway::too_many(), FakeGateway::too_many(), FakeGateway::too_many()},
       {3.0, 6.0, 12.0},
       false,
       {"[cg_client] 429 限流 " + kPath + "，等待 3.0s 重试 (1/3)",
        "[cg_client] 429 限流 " + kPath + "，等待 6.0s 重试 (2/3)",
        "[cg_client] 429 限流 " + kPath + "，等待 12.0s 重试 (3/3)"}},
      {"Retry-After not a number", {FakeGateway::too_many("soon")}, {2.0}, true,
       {"[cg_client] 请求异常 " + kPath + ": Retry-After 不是数字: 'soon'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = make();
    clock_.clear_sleeps();
    // Counted before and after, because the gateway keeps counting across cases.
    const std::size_t before = gateway_.count(kPath);
    for (const auto& a : c.answers) gateway_.push(kPath, a);
    CapturedStdout out;
    const Json got = get(*client);
    std::string expected;
    for (const std::string& l : c.lines) expected += l + "\n";
    EXPECT_EQ(out.take(), expected);
    EXPECT_EQ(got.is_object(), c.result);
    if (c.result) {
      EXPECT_EQ(got["code"], "0");
    }
    EXPECT_EQ(clock_.sleeps(), c.sleeps);
    // A successful case makes one more request than the number of queued 429s; a failed case makes
    // exactly that many.
    EXPECT_EQ(gateway_.count(kPath) - before, c.result ? c.answers.size() + 1 : c.answers.size());
    gateway_.clear(kPath);
    // Without this jump, the grants made in earlier cases would add limiter sleeps to the next
    // case's list.
    clock_.set(clock_.now() + 60);  // a fresh window for the next case
  }
}

// A non-429 HTTP error gives null after one request and no sleep; the log line shows the status
// and the start of the body.
TEST_F(CgClientTest, ARefusalReturnsNullAtOnceWithTheBodysStart) {
  auto client = make();
  // 130 characters, most of them three bytes long: the line keeps the first 120 characters.
  std::string body = "未找到";
  while (body.size() < 130 * 3) body += "路";
  // 120 characters: the three-character prefix plus 117 repeats. The cut counts characters, not
  // bytes, so no multibyte sequence is split.
  std::string expected_start = "未找到";
  for (int i = 0; i < 117; ++i) expected_start += "路";
  struct Case {
    int status;
    std::string body;
    std::string shown;
  };
  for (const Case& c : {Case{404, body, expected_start}, Case{500, "boom", "boom"}, Case{401, "", ""}}) {
    SCOPED_TRACE(c.status);
    gateway_.push(kPath, FakeGateway::error(c.status, c.body));
    const std::size_t before = gateway_.count(kPath);
    CapturedStdout out;
    EXPECT_TRUE(get(*client).is_null());
    EXPECT_EQ(out.take(), "[cg_client] HTTP " + std::to_string(c.status) + " " + kPath + ": " + c.shown + "\n");
    EXPECT_EQ(gateway_.count(kPath) - before, 1u);
    EXPECT_TRUE(clock_.sleeps().empty());
  }
}

// A body that is not JSON and an answer slower than the timeout both count as transport failures.
// They are retried after 2 s and then 4 s, and a third failure returns null.
TEST_F(CgClientTest, TransportFailuresAreRetriedAfterTwoAndFourSeconds) {
  // The stand-in answers one connection at a time: the slow answer ends
  // well before the third attempt would time out.
  auto client = make(std::chrono::milliseconds(1000));
  // 1300 ms is longer than the 1000 ms client timeout, so the second attempt fails and the third
  // one gets the gateway's regular answer.
  const auto slow = FakeGateway::slow(FakeGateway::data(Json::array()), std::chrono::milliseconds(1300));
  const auto not_json = FakeGateway::error(200, "<html>");
  {
    SCOPED_TRACE("two failures, then the body");
    gateway_.push(kPath, not_json);
    gateway_.push(kPath, slow);
    CapturedStdout out;
    const Json got = get(*client);
    const std::string lines = out.take();
    EXPECT_TRUE(got.is_object());
    EXPECT_EQ(clock_.sleeps(), (std::vector<double>{2.0, 4.0}));
    EXPECT_EQ(lines.find("[cg_client] 请求异常 " + kPath + ": 响应不是有效的 JSON\n"), 0u) << lines;
    // Only the first line's reason is fixed; the second line, from the timeout, is checked just
    // for its prefix.
    const std::size_t second = lines.find('\n') + 1;
    EXPECT_EQ(lines.find("[cg_client] 请求异常 " + kPath + ": ", second), second) << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
  }
  {
    SCOPED_TRACE("three failures: null, no wait after the last");
    clock_.clear_sleeps();
    for (int i = 0; i < 3; ++i) gateway_.push(kPath, not_json);
    EXPECT_TRUE(get(*client).is_null());
    EXPECT_EQ(clock_.sleeps(), (std::vector<double>{2.0, 4.0}));
  }
  {
    SCOPED_TRACE("nothing listens");
    clock_.clear_sleeps();
    // Loopback port 1 gives a failed connection, which is retried like any other transport
    // failure.
    auto nowhere = make(std::chrono::milliseconds(300), "http://127.0.0.1:1");
    CapturedStdout out;
    EXPECT_TRUE(get(*nowhere).is_null());
    EXPECT_EQ(clock_.sleeps(), (std::vector<double>{2.0, 4.0}));
  }
}

// With COINGLASS_API_KEY unset, the call logs one line, sends nothing, opens no connection and
// takes no token.
TEST_F(CgClientTest, WithoutAKeyNothingIsSentAndNoTokenIsUsed) {
  ScopedEnv no_key{{"COINGLASS_API_KEY", std::nullopt}};
  TokenBucket one(1, 60.0, clock_.clock(), clock_.sleep());
  CgClientOptions options;
  options.base_url = gateway_.url();
  options.sleep = clock_.sleep();
  options.bucket = &one;
  CgClient client(runner_.blocking(), options);
  CapturedStdout out;
  EXPECT_TRUE(get(client).is_null());
  EXPECT_EQ(out.take(), "[cg_client] API key 为空，跳过请求\n");
  EXPECT_EQ(gateway_.requests().size(), 0u);
  EXPECT_FALSE(client.is_open());
  // The bucket's one token is still there.
  ScopedEnv key{{"COINGLASS_API_KEY", gateway_.api_key()}};
  EXPECT_TRUE(get(client).is_object());
  EXPECT_TRUE(clock_.sleeps().empty());
}

// The key travels in the x-api-key header and the query pairs keep their order; after close, the
// next call opens a new connection.
TEST_F(CgClientTest, SendsTheKeyHeaderAndTheQueryAndReopensAfterClose) {
  auto client = make();
  const Json got = runner_.run(client->cg_get("/api/option/max-pain", {{"symbol", "BTC"}, {"exchange", "Deribit"}}));
  ASSERT_TRUE(got.is_object());
  EXPECT_FALSE(got["data"].empty());
  const FakeRequest req = gateway_.requests().back();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.header("x-api-key"), gateway_.api_key());
  EXPECT_EQ(req.query, (std::vector<std::pair<std::string, std::string>>{{"symbol", "BTC"}, {"exchange", "Deribit"}}));
  EXPECT_TRUE(client->is_open());
  client->close();
  EXPECT_FALSE(client->is_open());
  EXPECT_TRUE(get(*client).is_object());
  EXPECT_TRUE(client->is_open());
}

// A key the gateway rejects comes back as HTTP 401 and is handled like any other refusal.
TEST_F(CgClientTest, AKeyTheGatewayRefusesIsARefusal) {
  ScopedEnv wrong{{"COINGLASS_API_KEY", "wrong-key"}};
  auto client = make();
  CapturedStdout out;
  EXPECT_TRUE(get(*client).is_null());
  const std::string lines = out.take();
  EXPECT_EQ(lines.rfind("[cg_client] HTTP 401 " + kPath + ": ", 0), 0u) << lines;
  EXPECT_EQ(lines.find("wrong-key"), std::string::npos) << "the key must never be printed";
}

}  // namespace
}  // namespace orvex::derivatives
