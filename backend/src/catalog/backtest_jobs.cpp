#include "catalog/backtest_jobs.hpp"

#include <pthread.h>

#include <algorithm>

#include "backtest/backtester.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/pyfmt.hpp"

namespace orvex::catalog {
namespace {

std::string join_errors(const Json& errors) {
  std::string out;
  for (const Json& e : errors) {
    if (!out.empty()) out += "; ";
    out += e.value("error", std::string());
  }
  return out;
}

}  // namespace

JobBackend service_backend(std::shared_ptr<const BacktestService> service) {
  JobBackend b;
  b.resolve = [](const backtest::BacktestRequest& r) { return BacktestService::resolve_strategy(r); };
  b.run_symbol = [service](const backtest::BacktestRequest& r, const std::string& symbol,
                           std::int64_t submitted_ms, const BacktestService::StrategyRef& ref,
                           const RunHooks& hooks) {
    return service->run_single_symbol(r, symbol, submitted_ms, ref.record, ref.name, ref.id, hooks);
  };
  return b;
}

BacktestJobs::BacktestJobs(JobBackend backend, std::function<std::int64_t()> clock_ms)
    : backend_(std::move(backend)), clock_ms_(std::move(clock_ms)) {
  if (!clock_ms_) clock_ms_ = [] { return orvex::now_ms(); };
  for (std::size_t k = 0; k < kThreads; ++k) {
    threads_.emplace_back([this] { worker(); });
    const std::string name = "bt-job-" + std::to_string(k + 1);
    pthread_setname_np(threads_.back().native_handle(), name.c_str());
  }
}

BacktestJobs::~BacktestJobs() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [id, job] : jobs_) job->cancel_requested = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

double BacktestJobs::now_s() const { return static_cast<double>(clock_ms_()) / 1000.0; }

Json BacktestJobs::submit(const backtest::BacktestRequest& request, std::int64_t now_ms) {
  auto job = std::make_shared<Job>();
  job->symbols = request.symbol_list();
  job->request = request;
  job->submitted_ms = now_ms;
  job->total = static_cast<std::int64_t>(job->symbols.size());
  job->created_at = static_cast<double>(now_ms) / 1000.0;

  std::lock_guard lock(mu_);
  // "job_{ms}_{jobs held}"; when two jobs meet in one millisecond with the
  // table unchanged, the count moves on until the id is free.
  std::size_t n = jobs_.size();
  do {
    job->job_id = "job_" + std::to_string(now_ms) + "_" + std::to_string(n++);
  } while (jobs_.count(job->job_id) != 0);
  jobs_[job->job_id] = job;
  gc_locked();
  queue_.push_back(job);
  wake_.notify_one();
  return view_locked(*job);
}

std::optional<Json> BacktestJobs::get(const std::string& job_id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return std::nullopt;
  return view_locked(*it->second);
}

std::optional<Json> BacktestJobs::cancel(const std::string& job_id) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return std::nullopt;
  Job& job = *it->second;
  if (job.status == "running" && !job.cancel_requested) {
    job.cancel_requested = true;
    if (!job.started) {
      queue_.erase(std::remove(queue_.begin(), queue_.end(), it->second), queue_.end());
      finish_locked(job);
    }
  }
  return view_locked(job);
}

std::size_t BacktestJobs::size() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

Json BacktestJobs::view_locked(const Job& job) const {
  Json v = Json::object();
  v["job_id"] = job.job_id;
  v["status"] = job.status;
  v["total"] = job.total;
  v["completed"] = job.completed;
  v["phase"] = job.phase;
  double progress = 1.0;
  if ((job.status == "running" || job.status == "cancelled") && job.total > 0) {
    progress = std::min(1.0, (static_cast<double>(job.completed) + job.symbol_progress) /
                                 static_cast<double>(job.total));
  }
  v["progress"] = pyfmt::round(progress, 4);
  v["results"] = job.results;
  v["errors"] = job.errors;
  const double end = job.finished_at.value_or(now_s());
  v["elapsed_s"] = pyfmt::round(end - job.created_at, 1);
  v["message"] = job.message ? Json(*job.message) : Json(nullptr);
  return v;
}

