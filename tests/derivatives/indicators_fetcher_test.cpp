// The indicators fetcher against the stand-in gateway: one pass's calls and
// gaps, what it keeps of each answer, and what a failed call leaves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "derivatives/indicators_fetcher.hpp"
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

constexpr double kT0 = 1'700'000'000.0;
const std::string kRsi = "/api/futures/rsi/list";
const std::string kFearGreed = "/api/index/fear-greed-history";
const std::string kLongShort = "/api/futures/global-long-short-account-ratio/history";

// Builds one IndicatorsCache on the fake gateway. The 6 s gaps inside a pass elapse at once, but
// the POLL_INTERVAL_S wait after a pass is held, so the task idles once a pass ends.
class IndicatorsTest : public ::testing::Test {
 protected:
  IndicatorsTest() {
    IndicatorsOptions options;
    options.base_url = gateway_.url();
    options.timing = clock_.timing();
    // Set before init, so the threshold is in place before any task can sleep.
    clock_.hold_sleeps_from(IndicatorsCache::POLL_INTERVAL_S);
    cache_ = IndicatorsCache::init(gateway_.api_key(), runner_.loop(), runner_.blocking(), options);
  }
  ~IndicatorsTest() override {
    if (cache_->running()) cache_->stop();
    runner_.drain();
  }

  // Started, with the first pass done; the task then idles.
  void pass() {
    cache_->start();
    // fetched_at is 0 until a pass finishes, so a non-zero value marks the end of the first pass.
    runner_.run_until([&] { return cache_->fetched_at() > 0; });
  }

  TestClock clock_{kT0};
  FakeGateway gateway_;
  LoopRunner runner_;
  std::shared_ptr<IndicatorsCache> cache_;
};

// Array of the integers from from to to inclusive; numbers(1, 3) is [1, 2, 3].
Json numbers(int from, int to) {
  Json out = Json::array();
  for (int i = from; i <= to; ++i) out.push_back(i);
  return out;
}

// A pass calls the RSI list, then the fear-and-greed history with limit 60, then the long/short
// history for BTC, ETH and SOL, sleeping 6 s after each call and then POLL_INTERVAL_S. fetched_at
// is stamped after the five gaps: kT0 + 5 × 6 = kT0 + 30.
TEST_F(IndicatorsTest, OnePassMakesFiveCallsSixSecondsApart) {
  CapturedStdout out;
  pass();
  cache_->stop();
  const std::vector<FakeRequest> reqs = gateway_.requests();
  std::vector<std::string> targets;
  for (const FakeRequest& r : reqs) {
    targets.push_back(r.target);
    EXPECT_EQ(r.header("x-api-key"), gateway_.api_key());
  }
  EXPECT_EQ(targets, (std::vector<std::string>{
                         kRsi,
                         kFearGreed + "?limit=60",
                         kLongShort + "?exchange=Binance&symbol=BTCUSDT&interval=4h&limit=30",
                         kLongShort + "?exchange=Binance&symbol=ETHUSDT&interval=4h&limit=30",
                         kLongShort + "?exchange=Binance&symbol=SOLUSDT&interval=4h&limit=30",
                     }));
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{6.0, 6.0, 6.0, 6.0, 6.0, IndicatorsCache::POLL_INTERVAL_S}));
  const Json snap = cache_->snapshot();
  EXPECT_EQ(snap["rsi"].size(), replay::sample_gateway_coins().size());
  EXPECT_EQ(snap["fear_greed"]["values"].size(), 60u);
  EXPECT_EQ(snap["long_short"].size(), 3u);
  EXPECT_EQ(snap["long_short"]["ETH"].size(), 30u);
  EXPECT_DOUBLE_EQ(snap["fetched_at"].get<double>(), kT0 + 30.0);
  EXPECT_EQ(out.take(),
            "[cg_indicators] 启动市场指标拉取\n"
            "[cg_indicators] 已刷新 (RSI 6 币 / F&G 60 点 / LS 3 币)\n"
            "[cg_indicators] 已停止\n");
}

// From 90 points, each list keeps the last 60, so values runs from 31 to 90, and current is the
// last value, 90.
TEST_F(IndicatorsTest, FearAndGreedKeepsTheLastSixtyPoints) {
  gateway_.push(kFearGreed, FakeGateway::data(Json{
                                {"data_list", numbers(1, 90)}, {"price_list", numbers(101, 190)}, {"time_list", numbers(201, 290)}}));
  pass();
  EXPECT_EQ(cache_->snapshot()["fear_greed"],
            (Json{{"values", numbers(31, 90)}, {"prices", numbers(131, 190)}, {"times", numbers(231, 290)}, {"current", 90}}));
}

