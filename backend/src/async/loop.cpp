#include "async/loop.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>

namespace orvex::async {

EventLoop::~EventLoop() {
  // Destroying the context drops queued work without running it.
  abandon_waiting();
}

void EventLoop::run() {
  loop_thread_.store(std::this_thread::get_id());
  ctx_.run();
  loop_thread_.store(std::thread::id{});
  // However run() ended (stop(), out of work, the context stopped directly),
  // nothing queued now will run.
  abandon_waiting();
}

void EventLoop::stop() {
  abandon_waiting();
  ctx_.stop();
}

void EventLoop::abandon_waiting() {
  std::vector<std::shared_ptr<detail::PendingCall>> waiting;
  {
    std::lock_guard lock(calls_mutex_);
    stopping_ = true;
    waiting.swap(waiting_);
  }
  // A call the loop is running right now has been claimed and keeps its
  // result; the rest fail.
  for (const auto& call : waiting) call->abandon();
}

bool EventLoop::admit(const std::shared_ptr<detail::PendingCall>& call) {
  std::lock_guard lock(calls_mutex_);
  if (stopping_) return false;
  waiting_.push_back(call);
  return true;
}

void EventLoop::retire(const detail::PendingCall* call) {
  std::lock_guard lock(calls_mutex_);
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [call](const auto& c) { return c.get() == call; });
  if (it != waiting_.end()) waiting_.erase(it);
}

std::size_t EventLoop::waiting_calls() const {
  std::lock_guard lock(calls_mutex_);
  return waiting_.size();
}

}  // namespace orvex::async
