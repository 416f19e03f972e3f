// The job runner with a stand-in backend: phases, progress, the queue of the
// two threads, cancelling, the final states and the clean-up of old jobs.
#include "catalog/backtest_jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "backtest/backtester.hpp"
#include "test_support.hpp"

namespace orvex::catalog {
namespace {

using backtest::BacktestRequest;
using testing::eventually;

// Symbols named "wait*" block until released (reporting progress and
// honouring cancellation); "bad*" fail with a market-data error; "boom*"
// with another error; the rest succeed at once.
class Backend {
 public:
  JobBackend backend() {
    JobBackend b;
    b.resolve = [](const BacktestRequest& r) {
      return BacktestService::StrategyRef{r.strategy_id.value_or("standalone"), "独立回测",
                                          std::nullopt};
    };
    b.run_symbol = [this](const BacktestRequest&, const std::string& symbol, std::int64_t,
                          const BacktestService::StrategyRef&, const RunHooks& hooks) -> Json {
      if (symbol.rfind("bad", 0) == 0) {
        throw backtest::BacktestMarketDataError(symbol + ": Binance 未返回数据");
      }
      if (symbol.rfind("boom", 0) == 0) throw std::runtime_error("磁盘已满");
      if (symbol.rfind("wait", 0) == 0) {
        running_++;
        std::unique_lock lock(mu_);
        while (!released_.count(symbol)) {
          if (!hooks.progress(0.5)) {
            running_--;
            throw backtest::Cancelled();
          }
          cv_.wait_for(lock, std::chrono::milliseconds(5));
        }
        running_--;
      }
      return Json{{"id", "bt_" + symbol}, {"status", "done"}, {"symbol", symbol},
                  {"summary", Json{{"trades", 1}}}};
    };
    return b;
  }
  void release(const std::string& symbol) {
    std::lock_guard lock(mu_);
    released_.insert(symbol);
    cv_.notify_all();
  }
  int running() const { return running_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> released_;
  std::atomic<int> running_{0};
};

BacktestRequest request(std::vector<std::string> symbols) {
  BacktestRequest r;
  r.symbols = std::move(symbols);
  return r;
}

Json wait_for(BacktestJobs& jobs, const std::string& id, const std::string& status) {
  Json view;
  EXPECT_TRUE(eventually([&] {
    view = *jobs.get(id);
    return view["status"] == status;
  })) << view.dump();
  return view;
}

TEST(BacktestJobs, PhasesProgressAndResultsOfAThreeSymbolJob) {
  Backend b;
  BacktestJobs jobs(b.backend());
  const Json first = jobs.submit(request({"BTC-PERP", "wait-ETH", "bad-SOL"}), 1'700'000'000'000);
  const std::string id = first["job_id"];
  EXPECT_EQ(id, "job_1700000000000_0");
  EXPECT_EQ(first["total"], 3);
  std::vector<std::string> keys;
  for (const auto& item : first.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"job_id", "status", "total", "completed", "phase",
                                            "progress", "results", "errors", "elapsed_s",
                                            "message"}));

  Json view;
  ASSERT_TRUE(eventually([&] {
    view = *jobs.get(id);
    return view["phase"] == "回测 wait-ETH（2/3）" && view["progress"].get<double>() > 0.4;
  })) << view.dump();
  EXPECT_EQ(view["status"], "running");
  EXPECT_EQ(view["completed"], 1);
  // One symbol done and half of the second: (1 + 0.5) / 3.
  EXPECT_DOUBLE_EQ(view["progress"].get<double>(), 0.5);
  ASSERT_EQ(view["results"].size(), 1u);
  EXPECT_EQ(view["results"][0], (Json{{"id", "bt_BTC-PERP"}, {"symbol", "BTC-PERP"},
                                      {"summary", Json{{"trades", 1}}}}));