void BacktestJobs::gc_locked() {
  if (jobs_.size() <= kKeepJobs) return;
  std::vector<std::shared_ptr<Job>> finished;
  for (const auto& [id, job] : jobs_) {
    if (job->status != "running") finished.push_back(job);
  }
  std::stable_sort(finished.begin(), finished.end(), [](const auto& a, const auto& b) {
    return a->finished_at.value_or(a->created_at) < b->finished_at.value_or(b->created_at);
  });
  const std::size_t excess = jobs_.size() - kKeepJobs;
  for (std::size_t k = 0; k < excess && k < finished.size(); ++k) jobs_.erase(finished[k]->job_id);
}

void BacktestJobs::finish_locked(Job& job) {
  job.finished_at = now_s();
  if (job.cancel_requested && job.completed < job.total) {
    job.status = "cancelled";
    job.phase = "已取消";
    job.message = "已取消";
  } else if (!job.results.empty()) {
    job.status = "done";
    job.phase = "完成";
  } else {
    job.status = "error";
    job.phase = "失败";
    const std::string joined = join_errors(job.errors);
    job.message = joined.empty() ? "无结果" : joined;
  }
}

void BacktestJobs::worker() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = queue_.front();
      queue_.pop_front();
      job->started = true;
    }
    run_job(job);
  }
}

void BacktestJobs::run_job(const std::shared_ptr<Job>& job) {
  BacktestService::StrategyRef ref;
  try {
    ref = backend_.resolve(job->request);
  } catch (const std::exception& e) {
    logf("[backtest] 任务 {} 读取策略失败: {}", job->job_id, e.what());
    std::lock_guard lock(mu_);
    for (const std::string& symbol : job->symbols) {
      job->errors.push_back(Json{{"symbol", symbol}, {"error", std::string("内部错误: ") + e.what()}});
    }
    job->completed = job->total;
    finish_locked(*job);
    return;
  }

  RunHooks hooks;
  hooks.progress = [this, job](double fraction) {
    std::lock_guard lock(mu_);
    job->symbol_progress = std::clamp(fraction, 0.0, 1.0);
    return !job->cancel_requested;
  };
  for (const std::string& symbol : job->symbols) {
    {
      std::lock_guard lock(mu_);
      if (job->cancel_requested) break;
      job->phase = "回测 " + symbol + "（" + std::to_string(job->completed + 1) + "/" +
                   std::to_string(job->total) + "）";
      job->symbol_progress = 0.0;
    }
    bool cancelled = false;
    try {
      Json answer = backend_.run_symbol(job->request, symbol, job->submitted_ms, ref, hooks);
      Json entry = Json::object();
      entry["id"] = answer.value("id", std::string());
      entry["symbol"] = symbol;
      entry["summary"] = answer.contains("summary") ? answer["summary"] : Json(nullptr);
      std::lock_guard lock(mu_);
      job->results.push_back(std::move(entry));
    } catch (const backtest::Cancelled&) {
      cancelled = true;
    } catch (const backtest::BacktestValidationError& e) {
      std::lock_guard lock(mu_);
      job->errors.push_back(Json{{"symbol", symbol}, {"error", e.what()}});
    } catch (const backtest::BacktestMarketDataError& e) {
      std::lock_guard lock(mu_);
      job->errors.push_back(Json{{"symbol", symbol}, {"error", e.what()}});
    } catch (const std::exception& e) {
      logf("[backtest] 任务 {} {} 内部错误: {}", job->job_id, symbol, e.what());
      std::lock_guard lock(mu_);
      job->errors.push_back(Json{{"symbol", symbol}, {"error", std::string("内部错误: ") + e.what()}});
    }
    std::lock_guard lock(mu_);
    if (cancelled) break;
    ++job->completed;
    job->symbol_progress = 0.0;
  }
  std::lock_guard lock(mu_);
  finish_locked(*job);
}

}  // namespace orvex::catalog
