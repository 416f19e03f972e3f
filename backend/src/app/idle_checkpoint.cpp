#include "app/idle_checkpoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>

#include "core/log.hpp"

namespace orvex::app {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {
persistence::CheckpointResult checkpoint_without_waiting() {
  return persistence::checkpoint_truncate(persistence::CheckpointWait::kNever);
}
}  // namespace

IdleCheckpoint::IdleCheckpoint(async::EventLoop& loop, asio::thread_pool::executor_type workers,
                               Options options)
    : workers_(workers), options_(options), timer_(loop.context()) {}

bool IdleCheckpoint::due(const persistence::WriteActivity& activity, std::uint64_t folded,
                         steady_clock::time_point now, std::chrono::milliseconds quiet) {
  return activity.commits != folded && now - activity.last_commit >= quiet;
}

asio::awaitable<void> IdleCheckpoint::run() {
  // Commits already in quillet.db. 0 at first: the start has written.
  std::uint64_t folded = 0;
  while (!stopped_) {
    timer_.expires_after(options_.poll);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (stopped_) break;
    const persistence::WriteActivity activity = persistence::write_activity();
    if (!due(activity, folded, steady_clock::now(), options_.quiet)) continue;

    persistence::CheckpointResult result;
    std::string error;
    try {
      result = co_await async::run_blocking(workers_, &checkpoint_without_waiting);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) {
      if (!failing_) logf("[main] 数据库空闲检查点失败，稍后重试: {}", error);
      failing_ = true;
      continue;
    }
    failing_ = false;
    // Incomplete: someone was using the database; the next look tries again.
    if (result.complete) folded = activity.commits;
  }
}

void IdleCheckpoint::stop() {
  stopped_ = true;
  timer_.cancel();
}

}  // namespace orvex::app
