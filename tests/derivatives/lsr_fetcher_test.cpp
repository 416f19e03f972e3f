// The long/short-ratio cache against a stand-in gateway on 127.0.0.1: what
// it asks for, what it keeps, how signals age, the pace of the ranking and
// the failure lines. Time comes from a test clock; the event loop is run on
// the test thread, one handler at a time, until what a test waits for holds.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "../market/fake_http.hpp"
#include "async/loop.hpp"
#include "derivatives/lsr_fetcher.hpp"
#include "test_support.hpp"

namespace orvex::derivatives {
namespace {

namespace asio = boost::asio;
using testing::CapturedStdout;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

constexpr double kT0 = 1'700'000'000.0;
constexpr const char* kKey = "cg-test-key";

Json signal_item(const std::string& symbol, bool found, double ratio = 1.5) {
  return Json{{"symbol", symbol}, {"found", found}, {"ratio", ratio}, {"delta_2m", 0.01}};
}

FakeResponse ok_json(const Json& body) { return FakeResponse{200, dump_json(body), {}, "application/json", {}}; }

FakeResponse signals_answer(const std::vector<Json>& items) {
  return ok_json(Json{{"success", true}, {"data", items}});
}

FakeResponse ranking_answer(std::size_t n) {
  Json data = Json::array();
  for (std::size_t i = 0; i < n; ++i) data.push_back(Json{{"symbol", "C" + std::to_string(i)}, {"rank", i}});
  return ok_json(Json{{"success", true}, {"data", data}});
}

class LsrCacheTest : public ::testing::Test {
 protected:
  LsrCacheTest() {
    // Defaults for every test: two found signals (BTC, ETH) and a three-row ranking, so a first
    // pass stores 2 signals and 3 rows, the counts the start-up log test expects.
    signals_ = signals_answer({signal_item("BTC", true), signal_item("ETH", true)});
    ranking_ = ranking_answer(3);
  }

  // Stops a cache still running, then polls once so the handlers queued by the stop run while the
  // fixture members they use still exist.
  ~LsrCacheTest() override {
    if (cache_ && cache_->running()) cache_->stop();
    ctx_.restart();
    ctx_.poll();
  }

  // Each call replaces cache_. `base` lets a test pass an empty or non-http gateway address. The
  // clock reads clock_ on every call; while clock_fails_ is set, it counts the call and throws.
  std::shared_ptr<LsrCache> make(std::string key = kKey, std::optional<std::string> base = std::nullopt) {
    LsrOptions options;
    options.base_url = base.value_or(gateway_.url());
    options.clock = [this] {
      if (clock_fails_) {
        ++clock_failures_;
        // The exception text is what the loop-error test expects to find in the logged line.
        throw std::runtime_error("时钟故障");
      }
      return clock_.load();
    };
    // Loop work runs on ctx_, which only this thread drives; blocking work goes to the single
    // worker.
    cache_ = LsrCache::init(std::move(key), ctx_.get_executor(), workers_.executor(), options);
    return cache_;
  }

  // Taken under mu_ because the server thread copies signals_ and ranking_ under the same lock
  // while answering.
  void set_signals(FakeResponse r) {
    std::lock_guard lock(mu_);
    signals_ = std::move(r);
  }
  void set_ranking(FakeResponse r) {
    std::lock_guard lock(mu_);
    ranking_ = std::move(r);
  }

  // Runs loop handlers until `pred` holds (fails the test after 10 s).
  void run_until(const std::function<bool()>& pred) {
    // After a run_one_for that runs out of work, the context is stopped and later calls return at
    // once; restart lets each call drive it again.
    ctx_.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The predicate is checked before each handler, so nothing runs when it already holds.
    while (!pred()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition never held";
      // The 50 ms bound lets the deadline be checked even when no handler is ready, such as while
      // a request waits on the gateway thread.
      ctx_.run_one_for(std::chrono::milliseconds(50));
    }
  }

  // Runs `aw` on the loop to its end.
  template <typename T>
  T run(asio::awaitable<T> aw) {
    // With use_future, an exception escaping `aw` is stored in the future and rethrown by get().
    std::future<T> done = asio::co_spawn(ctx_, std::move(aw), asio::use_future);
    run_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return done.get();
  }

