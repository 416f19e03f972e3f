// The markets and options fetchers, through the rate-limited client,
// against the stand-in gateway: the markets schedule, what each refresh
// keeps, and the options pass coin by coin.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "derivatives/markets_fetcher.hpp"
#include "derivatives/options_fetcher.hpp"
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
// Gateway paths of the five endpoints; they are also the keys of asked_at_.
const std::string kArbitrage = "/api/futures/funding-rate/arbitrage";
const std::string kAccum = "/api/futures/funding-rate/accumulated-exchange-list";
const std::string kLiquidation = "/api/futures/liquidation/coin-list";
const std::string kInfo = "/api/option/info";
const std::string kMaxPain = "/api/option/max-pain";

class ThroughClientTest : public ::testing::Test {
 protected:
  // env_ is declared after gateway_, so the gateway exists when its key is read. The key is set in
  // the environment for the fetchers' start checks.
  ThroughClientTest() : env_{{"COINGLASS_API_KEY", gateway_.api_key()}} {
    CgClientOptions options;
    options.base_url = gateway_.url();
    options.sleep = clock_.sleep();
    options.bucket = &bucket_;
    // Rate-limit and retry sleeps go through the test clock, so they move it forward instead of
    // waiting.
    client_ = std::make_shared<CgClient>(runner_.blocking(), options);
    // When each request arrived, on the test clock.
    gateway_.on_request([this](const FakeRequest& r) {
      std::lock_guard lock(mu_);
      // Stored as offsets from kT0, so schedules read as 0, 180, 360.
      asked_at_[r.path].push_back(clock_.now() - kT0);
    });
  }
  ~ThroughClientTest() override {
    if (markets_ && markets_->running()) markets_->stop();
    if (options_ && options_->running()) options_->stop();
    // Runs whatever the stops queued before the members go away.
    runner_.drain();
  }

  std::vector<double> asked_at(const std::string& path) {
    std::lock_guard lock(mu_);
    // Returns a copy, since the gateway thread may append while the test reads.
    return asked_at_[path];
  }

  TestClock clock_{kT0};
  // 1000 per window, with the test clock's time and sleep, so the bucket never makes a test wait
  // in real time.
  TokenBucket bucket_{1000, kRateWindowS, clock_.clock(), clock_.sleep()};
  // Before the gateway: its thread reads them until it stops.
  std::mutex mu_;
  std::map<std::string, std::vector<double>> asked_at_;
  FakeGateway gateway_;
  ScopedEnv env_;
  // Declared after the gateway, so it is destroyed first and joins its workers while the gateway
  // still answers.
  LoopRunner runner_;
  std::shared_ptr<CgClient> client_;
  std::shared_ptr<MarketsCache> markets_;
  std::shared_ptr<OptionsCache> options_;
};

