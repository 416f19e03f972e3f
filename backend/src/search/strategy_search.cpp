#include "search/strategy_search.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <vector>

#include "async/loop.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/pyfmt.hpp"
#include "strategy/composite.hpp"

namespace orvex::search {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::uint64_t kSeedSpan = std::uint64_t{1} << 53;

Json progress_json(const SearchProgress& p, double elapsed_s) {
  Json j = Json::object();
  j["generation"] = p.generation;
  j["generations"] = p.generations;
  j["evaluated"] = p.evaluated;
  j["best_fitness"] = p.best_fitness ? Json(pyfmt::round(*p.best_fitness, 6)) : Json(nullptr);
  j["elapsed_s"] = pyfmt::round(elapsed_s, 1);
  return j;
}

}  // namespace

BarLoader history_loader(std::filesystem::path data_dir, market::HistoryOptions history) {
  return [data_dir = std::move(data_dir), history = std::move(history)](
             const std::string& symbol, std::int64_t days, std::int64_t now_ms) {
    const std::int64_t start = now_ms - days * kDayMs;
    SearchData data;
    data.symbol = symbol;
    try {
      data.bars = market::history_5m(data_dir, symbol, start, now_ms, false, history);
    } catch (const std::exception& e) {
      throw std::runtime_error(symbol + ": " + e.what());
    }
    try {
      market::FundingSeries f = market::history_funding(data_dir, symbol, start, now_ms, false, history);
      data.funding = backtest::FundingRates(std::move(f.t), std::move(f.r));
    } catch (const std::exception& e) {
      logf("[search] {} 资金费率历史不可用，按固定费率 {} /小时计：{}", symbol,
           pyfmt::repr(backtest::FundingRates::kDefaultHourlyRate), e.what());
    }
    return data;
  };
}

StrategySearch::StrategySearch(Options options)
    : options_(std::move(options)), pool_(std::make_unique<async::WorkerPool>(std::max<std::size_t>(1, options_.threads))) {
  if (!options_.clock_ms) options_.clock_ms = [] { return orvex::now_ms(); };
  thread_ = std::thread([this] { driver(); });
  pthread_setname_np(thread_.native_handle(), "search-run");
}

StrategySearch::~StrategySearch() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [id, task] : tasks_) task->cancel_requested = true;
    queue_.clear();
  }
  wake_.notify_all();
  thread_.join();
  pool_->join();
}

std::string StrategySearch::start(SearchConfig config, std::int64_t now_ms) {
  const std::vector<ConfigError> errors = validate(config);
  if (!errors.empty()) throw std::invalid_argument(errors.front().message);
  auto task = std::make_shared<Task>();
  if (config.random_seed) {
    task->seed = *config.random_seed;
  } else {
    // A fresh seed, reported with the task so the run can be repeated; kept
    // below 2^53 so a browser holds it exactly.
    std::random_device rd;
    task->seed = ((std::uint64_t{rd()} << 32) ^ rd()) % kSeedSpan;
  }
  task->config = std::move(config);
  task->now_ms = now_ms;
  task->progress.generations = task->config.generations;

  std::lock_guard lock(mu_);
  gc_locked();
  std::size_t active = 0;
  for (const auto& [id, t] : tasks_) active += t->status == "running" ? 1 : 0;
  if (active >= kMaxActive) {
    throw SearchBusy("已有 " + std::to_string(active) + " 个搜索在运行或排队，请稍后再试");
  }
  task->created_at = options_.clock_ms();
  do {
    task->id = "search_" + std::to_string(now_ms) + "_" + std::to_string(++counter_);
  } while (tasks_.count(task->id) != 0);
  tasks_[task->id] = task;
  queue_.push_back(task);
  wake_.notify_one();
  return task->id;
}

std::optional<Json> StrategySearch::get(const std::string& task_id) {
  std::lock_guard lock(mu_);
  gc_locked();
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return std::nullopt;
  return view_locked(*it->second);
}

std::optional<Json> StrategySearch::cancel(const std::string& task_id) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return std::nullopt;
  Task& task = *it->second;
  if (task.status == "running" && !task.cancel_requested) {
    task.cancel_requested = true;
    if (!task.started) {
      queue_.erase(std::remove(queue_.begin(), queue_.end(), it->second), queue_.end());
      finish_locked(task, "cancelled", "已取消");
    }
  }
  return view_locked(task);
}

std::size_t StrategySearch::size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

Json StrategySearch::view_locked(const Task& t) const {
  Json config = to_json(t.config);
  config["random_seed"] = t.seed;
  const std::int64_t end = t.finished_at.value_or(options_.clock_ms());
  Json v = Json::object();
  v["task_id"] = t.id;
  v["status"] = t.status;
  v["phase"] = t.phase;
  v["config"] = std::move(config);
  v["progress"] = progress_json(t.progress, static_cast<double>(end - t.created_at) / 1000.0);
  v["created_at"] = t.created_at;
  v["finished_at"] = t.finished_at ? Json(*t.finished_at) : Json(nullptr);
  v["error"] = t.error ? Json(*t.error) : Json(nullptr);
  v["result"] = t.status == "done" ? t.result : Json(nullptr);
  return v;
}