  // Starts the cache and waits for the polling task's first pass (signals,
  // then the ranking, which the default answers make non-empty).
  void start_and_first_pass() {
    cache_->start();
    // ranking_fetched_at turns nonzero only when a ranking is stored. The ranking comes after the
    // signals, so both have been fetched when this holds.
    run_until([&] { return cache_->ranking_fetched_at() > 0; });
  }

  // Counts the requests the gateway recorded for one path, across the whole test.
  std::size_t count(const std::string& path) const {
    std::size_t n = 0;
    for (const FakeRequest& r : gateway_.requests()) n += r.path == path ? 1 : 0;
    return n;
  }

  // Tests assign clock_ directly to move time, e.g. kT0 + 240 is 240 s after a pass at kT0.
  std::atomic<double> clock_{kT0};
  std::atomic<bool> clock_fails_{false};
  std::atomic<int> clock_failures_{0};
  asio::io_context ctx_;
  async::WorkerPool workers_{1};
  std::mutex mu_;
  FakeResponse signals_;
  FakeResponse ranking_;
  // It is called before mu_ is taken, so it can hold an answer back without blocking set_signals
  // on the test thread.
  std::function<void()> before_answer_;  // called on the server thread
  FakeHttpServer gateway_{[this](const FakeRequest& req, std::size_t) {
    if (before_answer_) before_answer_();
    std::lock_guard lock(mu_);
    // The answer is returned by copy under the lock, so a later set_* call does not change an
    // answer already being sent.
    if (req.path == "/api/lsr/signals") return signals_;
    if (req.path == "/api/lsr/ranking") return ranking_;
    // Any other path gets a 404.
    return FakeResponse{404, "{}", {}, "application/json", {}};
  }};
  std::shared_ptr<LsrCache> cache_;
};

TEST(LsrSignal, FreshStrictlyUnderTwoSyncIntervalsAndNeverBeforeReceipt) {
  struct Case {
    double fetched_at;
    double now;
    bool fresh;
  };
  // 239.999 s is fresh and 240 s is not, so the bound is strict. The last case has age 100 s,
  // under 240, yet is not fresh: a receipt time of 0 counts as nothing received.
  for (const Case& c : {Case{kT0, kT0, true}, Case{kT0, kT0 + 239.999, true}, Case{kT0, kT0 + 240.0, false},
                        Case{kT0, kT0 + 1000.0, false}, Case{0.0, 100.0, false}}) {
    LsrSignal s{"BTC", Json::object(), c.fetched_at};
    EXPECT_EQ(s.fresh(c.now), c.fresh) << c.fetched_at << " @ " << c.now;
    // age_s is the plain difference, even when fetched_at is 0.
    EXPECT_DOUBLE_EQ(s.age_s(c.now), c.now - c.fetched_at);
  }
}

TEST_F(LsrCacheTest, ASignalIsServedFor239SecondsAndNotAt240) {
  make();
  start_and_first_pass();
  ASSERT_EQ(cache_->get_signal("BTC"), signal_item("BTC", true));
  clock_ = kT0 + 239;
  EXPECT_EQ(cache_->get_signal("BTC"), signal_item("BTC", true));
  EXPECT_EQ(cache_->get_all_signals(),
            (Json{{"BTC", signal_item("BTC", true)}, {"ETH", signal_item("ETH", true)}}));
  // At 240 s the entry is dropped both from get_signal and from get_all_signals, so both filter by
  // freshness.
  clock_ = kT0 + 240;
  EXPECT_TRUE(cache_->get_signal("BTC").is_null());
  EXPECT_EQ(cache_->get_all_signals(), Json::object());
}

TEST_F(LsrCacheTest, AnItemNotFoundIsIgnoredAndTheOldEntryKeepsAging) {
  make();
  start_and_first_pass();
  // 120 s later ETH is no longer found: BTC is renewed, ETH keeps its first time.
  set_signals(signals_answer({signal_item("BTC", true, 2.0), signal_item("ETH", false, 9.9)}));
  clock_ = kT0 + 120;
  // One pass at 120 s: BTC is renewed until 360 s, and the not-found ETH item is skipped.
  run(cache_->run_pass());
  clock_ = kT0 + 239;
  // At 239 s ETH still shows its first ratio of 1.5. The not-found item neither replaced it nor
  // renewed its time.
  EXPECT_EQ(cache_->get_signal("ETH")["ratio"], 1.5);
  clock_ = kT0 + 240;
  EXPECT_TRUE(cache_->get_signal("ETH").is_null());
  EXPECT_EQ(cache_->get_signal("BTC")["ratio"], 2.0);
  EXPECT_EQ(cache_->get_all_signals(), (Json{{"BTC", signal_item("BTC", true, 2.0)}}));
}

TEST_F(LsrCacheTest, QuoteSuffixIsDroppedButThePerpSuffixIsNot) {
  set_signals(signals_answer({signal_item("BTC", true), signal_item("ETHUSDT", true)}));
  make();
  start_and_first_pass();
  // Lookups ignore case, and a USDT suffix is dropped both from the stored name and from the asked
  // name.
  for (const char* asked : {"ETH", "eth", "ethusdt", "ETHUSDT", "EthUsdt"}) {
    EXPECT_EQ(cache_->get_signal(asked), signal_item("ETHUSDT", true)) << asked;
  }
  // -PERP is kept, so BTC-PERP misses. ETHUSD does not end in the dropped suffix. SOL was never
  // sent, and the empty name finds nothing.
  for (const char* asked : {"BTC-PERP", "ETH-PERP", "SOL", "", "ETHUSD"}) {
    EXPECT_TRUE(cache_->get_signal(asked).is_null()) << asked;
  }
  // Stored under the short name, in the order received.
  const Json all = cache_->get_all_signals();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.begin().key(), "BTC");
  EXPECT_EQ(std::next(all.begin()).key(), "ETH");
}

TEST_F(LsrCacheTest, RequestsCarryTheKeyHeaderAndTheDocumentedQueries) {
  // 150 rows, more than the 100 the cache keeps, so the cut can be seen.
  set_ranking(ranking_answer(150));
  make();
  // The pass runs at +5 s, so ranking_fetched_at shows the clock at the time of the pass rather
  // than kT0.
  clock_ = kT0 + 5;
  start_and_first_pass();
  const std::vector<FakeRequest> reqs = gateway_.requests();
  // The first pass makes exactly one signals request and one ranking request, in that order.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/lsr/signals");
  EXPECT_EQ(reqs[0].query, (std::vector<std::pair<std::string, std::string>>{{"symbols", "BTC,ETH,SOL"}}));
  EXPECT_EQ(reqs[1].path, "/api/lsr/ranking");
  EXPECT_EQ(reqs[1].query,
            (std::vector<std::pair<std::string, std::string>>{{"sort", "delta_2m_abs"}, {"order", "desc"}}));
  for (const FakeRequest& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("x-api-key"), kKey);
  }
  // The ranking of 150 is cut to the first 100, in gateway order.
  const Json ranking = cache_->get_ranking();
  ASSERT_EQ(ranking.size(), 100u);
  EXPECT_EQ(ranking.front()["symbol"], "C0");
  EXPECT_EQ(ranking.back()["symbol"], "C99");
  EXPECT_DOUBLE_EQ(cache_->ranking_fetched_at(), kT0 + 5);
  // A direct fetch cuts at its own limit and sends the chosen sort.
  const std::vector<Json> top = run(cache_->fetch_ranking("ratio"));
  // 20 of the 150 rows: fetch_ranking cuts at its own limit, not at the cache's 100.
  EXPECT_EQ(top.size(), 20u);
  EXPECT_EQ(gateway_.requests().back().param("sort"), "ratio");
}

