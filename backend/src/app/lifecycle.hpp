#pragma once
// The ordered start and stop sequences. Later subsystems add their steps at
// assembly; each step finishes before the next begins.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvex::app {

using StepFn = std::function<boost::asio::awaitable<void>()>;

struct Step {
  std::string name;
  StepFn run;
};

class Lifecycle {
 public:
  void add_start(std::string name, StepFn fn) { start_.push_back({std::move(name), std::move(fn)}); }
  void add_stop(std::string name, StepFn fn) { stop_.push_back({std::move(name), std::move(fn)}); }
  // The step that ends the stop sequence, after every add_stop step however
  // late it was added (the database's final checkpoint). One; a second call
  // replaces it.
  void set_final_stop(std::string name, StepFn fn) { final_stop_ = Step{std::move(name), std::move(fn)}; }

  // Runs the start steps in order; the first failure ends the sequence and
  // is reported as "[main] 启动失败: {step}: {error}". True when all ran.
  boost::asio::awaitable<bool> run_start();
  // Runs every stop step in order, the final one last; a failing step is
  // logged as "[main] 停止步骤失败: {step}: {error}" and the next runs.
  boost::asio::awaitable<void> run_stop();

  const std::vector<Step>& start_steps() const { return start_; }
  const std::vector<Step>& stop_steps() const { return stop_; }

 private:
  std::vector<Step> start_;
  std::vector<Step> stop_;
  std::optional<Step> final_stop_;
};

// Convenience for steps that do not wait on anything.
StepFn sync_step(std::function<void()> fn);

}  // namespace orvex::app
