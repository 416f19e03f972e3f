// The futures market snapshot against the stand-in gateway: what it keeps,
// what it keeps through failures and odd bodies, the coin lookup, the start
// and stop lines and the polling pace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "derivatives/futures_snapshot.hpp"
#include "fake_gateway.hpp"
#include "loop_runner.hpp"
#include "test_support.hpp"

namespace orvex::derivatives {
namespace {

using orvex::testing::CapturedStdout;
using orvex::testing::FakeGateway;
using orvex::testing::ScopedEnv;
using testing::LoopRunner;
using testing::TestClock;

constexpr double kT0 = 1'700'000'000.0;
const std::string kPath = "/api/futures/coins-markets";

// The destructor stops a running cache and drains the loop before the members are destroyed, so no
// task outlives the gateway or the clock.
class CgCacheTest : public ::testing::Test {
 protected:
  // The task idles between passes unless a test lets its sleeps pass.
  CgCacheTest() { clock_.hold_sleeps_from(CgCache::POLL_INTERVAL_S); }
  ~CgCacheTest() override {
    if (cache_ && cache_->running()) cache_->stop();
    runner_.drain();
  }

  // The fixture keeps the cache so the destructor can stop it; a second call to make replaces the
  // one it held.
  std::shared_ptr<CgCache> make(std::string key) {
    CgCacheOptions options;
    options.base_url = gateway_.url();
    options.timing = clock_.timing();
    cache_ = CgCache::init(std::move(key), runner_.loop(), runner_.blocking(), options);
    return cache_;
  }

  // Started, with the first refresh done.
  void start() {
    make(gateway_.api_key());
    cache_->start();
    // fetched_at stays 0 until a refresh stores data, so a non-zero value marks the end of the
    // first refresh.
    runner_.run_until([&] { return cache_->fetched_at() > 0; });
  }