  b.release("wait-ETH");
  view = wait_for(jobs, id, "done");
  EXPECT_EQ(view["phase"], "完成");
  EXPECT_EQ(view["completed"], 3);
  EXPECT_EQ(view["progress"], 1.0);
  EXPECT_EQ(view["results"].size(), 2u);
  EXPECT_EQ(view["errors"], Json::array({Json{{"symbol", "bad-SOL"},
                                              {"error", "bad-SOL: Binance 未返回数据"}}}));
  EXPECT_TRUE(view["message"].is_null());
  // A finished job's elapsed time no longer moves.
  const Json again = *jobs.get(id);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ((*jobs.get(id))["elapsed_s"], again["elapsed_s"]);
}

TEST(BacktestJobs, AJobWithoutResultsEndsInErrorWithTheTexts) {
  Backend b;
  BacktestJobs jobs(b.backend());
  const std::string one = jobs.submit(request({"bad-ETH"}), 1)["job_id"];
  Json view = wait_for(jobs, one, "error");
  EXPECT_EQ(view["phase"], "失败");
  EXPECT_EQ(view["message"], "bad-ETH: Binance 未返回数据");
  const std::string two = jobs.submit(request({"bad-A", "boom-B"}), 2)["job_id"];
  view = wait_for(jobs, two, "error");
  EXPECT_EQ(view["message"], "bad-A: Binance 未返回数据; 内部错误: 磁盘已满");
  EXPECT_EQ(view["errors"][1], (Json{{"symbol", "boom-B"}, {"error", "内部错误: 磁盘已满"}}));
}

TEST(BacktestJobs, TwoRunAtOnceTheThirdQueuesAndCancelsWork) {
  Backend b;
  BacktestJobs jobs(b.backend());
  const std::string a = jobs.submit(request({"wait-A", "wait-A2"}), 10)["job_id"];
  const std::string c = jobs.submit(request({"wait-C"}), 10)["job_id"];
  ASSERT_TRUE(eventually([&] { return b.running() == 2; }));
  const Json queued = jobs.submit(request({"wait-Q"}), 11);
  const std::string q = queued["job_id"];
  EXPECT_NE(q, a);
  EXPECT_NE(c, a);  // same millisecond, unique ids
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ((*jobs.get(q))["phase"], "排队中");
  EXPECT_EQ((*jobs.get(q))["progress"], 0.0);

  // A queued job ends at once when cancelled.
  Json view = *jobs.cancel(q);
  EXPECT_EQ(view["status"], "cancelled");
  EXPECT_EQ(view["phase"], "已取消");
  // A running job stops at its next progress check; nothing after runs.
  jobs.cancel(a);
  view = wait_for(jobs, a, "cancelled");
  EXPECT_EQ(view["completed"], 0);
  EXPECT_TRUE(view["results"].empty());
  EXPECT_EQ(view["message"], "已取消");
  // A finished job is left alone.
  b.release("wait-C");
  wait_for(jobs, c, "done");
  EXPECT_EQ((*jobs.cancel(c))["status"], "done");
  EXPECT_FALSE(jobs.cancel("job_nope"));
  EXPECT_FALSE(jobs.get("job_nope"));
}

TEST(BacktestJobs, CleanUpRemovesTheOldestFinishedJobsOnly) {
  Backend b;
  std::atomic<std::int64_t> clock{1'000'000};
  BacktestJobs jobs(b.backend(), [&] { return clock.load(); });
  // The oldest job keeps running throughout.
  const std::string running = jobs.submit(request({"wait-R"}), 1'000)["job_id"];
  std::vector<std::string> ids;
  for (int k = 0; k < 199; ++k) {
    clock += 1000;  // each finishes one second after the one before
    ids.push_back(jobs.submit(request({"ok"}), clock.load())["job_id"]);
    wait_for(jobs, ids.back(), "done");
  }
  ASSERT_EQ(jobs.size(), 200u);
  clock += 1000;
  jobs.submit(request({"ok"}), clock.load());  // 201 jobs: one goes
  EXPECT_EQ(jobs.size(), 200u);
  EXPECT_TRUE(jobs.get(running));
  EXPECT_FALSE(jobs.get(ids.front()));
  EXPECT_TRUE(jobs.get(ids[1]));
  b.release("wait-R");
}

}  // namespace
}  // namespace orvex::catalog