TEST_F(LsrCacheTest, RankingIsRefreshedAtTheFirstPassAndOnceThreeHundredSecondsHavePassed) {
  make();
  start_and_first_pass();  // pass at 0
  std::vector<std::size_t> ranking_calls{count("/api/lsr/ranking")};
  std::vector<std::size_t> signal_calls{count("/api/lsr/signals")};
  // Passes at 120 and 240 s are under 300 s after the ranking at 0 and skip it; at 360 s it is due
  // again. Signals are fetched on every pass.
  for (double t : {120.0, 240.0, 360.0}) {
    clock_ = kT0 + t;
    run(cache_->run_pass());
    ranking_calls.push_back(count("/api/lsr/ranking"));
    signal_calls.push_back(count("/api/lsr/signals"));
  }
  EXPECT_EQ(signal_calls, (std::vector<std::size_t>{1, 2, 3, 4}));
  EXPECT_EQ(ranking_calls, (std::vector<std::size_t>{1, 1, 1, 2}));  // at 0 and 360 s
  EXPECT_DOUBLE_EQ(cache_->ranking_fetched_at(), kT0 + 360);
}

TEST_F(LsrCacheTest, SuccessFalseIsSilentAndKeepsWhatWasHeld) {
  make();
  start_and_first_pass();
  const Json ranking = cache_->get_ranking();
  CapturedStdout out;
  // Both a body with success false and a body with no success field are ignored without a log
  // line.
  for (const Json& body : {Json{{"success", false}, {"data", Json::array({signal_item("BTC", true, 7.0)})}},
                           Json{{"data", Json::array({signal_item("BTC", true, 7.0)})}}}) {
    set_signals(ok_json(body));
    set_ranking(ok_json(body));
    // Adding 400 s each time makes the ranking due on every pass, so its survival shows the answer
    // was rejected, not skipped.
    clock_ = clock_ + 400;
    run(cache_->run_pass());
  }
  EXPECT_EQ(out.take(), "");
  EXPECT_EQ(cache_->get_ranking(), ranking);
  EXPECT_DOUBLE_EQ(cache_->ranking_fetched_at(), kT0);
  // Set back to 100 s after the first pass so the BTC entry from that pass is fresh again. Its
  // ratio of 1.5, not 7.0, shows neither answer was stored.
  clock_ = kT0 + 100;
  EXPECT_EQ(cache_->get_signal("BTC")["ratio"], 1.5);
}

