#pragma once
// Runs a fetcher's event loop on the test thread, one handler at a time,
// until what a test waits for holds; and a test clock whose sleeps return at
// once after moving it forward, so schedules run without waiting.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "async/loop.hpp"
#include "derivatives/cg_client.hpp"
#include "derivatives/pacer.hpp"

namespace orvex::derivatives::testing {

namespace asio = boost::asio;

// Seconds; sleeps are recorded and move it forward.
class TestClock {
 public:
  explicit TestClock(double start) : now_(start) {}
  double now() const { return now_.load(); }
  void set(double t) { now_ = t; }
  std::vector<double> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  void clear_sleeps() {
    std::lock_guard lock(mu_);
    sleeps_.clear();
  }
  std::function<double()> clock() {
    return [this] { return now(); };
  }
  SleepFn sleep() {
    return [this](double s) { return sleep_for(this, s); };
  }
  FetcherTiming timing() { return FetcherTiming{clock(), sleep()}; }
  // Sleeps of at least `s` are recorded but never end (the task then idles
  // as it would between passes, and the test drives passes itself).
  void hold_sleeps_from(double s) { hold_from_ = s; }

 private:
  static asio::awaitable<void> sleep_for(TestClock* self, double s) {
    {
      std::lock_guard lock(self->mu_);
      self->sleeps_.push_back(s);
    }
    if (s >= self->hold_from_) {
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
      co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    self->now_ = self->now_.load() + s;
  }

  std::atomic<double> now_;
  std::atomic<double> hold_from_{1e300};
  mutable std::mutex mu_;
  std::vector<double> sleeps_;
};

class LoopRunner {
 public:
  ~LoopRunner() { workers_.join(); }

  asio::io_context& ctx() { return ctx_; }
  asio::any_io_executor loop() { return ctx_.get_executor(); }
  asio::any_io_executor blocking() { return workers_.executor(); }

  // Runs loop handlers until `pred` holds (fails the test after 10 s).
  void run_until(const std::function<bool()>& pred) {
    ctx_.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition never held";
      ctx_.run_one_for(std::chrono::milliseconds(50));
    }
  }

  // Runs `aw` on the loop to its end.
  template <typename T>
  T run(asio::awaitable<T> aw) {
    std::future<T> done = asio::co_spawn(ctx_, std::move(aw), asio::use_future);
    run_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return done.get();
  }

  // Lets whatever is still queued run out.
  void drain() {
    ctx_.restart();
    ctx_.poll();
  }

 private:
  asio::io_context ctx_;
  async::WorkerPool workers_{2};
};

}  // namespace orvex::derivatives::testing
