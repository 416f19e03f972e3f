#pragma once
// Strategy search tasks: a search is accepted at once with a task id and runs
// in the background, one search at a time on a "search-run" thread, its
// candidates scored in parallel on a pool of two "search" threads, while the
// caller polls the task map. Tasks live in memory only.
//
// Task map: task_id, status ("running", then "done", "cancelled" or
// "error"), phase ("排队中", "加载K线", "搜索中", "样本外检验", then "完成",
// "已取消" or "失败"), config (as run, with the seed used), progress
// {generation, generations, evaluated, best_fitness, elapsed_s},
// created_at, finished_at (epoch ms or null), error (text or null) and
// result (the search's result map once done, else null).
//
// Keeping: a finished task stays for kKeepMs after it finished, and at most
// kKeepFinished finished tasks stay (the oldest finished go first); running
// and queued tasks always stay. At most kMaxActive tasks run or wait at once.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "market/history.hpp"
#include "search/genetic_search.hpp"

namespace orvex::async {
class WorkerPool;
}

namespace orvex::search {

// Loads `days` of 5-minute bars of `symbol` up to `now_ms` (and the funding
// history when it can be had). Throws with a text the task shows.
using BarLoader = std::function<SearchData(const std::string& symbol, std::int64_t days, std::int64_t now_ms)>;

// The candle files and caches the backtests use, in `data_dir`.
BarLoader history_loader(std::filesystem::path data_dir, market::HistoryOptions history = {});

// Too many searches running or waiting.
class SearchBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class StrategySearch {
 public:
  static constexpr std::size_t kThreads = 2;
  static constexpr std::int64_t kKeepMs = 3'600'000;
  static constexpr std::size_t kKeepFinished = 20;
  static constexpr std::size_t kMaxActive = 3;

  struct Options {
    BarLoader load;
    std::size_t threads = kThreads;
    std::function<std::int64_t()> clock_ms;  // epoch ms; the system clock when empty
  };

  explicit StrategySearch(Options options);
  // Cancels what runs, drops what waits and joins the threads.
  ~StrategySearch();
  StrategySearch(const StrategySearch&) = delete;
  StrategySearch& operator=(const StrategySearch&) = delete;

  // Queues a search; answers its task id. Throws std::invalid_argument for a
  // configuration validate() refuses, SearchBusy when kMaxActive tasks run
  // or wait.
  std::string start(SearchConfig config, std::int64_t now_ms);
  std::optional<Json> get(const std::string& task_id);
  // A queued task ends at once; a running one at its next evaluation. A
  // finished task is left as it is. nullopt when unknown.
  std::optional<Json> cancel(const std::string& task_id);
  std::size_t size() const;

 private:
  struct Task {
    std::string id;
    SearchConfig config;
    std::uint64_t seed = 0;
    std::int64_t now_ms = 0;
    std::string status = "running";
    std::string phase = "排队中";
    SearchProgress progress;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> finished_at;
    std::optional<std::string> error;
    Json result;
    bool started = false;
    bool cancel_requested = false;
  };

  Json view_locked(const Task& t) const;
  void gc_locked();
  void finish_locked(Task& t, const std::string& status, const std::string& phase);
  void driver();
  void run(const std::shared_ptr<Task>& task);
  void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body);

  Options options_;
  std::unique_ptr<async::WorkerPool> pool_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::string, std::shared_ptr<Task>> tasks_;
  std::deque<std::shared_ptr<Task>> queue_;
  std::uint64_t counter_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// The save route's lookup: what to store for rank `rank` of a task map.
struct SaveRequest {
  std::int64_t rank = 1;
  std::optional<std::string> name;  // "GA搜索结果 #{rank}" when absent
  double threshold = 0.4;
  std::string direction_rule = "majority";
  double rr_target = 2.0;
  std::int64_t max_hold_bars = 48;
};
struct SavePlan {
  std::optional<std::string> error;  // "任务未完成或不存在", "未找到排名 #{rank} 的策略", "策略无积木配置"
  std::string name;
  Json params = Json::object();  // blocks, threshold, direction_rule, rr_target, max_hold_bars
  std::string description;       // "GA搜索排名#{rank}，适应度 {fitness:.3f}"
};
// Builds the composite once to prove the blocks can be built (blocks the
// registry refuses are skipped by the builder); its errors propagate.
SavePlan plan_save(const std::optional<Json>& task, const SaveRequest& request);

}  // namespace orvex::search