TEST_F(ThroughClientTest, MarketsRefreshEachListOnItsOwnScheduleAndAFailureWaitsAFullInterval) {
  markets_ = MarketsCache::init(client_, runner_.loop(), clock_.timing());
  // The arbitrage refresh at 180 s fails: the next try is at 360 s, not 210 s.
  gateway_.push(kArbitrage, FakeGateway::data(Json::array({Json{{"symbol", "BTC"}}})));
  // The second arbitrage answer, the one at 180 s, is the 500.
  gateway_.push(kArbitrage, FakeGateway::error(500, "boom"));
  CapturedStdout out;
  markets_->start();
  // Waits until arbitrage and liquidation have been stamped at 360 s or later, and the accumulated
  // list at 300 s or later.
  runner_.run_until([&] {
    const MarketsCache::View v = markets_->view();
    return v.arbitrage_fetched_at >= kT0 + 360 && v.liquidation_fetched_at >= kT0 + 360 &&
           v.accum_fetched_at >= kT0 + 300;
  });
  markets_->stop();
  runner_.drain();
  // Taken before the checks, so that their failures are printed.
  const std::string lines = out.take();
  // The fake clock may carry the loop a pass beyond the stop condition (an
  // answer still out at the stop is dropped), so each list is checked as
  // the start of its own schedule.
  const auto schedule = [](double every, std::size_t n) {
    // E.g. every = 180, n = 3 gives 0, 180, 360.
    std::vector<double> times;
    for (std::size_t i = 0; i < n; ++i) times.push_back(every * static_cast<double>(i));
    return times;
  };
  const std::vector<double> arbitrage = asked_at(kArbitrage);
  const std::vector<double> liquidation = asked_at(kLiquidation);
  const std::vector<double> accum = asked_at(kAccum);
  ASSERT_GE(arbitrage.size(), 3u);
  ASSERT_GE(liquidation.size(), 3u);
  ASSERT_GE(accum.size(), 2u);
  EXPECT_EQ(arbitrage, schedule(180, arbitrage.size()));  // 0, 180, 360: never 210 after the failure
  EXPECT_EQ(liquidation, schedule(180, liquidation.size()));
  EXPECT_EQ(accum, schedule(300, accum.size()));
  // Each sleep the task took was the wake step, so the task only advances time in WAKE_S steps and
  // checks which lists are due.
  for (double s : clock_.sleeps()) EXPECT_DOUBLE_EQ(s, MarketsCache::WAKE_S);
  const MarketsCache::View v = markets_->view();
  // True when a stamp equals the offset of some request, i.e. a list is stamped with the clock at
  // its request.
  const auto asked = [](const std::vector<double>& times, double fetched_at) {
    return std::find(times.begin(), times.end(), fetched_at - kT0) != times.end();
  };
  EXPECT_TRUE(asked(arbitrage, v.arbitrage_fetched_at)) << v.arbitrage_fetched_at;
  EXPECT_TRUE(asked(liquidation, v.liquidation_fetched_at)) << v.liquidation_fetched_at;
  EXPECT_TRUE(asked(accum, v.accum_fetched_at)) << v.accum_fetched_at;
  EXPECT_EQ(v.arbitrage->size(), replay::sample_gateway_coins().size());
  // rfind from position 0 matching at 0 means the output starts with these four lines.
  EXPECT_EQ(lines.rfind("[cg_markets] 启动扩展市场数据拉取\n"
                        "[cg_markets] 费率套利已刷新 (1 对)\n"
                        "[cg_markets] 爆仓排行已刷新 (6 条)\n"
                        "[cg_markets] 累计费率已刷新 (6 条)\n",
                        0),
            0u)
      << lines;
  EXPECT_NE(lines.find("[cg_client] HTTP 500 " + kArbitrage + ": boom\n"), std::string::npos) << lines;
  // The queries of the three lists.
  for (const FakeRequest& r : gateway_.requests()) {
    const std::map<std::string, std::pair<std::string, std::string>> wanted{
        {kArbitrage, {"usd", "10000"}}, {kAccum, {"range", "7d"}}, {kLiquidation, {"exchange", "Binance"}}};
    // at() throws for a path outside the three lists, so any other request also fails the test.
    const auto& [name, value] = wanted.at(r.path);
    EXPECT_EQ(r.param(name), value) << r.target;
  }
}

