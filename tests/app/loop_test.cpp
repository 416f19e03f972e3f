// run_on_loop_sync against a loop that stops: the waiting thread is failed,
// never left waiting for work that will not run.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "async/loop.hpp"
#include "test_support.hpp"

namespace orvex::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One run_on_loop_sync call on a thread of its own. Its outcome is the
// value, "stopped" for LoopStopped, or the text of another exception.
class Caller {
 public:
  Caller(EventLoop& loop, std::function<int()> fn) : loop_(loop) {
    auto outcome = std::make_shared<std::promise<std::string>>();
    outcome_ = outcome->get_future();
    thread_ = std::thread([&loop, fn = std::move(fn), outcome] {
      try {
        outcome->set_value(std::to_string(run_on_loop_sync(loop, fn)));
      } catch (const LoopStopped&) {
        outcome->set_value("stopped");
      } catch (const std::exception& e) {
        outcome->set_value(e.what());
      }
    });
  }
  ~Caller() {
    if (outcome_.valid() && outcome_.wait_for(0s) != std::future_status::ready) {
      // Still waiting (the fault under test): run the queued work so the
      // thread can be joined.
      loop_.context().restart();
      loop_.context().poll();
    }
    thread_.join();
  }

  // The outcome; "waiting" if the call is still blocked after a generous
  // grace period (it should have ended at once).
  std::string outcome() {
    if (outcome_.wait_for(20s) != std::future_status::ready) return "waiting";
    return outcome_.get();
  }

 private:
  EventLoop& loop_;
  std::future<std::string> outcome_;
  std::thread thread_;
};

TEST(RunOnLoopSync, ACallAfterTheLoopStoppedFailsAtOnce) {
  EventLoop loop;
  loop.stop();
  bool ran = false;
  Caller call(loop, [&] {
    ran = true;
    return 1;
  });
  EXPECT_EQ(call.outcome(), "stopped");
  EXPECT_FALSE(ran);
}

TEST(RunOnLoopSync, ACallQueuedWhenTheLoopStopsIsFailed) {
  // The loop is busy in a handler while the call queues behind it; the loop
  // is then stopped from another thread or from the loop thread itself (as
  // the stop sequence does).
  for (bool stop_on_loop_thread : {false, true}) {
    SCOPED_TRACE(stop_on_loop_thread ? "stopped on the loop thread" : "stopped from another thread");
    EventLoop loop;
    auto guard = asio::make_work_guard(loop.context());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    asio::post(loop.context(), [&loop, released, stop_on_loop_thread] {
      released.wait();
      if (stop_on_loop_thread) loop.stop();
    });
    std::thread runner([&] { loop.run(); });

    bool ran = false;
    Caller call(loop, [&] {
      ran = true;
      return 1;
    });
    EXPECT_TRUE(testing::eventually([&] { return loop.waiting_calls() == 1; }));
    if (!stop_on_loop_thread) loop.stop();
    release.set_value();
    EXPECT_EQ(call.outcome(), "stopped");
    EXPECT_FALSE(ran);
    EXPECT_EQ(loop.waiting_calls(), 0u);
    runner.join();
  }
}

TEST(RunOnLoopSync, ACallTheLoopIsRunningKeepsItsResult) {
  EventLoop loop;
  auto guard = asio::make_work_guard(loop.context());
  std::thread runner([&] { loop.run(); });
  // Stopping the loop from inside the call does not take its result away.
  Caller stops_inside(loop, [&] {
    loop.stop();
    return 7;
  });
  EXPECT_EQ(stops_inside.outcome(), "7");
  runner.join();

  EventLoop other;
  auto other_guard = asio::make_work_guard(other.context());
  std::thread other_runner([&] { other.run(); });
  Caller fails(other, []() -> int { throw std::runtime_error("bad input"); });
  EXPECT_EQ(fails.outcome(), "bad input");
  Caller works(other, [] { return 42; });
  EXPECT_EQ(works.outcome(), "42");
  other.stop();
  other_runner.join();
}

}  // namespace
}  // namespace orvex::async
