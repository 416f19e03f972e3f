#include "app/lifecycle.hpp"

#include <exception>

#include "core/log.hpp"

namespace orvex::app {

namespace asio = boost::asio;

namespace {
std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "未知错误";
  }
}

asio::awaitable<void> run_sync(std::function<void()> fn) {
  fn();
  co_return;
}
}  // namespace

StepFn sync_step(std::function<void()> fn) {
  return [fn = std::move(fn)]() { return run_sync(fn); };
}

asio::awaitable<bool> Lifecycle::run_start() {
  for (const Step& step : start_) {
    std::exception_ptr failure;
    try {
      StepFn fn = step.run;
      co_await fn();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      logf("[main] 启动失败: {}: {}", step.name, describe(failure));
      co_return false;
    }
  }
  co_return true;
}

asio::awaitable<void> Lifecycle::run_stop() {
  std::vector<Step> steps = stop_;
  if (final_stop_) steps.push_back(*final_stop_);
  for (const Step& step : steps) {
    std::exception_ptr failure;
    try {
      StepFn fn = step.run;
      co_await fn();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) logf("[main] 停止步骤失败: {}: {}", step.name, describe(failure));
  }
}

}  // namespace orvex::app