// The cases share one cache and run in order, so each starts from what the previous case left; the
// expected symbol lists and summaries depend on that order. The RSI list and the 60 fear-and-greed
// values must survive every case.
TEST_F(IndicatorsTest, EachPartKeepsWhatItHadWhenItsCallFails) {
  pass();
  const Json before = cache_->snapshot();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, orvex::testing::FakeResponse>> answers;
    std::vector<std::string> long_short;  // the symbols held afterwards
    std::string summary;
  };
  const std::vector<Case> cases{
      {"ETH fails", {{kLongShort, FakeGateway::data(numbers(1, 3))}, {kLongShort, FakeGateway::error(500, "x")}},
       {"BTC", "SOL"}, "RSI 6 币 / F&G 60 点 / LS 2 币"},
      {"all five fail",
       {{kRsi, FakeGateway::error(500, "x")},
        {kFearGreed, FakeGateway::error(500, "x")},
        {kLongShort, FakeGateway::error(500, "x")},
        {kLongShort, FakeGateway::error(500, "x")},
        {kLongShort, FakeGateway::error(500, "x")}},
       {"BTC", "SOL"}, "RSI 6 币 / F&G 60 点 / LS 2 币"},
      {"odd shapes", {{kRsi, FakeGateway::data(nullptr)}, {kFearGreed, FakeGateway::data(Json{{"data_list", Json::array()}})}},
       {"BTC", "ETH", "SOL"}, "RSI 6 币 / F&G 60 点 / LS 3 币"},
  };
  // The long/short answers are taken in call order: BTC, ETH, SOL.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, answer] : c.answers) gateway_.push(path, answer);
    // Moving the clock 100 s gives each pass its own stamp, at + 30 after the five 6 s gaps.
    const double at = clock_.now() + 100;
    clock_.set(at);
    CapturedStdout out;
    runner_.run(cache_->run_pass());
    const std::string lines = out.take();
    const Json snap = cache_->snapshot();
    std::vector<std::string> held;
    for (const auto& [k, v] : snap["long_short"].items()) held.push_back(k);
    EXPECT_EQ(held, c.long_short);
    EXPECT_EQ(snap["rsi"], before["rsi"]);
    EXPECT_EQ(snap["fear_greed"]["values"].size(), 60u);
    EXPECT_DOUBLE_EQ(snap["fetched_at"].get<double>(), at + 30.0);  // stamped also when every call failed
    EXPECT_NE(lines.find("[cg_indicators] 已刷新 (" + c.summary + ")\n"), std::string::npos) << lines;
  }
}

// A failed call logs GET with its target cut to 50 characters, so the long/short line shows only
// the start of the BTC target.
TEST_F(IndicatorsTest, AFailedCallNamesTheStartOfItsPath) {
  pass();
  gateway_.push(kRsi, FakeGateway::error(503, "busy"));
  gateway_.push(kLongShort, FakeGateway::error(503, "busy"));
  CapturedStdout out;
  runner_.run(cache_->run_pass());
  const std::string lines = out.take();
  EXPECT_EQ(lines.rfind("[cg_indicators] GET /api/futures/rsi/list 失败: HTTP 503", 0), 0u) << lines;
  const std::string cut = (kLongShort + "?exchange=Binance&symbol=BTCUSDT").substr(0, 50);
  EXPECT_NE(lines.find("[cg_indicators] GET " + cut + " 失败: HTTP 503"), std::string::npos) << lines;
}

// This cache uses init's default options. Without a key, start only logs a line, the snapshot
// keeps its empty shape with fetched_at 0, and get returns null without sending a request.
TEST_F(IndicatorsTest, WithoutAKeyItNeverStarts) {
  ScopedEnv env{{"COINGLASS_API_KEY", std::nullopt}};
  auto idle = IndicatorsCache::init("", runner_.loop(), runner_.blocking());
  CapturedStdout out;
  idle->start();
  runner_.drain();
  EXPECT_EQ(out.take(), "[cg_indicators] API key 为空，跳过启动\n");
  EXPECT_FALSE(idle->running());
  EXPECT_EQ(idle->snapshot(), (Json{{"rsi", Json::array()}, {"fear_greed", Json::object()},
                                    {"long_short", Json::object()}, {"fetched_at", 0.0}}));
  EXPECT_TRUE(runner_.run(idle->get("/api/futures/rsi/list")).is_null());  // no client
  EXPECT_EQ(gateway_.requests().size(), 0u);
}

}  // namespace
}  // namespace orvex::derivatives