TEST_F(ThroughClientTest, AMarketsRefreshKeepsItsListUnlessTheAnswerCarriesOne) {
  markets_ = MarketsCache::init(client_, runner_.loop(), clock_.timing());
  // A first refresh from the gateway's default answer gives the six rows checked next.
  runner_.run(markets_->refresh_liquidation());
  const MarketsCache::View before = markets_->view();
  ASSERT_EQ(before.liquidation->size(), 6u);
  struct Case {
    const char* name;
    orvex::testing::FakeResponse answer;
    std::string lines;
  };
  // Three malformed answers are dropped without a line; the 404 is logged only by the client, with
  // path and body.
  const std::vector<Case> cases{
      {"data an object", FakeGateway::data(Json{{"BTC", 1}}), ""},
      {"data null", FakeGateway::data(nullptr), ""},
      {"body a list", FakeGateway::json(Json::array({1, 2})), ""},
      {"refused", FakeGateway::error(404, "nope"), "[cg_client] HTTP 404 " + kLiquidation + ": nope\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.push(kLiquidation, c.answer);
    // The clock moves 200 s each case, so a changed stamp would show.
    clock_.set(clock_.now() + 200);
    CapturedStdout out;
    runner_.run(markets_->refresh_liquidation());
    EXPECT_EQ(out.take(), c.lines);
    const MarketsCache::View v = markets_->view();
    // The view still holds the same list as before, and the stamp stays at kT0.
    EXPECT_EQ(v.liquidation, before.liquidation);
    EXPECT_DOUBLE_EQ(v.liquidation_fetched_at, kT0);
  }
  // An empty list is a list: it replaces.
  gateway_.push(kLiquidation, FakeGateway::data(Json::array()));
  CapturedStdout out;
  runner_.run(markets_->refresh_liquidation());
  EXPECT_EQ(out.take(), "[cg_markets] 爆仓排行已刷新 (0 条)\n");
  EXPECT_TRUE(markets_->view().liquidation->empty());
}

TEST_F(ThroughClientTest, OptionsPassAsksBothCoinsAndKeepsWhatEachPartBrought) {
  options_ = OptionsCache::init(client_, runner_.loop(), clock_.timing());
  // BTC's max-pain call fails while its overview succeeds.
  gateway_.push(kMaxPain, FakeGateway::error(500, "x"));
  CapturedStdout out;
  runner_.run(options_->run_pass());
  EXPECT_EQ(out.take(), "[cg_client] HTTP 500 " + kMaxPain + ": x\n[cg_options] 已刷新期权数据 (2 币种)\n");
  std::vector<std::string> asked;
  for (const FakeRequest& r : gateway_.requests()) asked.push_back(r.target);
  // Coin by coin: each coin's info, then its max-pain for Deribit.
  EXPECT_EQ(asked, (std::vector<std::string>{kInfo + "?symbol=BTC", kMaxPain + "?symbol=BTC&exchange=Deribit",
                                             kInfo + "?symbol=ETH", kMaxPain + "?symbol=ETH&exchange=Deribit"}));
  OptionsCache::View v = options_->view();
  ASSERT_EQ(v.data->size(), 2u);
  EXPECT_TRUE(v.data->at("BTC").contains("info"));
  // The failed part is left out of BTC's entry rather than stored empty.
  EXPECT_FALSE(v.data->at("BTC").contains("max_pain"));
  EXPECT_FALSE(v.data->at("ETH").at("max_pain").empty());
  EXPECT_DOUBLE_EQ(v.fetched_at, kT0);

  // A pass where everything fails leaves the entries (and stamps the time,
  // since data is held).
  for (int i = 0; i < 2; ++i) {
    // Two rounds queue errors for both coins' info and max-pain, so every request of the next pass
    // fails.
    gateway_.push(kInfo, FakeGateway::error(500, "x"));
    gateway_.push(kMaxPain, FakeGateway::error(500, "x"));
  }
  clock_.set(kT0 + 300);
  const std::shared_ptr<const Json> held = v.data;
  runner_.run(options_->run_pass());
  v = options_->view();
  // The held data is the same object: nothing was replaced.
  EXPECT_EQ(v.data, held);
  EXPECT_DOUBLE_EQ(v.fetched_at, kT0 + 300);

  // The next good pass brings BTC's max-pain back.
  runner_.run(options_->run_pass());
  EXPECT_TRUE(options_->view().data->at("BTC").contains("max_pain"));
}

TEST_F(ThroughClientTest, OptionsWithNothingHeldStampNothing) {
  options_ = OptionsCache::init(client_, runner_.loop(), clock_.timing());
  // Info answers null and max-pain answers an object without usable data, for both coins.
  for (int i = 0; i < 2; ++i) {
    gateway_.push(kInfo, FakeGateway::data(nullptr));
    gateway_.push(kMaxPain, FakeGateway::data(Json{{"x", 1}}));
  }
  CapturedStdout out;
  runner_.run(options_->run_pass());
  EXPECT_EQ(out.take(), "");
  EXPECT_TRUE(options_->view().data->empty());
  // With nothing held, the time stays 0 and nothing is logged.
  EXPECT_DOUBLE_EQ(options_->view().fetched_at, 0.0);
}

TEST_F(ThroughClientTest, WithoutAKeyAtStartNeitherStarts) {
  // Overrides the fixture's key for this test only.
  ScopedEnv no_key{{"COINGLASS_API_KEY", ""}};
  markets_ = MarketsCache::init(client_, runner_.loop(), clock_.timing());
  options_ = OptionsCache::init(client_, runner_.loop(), clock_.timing());
  CapturedStdout out;
  markets_->start();
  options_->start();
  runner_.drain();
  EXPECT_EQ(out.take(), "[cg_markets] API key 为空，跳过启动\n[cg_options] API key 为空，跳过启动\n");
  EXPECT_FALSE(markets_->running());
  EXPECT_FALSE(options_->running());
  EXPECT_EQ(gateway_.requests().size(), 0u);
  EXPECT_TRUE(markets_->view().arbitrage->empty());
  EXPECT_TRUE(options_->view().data->empty());
}

TEST_F(ThroughClientTest, StopEndsTheOptionsTaskAndKeepsItsData) {
  // Sleeps of a whole poll interval never end, so the task stops after its first pass and the test
  // can stop it.
  clock_.hold_sleeps_from(OptionsCache::POLL_INTERVAL_S);
  options_ = OptionsCache::init(client_, runner_.loop(), clock_.timing());
  CapturedStdout out;
  options_->start();
  runner_.run_until([&] { return options_->view().fetched_at > 0; });
  options_->stop();
  EXPECT_FALSE(options_->running());
  EXPECT_EQ(out.take(),
            "[cg_options] 启动期权数据拉取\n[cg_options] 已刷新期权数据 (2 币种)\n[cg_options] 已停止\n");
  EXPECT_EQ(options_->view().data->size(), 2u);
  // Four requests: one pass over two coins, with info and max-pain each.
  EXPECT_EQ(gateway_.requests().size(), 4u);
}

}  // namespace
}  // namespace orvex::derivatives
