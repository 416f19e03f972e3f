#pragma once
// Folds quillet.db-wal into quillet.db once the database has been quiet for
// a while, so that the main file alone is a whole, current database while the
// workbench runs — and after it ends without the orderly stop (closing the
// launcher's window).
//
// The checkpoint never runs on the event loop: a task on the loop notices
// the quiet and hands one checkpoint to a worker. That checkpoint never
// waits: when a writer or a reader is in the way it gives up at once and the
// next quiet period tries again, so it neither races a write (SQLite
// serialises the two) nor holds the write lock while it waits, which would
// make a write from the loop wait behind it. A write from the loop can only
// queue behind the copy itself, which is small because it follows every
// quiet period.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>

#include "async/loop.hpp"
#include "persistence/db.hpp"

namespace orvex::app {

class IdleCheckpoint {
 public:
  // No commit for this long counts as quiet.
  static constexpr std::chrono::milliseconds kDefaultQuiet{5000};
  // How often the loop task looks at the write activity.
  static constexpr std::chrono::milliseconds kDefaultPoll{1000};

  struct Options {
    std::chrono::milliseconds quiet = kDefaultQuiet;
    std::chrono::milliseconds poll = kDefaultPoll;
  };

  IdleCheckpoint(async::EventLoop& loop, boost::asio::thread_pool::executor_type workers, Options options);
  IdleCheckpoint(async::EventLoop& loop, boost::asio::thread_pool::executor_type workers)
      : IdleCheckpoint(loop, workers, Options{}) {}

  // True when commits newer than `folded` (the commit count at the last
  // complete checkpoint) exist and the last was at least `quiet` before `now`.
  static bool due(const persistence::WriteActivity& activity, std::uint64_t folded,
                  std::chrono::steady_clock::time_point now, std::chrono::milliseconds quiet);

  // The loop task: runs until stop(). Spawn it once, on the loop.
  boost::asio::awaitable<void> run();
  // Loop thread: ends run() at its next wake-up (a checkpoint in flight on
  // a worker finishes first; the final checkpoint of the stop waits for it).
  void stop();

 private:
  boost::asio::thread_pool::executor_type workers_;
  Options options_;
  boost::asio::steady_timer timer_;
  bool stopped_ = false;
  bool failing_ = false;  // the last attempt failed (logged once until one succeeds)
};

}  // namespace orvex::app