void StrategySearch::gc_locked() {
  const std::int64_t now = options_.clock_ms();
  std::vector<std::shared_ptr<Task>> finished;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    const Task& t = *it->second;
    if (t.finished_at && now - *t.finished_at > kKeepMs) {
      it = tasks_.erase(it);
      continue;
    }
    if (t.finished_at) finished.push_back(it->second);
    ++it;
  }
  if (finished.size() <= kKeepFinished) return;
  std::stable_sort(finished.begin(), finished.end(),
                   [](const auto& a, const auto& b) { return *a->finished_at < *b->finished_at; });
  const std::size_t excess = finished.size() - kKeepFinished;
  for (std::size_t k = 0; k < excess; ++k) tasks_.erase(finished[k]->id);
}

void StrategySearch::finish_locked(Task& t, const std::string& status, const std::string& phase) {
  t.status = status;
  t.phase = phase;
  t.finished_at = options_.clock_ms();
  gc_locked();
}

void StrategySearch::driver() {
  for (;;) {
    std::shared_ptr<Task> task;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = queue_.front();
      queue_.pop_front();
      task->started = true;
      task->phase = "加载K线";
    }
    run(task);
  }
}

void StrategySearch::parallel_for(std::size_t count, const std::function<void(std::size_t)>& body) {
  if (count == 0) return;
  const std::size_t workers = std::min(std::max<std::size_t>(1, options_.threads), count);
  std::atomic<std::size_t> next{0};
  std::mutex done_mu;
  std::condition_variable done_cv;
  std::size_t running = workers;
  for (std::size_t w = 0; w < workers; ++w) {
    boost::asio::post(pool_->executor(), [&] {
      for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) body(i);
      std::lock_guard lock(done_mu);
      if (--running == 0) done_cv.notify_one();
    });
  }
  std::unique_lock lock(done_mu);
  done_cv.wait(lock, [&] { return running == 0; });
}

void StrategySearch::run(const std::shared_ptr<Task>& task) {
  SearchHooks hooks;
  hooks.cancelled = [this, task] {
    std::lock_guard lock(mu_);
    return task->cancel_requested;
  };
  hooks.progress = [this, task](const SearchProgress& p) {
    std::lock_guard lock(mu_);
    task->progress = p;
    task->phase = p.phase;
  };
  hooks.parallel = [this](std::size_t count, const std::function<void(std::size_t)>& body) {
    parallel_for(count, body);
  };

  std::optional<Json> result;
  std::string failure;
  bool cancelled = false;
  try {
    const SearchData data = options_.load(task->config.symbol, task->config.days, task->now_ms);
    if (hooks.cancelled()) throw SearchCancelled();
    result = run_search(task->config, task->seed, data, hooks);
  } catch (const SearchCancelled&) {
    cancelled = true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) logf("[search] 任务 {} 失败: {}", task->id, failure);

  std::lock_guard lock(mu_);
  if (cancelled) {
    finish_locked(*task, "cancelled", "已取消");
  } else if (result) {
    task->result = std::move(*result);
    task->progress.phase = "完成";
    finish_locked(*task, "done", "完成");
  } else {
    task->error = failure.empty() ? "未知错误" : failure;
    finish_locked(*task, "error", "失败");
  }
}

SavePlan plan_save(const std::optional<Json>& task, const SaveRequest& request) {
  SavePlan plan;
  if (!task || !task->is_object() || task->value("status", std::string()) != "done") {
    plan.error = "任务未完成或不存在";
    return plan;
  }
  const Json* chosen = nullptr;
  auto result = task->find("result");
  if (result != task->end() && result->is_object()) {
    auto top = result->find("top_strategies");
    if (top != result->end() && top->is_array()) {
      for (const Json& c : *top) {
        auto rank = c.find("rank");
        if (rank != c.end() && rank->is_number_integer() && rank->get<std::int64_t>() == request.rank) {
          chosen = &c;
          break;
        }
      }
    }
  }
  if (chosen == nullptr) {
    plan.error = "未找到排名 #" + std::to_string(request.rank) + " 的策略";
    return plan;
  }
  auto blocks = chosen->find("blocks");
  if (blocks == chosen->end() || !blocks->is_array() || blocks->empty()) {
    plan.error = "策略无积木配置";
    return plan;
  }
  plan.name = request.name.value_or("GA搜索结果 #" + std::to_string(request.rank));
  Json settings = Json::object();
  settings["name"] = plan.name;
  settings["threshold"] = request.threshold;
  settings["direction_rule"] = request.direction_rule;
  settings["rr_target"] = request.rr_target;
  settings["max_hold_bars"] = request.max_hold_bars;
  // Proves the configuration builds; the instance itself is not kept.
  (void)strategy::build_composite(*blocks, settings);

  plan.params["blocks"] = *blocks;
  plan.params["threshold"] = request.threshold;
  plan.params["direction_rule"] = request.direction_rule;
  plan.params["rr_target"] = request.rr_target;
  plan.params["max_hold_bars"] = request.max_hold_bars;
  double fitness = 0.0;
  auto f = chosen->find("fitness");
  if (f != chosen->end() && f->is_number()) fitness = f->get<double>();
  plan.description = "GA搜索排名#" + std::to_string(request.rank) + "，适应度 " + pyfmt::fixed(fitness, 3);
  return plan;
}

}  // namespace orvex::search