  TestClock clock_{kT0};
  FakeGateway gateway_;
  LoopRunner runner_;
  std::shared_ptr<CgCache> cache_;
};

Json record(const char* symbol, double oi) { return Json{{"symbol", symbol}, {"open_interest_usd", oi}}; }

// The coins list equals the data array exactly as sent, and fetched_at is the clock time of the
// refresh; the three lines are start, refresh with the coin count, and stop.
TEST_F(CgCacheTest, KeepsTheRecordsAsReceivedAndLogsTheRefresh) {
  gateway_.push(kPath, FakeGateway::data(Json::array({record("BTC", 1.0), record("ETH", 2.0)})));
  CapturedStdout out;
  start();
  cache_->stop();
  EXPECT_EQ(out.take(),
            "[coinglass] 启动合约市场数据拉取\n"
            "[coinglass] 已刷新 (2 币种)\n"
            "[coinglass] 已停止\n");
  EXPECT_EQ(*cache_->coins(), Json::array({record("BTC", 1.0), record("ETH", 2.0)}));
  EXPECT_DOUBLE_EQ(cache_->fetched_at(), kT0);
  const auto req = gateway_.requests().at(0);
  EXPECT_EQ(req.target, kPath);
  EXPECT_EQ(req.header("x-api-key"), gateway_.api_key());
}

// The first refresh loads the gateway's default sample. Each later refresh then fails or gets data
// that is not a non-empty array. In every case coins() must return the same shared pointer and
// fetched_at stays kT0. Unusable shapes are dropped without a log line, while HTTP and parse
// errors log one.
TEST_F(CgCacheTest, FailuresAndOtherShapesKeepThePreviousSnapshot) {
  start();
  const std::shared_ptr<const Json> held = cache_->coins();
  ASSERT_EQ(held->size(), replay::sample_gateway_coins().size());
  struct Case {
    const char* name;
    orvex::testing::FakeResponse answer;
    std::string line_start;  // "" when nothing is logged
  };
  const std::vector<Case> cases{
      {"data null", FakeGateway::data(nullptr), ""},
      {"data an object", FakeGateway::data(Json{{"BTC", 1}}), ""},
      {"data empty", FakeGateway::data(Json::array()), ""},
      {"body an array", FakeGateway::json(Json::array({record("BTC", 1.0)})), ""},
      {"HTTP 401", FakeGateway::error(401, "unauthorized"), "[coinglass] fetch_coins 失败: HTTP 401"},
      {"HTTP 500", FakeGateway::error(500, "boom"), "[coinglass] fetch_coins 失败: HTTP 500"},
      {"not JSON", FakeGateway::error(200, "<html>"), "[coinglass] fetch_coins 失败: 响应不是有效的 JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.push(kPath, c.answer);
    // The clock moves on, so an unchanged fetched_at shows that no refresh was recorded.
    clock_.set(clock_.now() + 300);
    CapturedStdout out;
    runner_.run(cache_->refresh());
    const std::string lines = out.take();
    if (c.line_start.empty()) {
      EXPECT_EQ(lines, "");
    } else {
      EXPECT_EQ(lines.rfind(c.line_start, 0), 0u) << lines;
    }
    EXPECT_EQ(cache_->coins(), held);  // the very same list
    EXPECT_DOUBLE_EQ(cache_->fetched_at(), kT0);
  }
}

// The symbol field is compared without regard to case and the first match is returned, or null
// when none matches. BTC-PERP does not match BTC, and the record without a symbol is the one
// returned for an empty query.
TEST_F(CgCacheTest, GetCoinMatchesTheSymbolIgnoringCaseFirstRecordWins) {
  gateway_.push(kPath, FakeGateway::data(Json::array(
                           {record("BTC", 1.0), record("eth", 2.0), record("BTC", 3.0), Json{{"open_interest_usd", 4.0}}})));
  start();
  struct Case {
    const char* asked;
    Json found;
  };
  for (const Case& c : {Case{"btc", record("BTC", 1.0)}, Case{"BTC", record("BTC", 1.0)}, Case{"ETH", record("eth", 2.0)},
                        Case{"BTC-PERP", nullptr}, Case{"SOL", nullptr}, Case{"", Json{{"open_interest_usd", 4.0}}}}) {
    EXPECT_EQ(cache_->get_coin(c.asked), c.found) << c.asked;
  }
}

// Without a key, start only logs a line: nothing runs, the list stays an empty array, and
// fetch_coins returns empty because no client exists.
TEST_F(CgCacheTest, WithoutAKeyItNeverStarts) {
  ScopedEnv env{{"COINGLASS_API_KEY", std::nullopt}};
  make("");
  CapturedStdout out;
  cache_->start();
  runner_.drain();
  EXPECT_EQ(out.take(), "[coinglass] API key 为空，跳过启动\n");
  EXPECT_FALSE(cache_->running());
  EXPECT_EQ(*cache_->coins(), Json::array());
  EXPECT_TRUE(runner_.run(cache_->fetch_coins()).empty());  // no client
  EXPECT_EQ(gateway_.requests().size(), 0u);
}

// An empty key falls back to COINGLASS_API_KEY; a key passed in takes precedence over it.
TEST_F(CgCacheTest, InitTakesTheKeyFromTheEnvironmentWhenNoneIsGiven) {
  ScopedEnv env{{"COINGLASS_API_KEY", "from-env"}};
  EXPECT_EQ(make("")->api_key(), "from-env");
  EXPECT_EQ(make("given")->api_key(), "given");
}

// Holding only sleeps from 1e300 lets every polling wait pass, so the task loops on its own until
// the gateway has seen three requests. Every sleep must equal POLL_INTERVAL_S.
TEST_F(CgCacheTest, RefreshesEveryFiveMinutesUntilStoppedAndKeepsTheData) {
  clock_.hold_sleeps_from(1e300);
  start();
  gateway_.push(kPath, FakeGateway::data(Json::array({record("SOL", 5.0)})));
  runner_.run_until([&] { return gateway_.count(kPath) >= 3; });
  cache_->stop();
  runner_.drain();
  const std::vector<double> sleeps = clock_.sleeps();
  ASSERT_GE(sleeps.size(), 2u);
  for (double s : sleeps) EXPECT_DOUBLE_EQ(s, CgCache::POLL_INTERVAL_S);
  const std::size_t asked = gateway_.count(kPath);
  // A second drain gives any leftover task a chance to send a request before the count is
  // compared.
  runner_.drain();
  EXPECT_EQ(gateway_.count(kPath), asked);  // no task left
  EXPECT_FALSE(cache_->coins()->empty());
  EXPECT_GT(cache_->fetched_at(), kT0);
}

}  // namespace
}  // namespace orvex::derivatives