TEST_F(LsrCacheTest, FailuresAreLoggedAndKeepWhatWasHeld) {
  make();
  start_and_first_pass();
  const Json ranking = cache_->get_ranking();
  struct Case {
    const char* name;
    FakeResponse answer;
    std::string error_start;
  };
  // One case each for an HTTP error, a body that is not JSON, and data that is an object rather
  // than a list; the expected error text starts each failure line.
  const std::vector<Case> cases{
      {"HTTP 500", FakeResponse{500, "boom", {}, "text/plain", {}}, "HTTP 500"},
      {"not JSON", FakeResponse{200, "<html>", {}, "text/html", {}}, "响应不是有效的 JSON"},
      {"data not a list", ok_json(Json{{"success", true}, {"data", {{"BTC", 1}}}}), "data 不是列表"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_signals(c.answer);
    set_ranking(c.answer);
    // +400 s so the ranking is due too and both fetches fail in the same pass.
    clock_ = clock_ + 400;
    CapturedStdout out;
    run(cache_->run_pass());
    const std::string lines = out.take();
    // The signals failure line names the requested symbol list in bracketed, quoted form.
    EXPECT_NE(lines.find("[lsr] fetch_signals(['BTC', 'ETH', 'SOL']) 失败: " + c.error_start), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("[lsr] fetch_ranking 失败: " + c.error_start), std::string::npos) << lines;
    // A failed pass logs no refresh line.
    EXPECT_EQ(lines.find("已刷新"), std::string::npos) << lines;
  }
  EXPECT_EQ(cache_->get_ranking(), ranking);
  EXPECT_DOUBLE_EQ(cache_->ranking_fetched_at(), kT0);
}

TEST_F(LsrCacheTest, LogsTheStartAndEachRefresh) {
  make();
  CapturedStdout out;
  start_and_first_pass();
  // Start line first, then signals and ranking with their counts, 2 and 3 from the default
  // answers.
  EXPECT_EQ(out.take(),
            "[lsr] 启动 LSR 数据拉取\n"
            "[lsr] 已刷新 2 个币种信号\n"
            "[lsr] 已刷新排行榜 (3 条)\n");
}

TEST_F(LsrCacheTest, WithoutAKeyOrAUsableGatewayItNeverStarts) {
  struct Case {
    std::string key;
    std::optional<std::string> base;
    std::string line;
  };
  const std::vector<Case> cases{
      {"", std::nullopt, "[lsr] API key 为空，跳过启动\n"},
      {kKey, "", "[lsr] COINGLASS_BASE 未设置，跳过启动\n"},
      {kKey, "ftp://127.0.0.1", "[lsr] COINGLASS_BASE 不是 http:// 或 https:// 地址，跳过启动\n"},
  };
  // Clears the environment key so that the empty-key case is not filled from the environment, as
  // the next test shows it would be.
  testing::ScopedEnv env{{"COINGLASS_API_KEY", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    make(c.key, c.base);
    CapturedStdout out;
    cache_->start();
    // Polls only what start() queued; the cache logs its reason and starts no task.
    ctx_.restart();
    ctx_.poll();
    EXPECT_EQ(out.take(), c.line);
    EXPECT_FALSE(cache_->running());
    // Without a client nothing is fetched.
    EXPECT_EQ(run(cache_->fetch_signals({"BTC"})), Json::object());
    EXPECT_TRUE(run(cache_->fetch_ranking()).empty());
    EXPECT_TRUE(cache_->get_signal("BTC").is_null());
  }
  EXPECT_EQ(gateway_.request_count(), 0u);
}

TEST_F(LsrCacheTest, InitTakesTheKeyFromTheEnvironmentWhenNoneIsGiven) {
  testing::ScopedEnv env{{"COINGLASS_API_KEY", "from-env"}};
  // An empty key is replaced by the environment value; a given key is kept.
  EXPECT_EQ(make("")->api_key(), "from-env");
  EXPECT_EQ(make("given")->api_key(), "given");
}

TEST_F(LsrCacheTest, StopEndsTheTaskDropsTheAnswerInFlightAndKeepsTheData) {
  make();
  start_and_first_pass();
  cache_->start();  // already running: no second task
  clock_ = kT0 + 120;
  run(cache_->run_pass());
  // Two signals requests: the first pass and the manual pass at 120 s.
  EXPECT_EQ(count("/api/lsr/signals"), 2u);

  // A request in flight when the cache stops: its answer is not stored.
  std::promise<void> release;
  // A shared future is copied into the hook, so the server thread blocks in before_answer_ until
  // the promise is set.
  std::shared_future<void> released = release.get_future().share();
  before_answer_ = [released] { released.wait(); };
  set_signals(signals_answer({signal_item("SOL", true)}));
  std::future<void> pass = asio::co_spawn(ctx_, cache_->run_pass(), asio::use_future);
  // Waits until the third signals request reaches the gateway, where its answer is now held.
  run_until([&] { return count("/api/lsr/signals") == 3; });
  CapturedStdout out;
  cache_->stop();
  EXPECT_FALSE(cache_->running());
  // The answer is released only after stop(), so it arrives at a stopped cache.
  release.set_value();
  ctx_.restart();
  ctx_.run();  // the pass and the task end; nothing else is left on the loop
  pass.get();
  EXPECT_EQ(out.take(), "[lsr] 已停止\n");
  // The SOL answer that came after the stop was not stored.
  EXPECT_TRUE(cache_->get_signal("SOL").is_null());
  // What was held stays readable; no client is left to fetch with.
  EXPECT_EQ(cache_->get_signal("BTC"), signal_item("BTC", true));
  EXPECT_EQ(cache_->get_ranking().size(), 3u);
  // The request count stays at 3, so this fetch made no request.
  EXPECT_EQ(run(cache_->fetch_signals({"BTC"})), Json::object());
  EXPECT_EQ(count("/api/lsr/signals"), 3u);
}

TEST_F(LsrCacheTest, AnErrorInAPassIsLoggedAndTheTaskStays) {
  make();
  // Every clock reading throws from now on.
  clock_fails_ = true;
  CapturedStdout out;
  cache_->start();
  // The pass fails at its first clock reading, after the signals answer.
  run_until([&] { return clock_failures_ > 0; });
  const std::string lines = out.take();
  EXPECT_NE(lines.find("[lsr] loop 异常: 时钟故障"), std::string::npos) << lines;
  // The error ends that pass only; the task keeps running.
  EXPECT_TRUE(cache_->running());
}

}  // namespace
}  // namespace orvex::derivatives
