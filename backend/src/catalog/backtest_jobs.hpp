#pragma once
// Background backtest jobs: a request is accepted at once with a job id and
// its symbols run one after the other on a pool of two "bt-job" threads,
// while the caller polls the job's phase and progress. Jobs live in memory
// only (lost at restart); each symbol's run is stored by the backtest
// service. A running or queued job can be cancelled.
//
// One lock guards the job table and every field of every job; views are
// built under it, so a poll never sees a half-written job. Backtests run
// outside the lock. At most two run at once; further jobs queue in
// submission order.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backtest/request.hpp"
#include "catalog/backtest_service.hpp"
#include "core/json.hpp"

namespace orvex::catalog {

// What a job runs, so tests can stand in for the service.
struct JobBackend {
  // The strategy id, name and stored record of a request.
  std::function<BacktestService::StrategyRef(const backtest::BacktestRequest&)> resolve;
  // One symbol: the run answer ({id, symbol, summary, ...}); throws as
  // BacktestService::run_single_symbol does, backtest::Cancelled when the
  // hooks asked it to stop.
  std::function<Json(const backtest::BacktestRequest&, const std::string& symbol,
                     std::int64_t submitted_ms, const BacktestService::StrategyRef&,
                     const RunHooks&)>
      run_symbol;
};

// The backend over a service.
JobBackend service_backend(std::shared_ptr<const BacktestService> service);

class BacktestJobs {
 public:
  static constexpr std::size_t kThreads = 2;
  static constexpr std::size_t kKeepJobs = 200;

  // Starts the worker threads ("bt-job-1", "bt-job-2"). `clock_ms` gives the
  // current time (epoch ms) for job times.
  explicit BacktestJobs(JobBackend backend,
                        std::function<std::int64_t()> clock_ms = nullptr);
  // Cancels what runs, drops what waits and joins the threads.
  ~BacktestJobs();
  BacktestJobs(const BacktestJobs&) = delete;
  BacktestJobs& operator=(const BacktestJobs&) = delete;

  // A new job for the request's symbols (`symbols`, else `symbol`),
  // submitted at `now_ms`; answers its view.
  Json submit(const backtest::BacktestRequest& request, std::int64_t now_ms);

  // The job's view: job_id, status ("running", "done", "error" or
  // "cancelled"), total, completed, phase, progress (share of the job done,
  // 0 to 1), results, errors, elapsed_s, message. nullopt when unknown.
  std::optional<Json> get(const std::string& job_id) const;

  // Cancels a running or queued job: a queued one ends at once, a running
  // one at its symbol's next progress check (the symbols finished before
  // keep their results). A finished job is left as it is. Answers the view,
  // or nullopt when unknown.
  std::optional<Json> cancel(const std::string& job_id);

  std::size_t size() const;

 private:
  struct Job {
    std::string job_id;
    std::vector<std::string> symbols;
    backtest::BacktestRequest request;
    std::int64_t submitted_ms = 0;
    std::string status = "running";
    std::int64_t total = 0;
    std::int64_t completed = 0;
    std::string phase = "排队中";
    double symbol_progress = 0.0;  // share of the current symbol done
    Json results = Json::array();
    Json errors = Json::array();
    double created_at = 0.0;  // seconds since the epoch
    std::optional<double> finished_at;
    std::optional<std::string> message;
    bool started = false;
    bool cancel_requested = false;
  };

  Json view_locked(const Job& job) const;
  void gc_locked();
  void worker();
  void run_job(const std::shared_ptr<Job>& job);
  void finish_locked(Job& job);
  double now_s() const;

  JobBackend backend_;
  std::function<std::int64_t()> clock_ms_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orvex::catalog
