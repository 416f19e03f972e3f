#pragma once
// The threading model: one event-loop thread owns all mutable state; blocking
// work runs on worker pools and hands its result back. This header is the
// only bridge between the two.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace orvex::async {

namespace asio = boost::asio;

namespace detail {
// One run_on_loop_sync call, settled exactly once: by running on the loop, or
// by the loop stopping first.
class PendingCall {
 public:
  virtual ~PendingCall() = default;
  // True for the one party that gets to settle the call.
  bool claim() { return !claimed_.exchange(true); }
  // Settles the waiter with LoopStopped unless the call already ran.
  virtual void abandon() = 0;

 private:
  std::atomic<bool> claimed_{false};
};
}  // namespace detail

// Thrown to a run_on_loop_sync caller whose work the loop will never run
// because the loop is stopping or has stopped.
class LoopStopped : public std::runtime_error {
 public:
  LoopStopped() : std::runtime_error("事件循环已停止，任务未执行") {}
};

// The one io_context and the thread that runs it.
class EventLoop {
 public:
  EventLoop() = default;
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  asio::io_context& context() { return ctx_; }
  asio::any_io_executor executor() { return ctx_.get_executor(); }

  // Runs the loop on the calling thread until stop() or until it runs out of
  // work; that thread becomes the loop thread. A loop that has stopped stays
  // stopped.
  void run();
  // Any thread. Work still queued will not run: every run_on_loop_sync
  // caller still waiting gets LoopStopped, and so does every later one.
  void stop();
  bool stopped() const { return ctx_.stopped(); }

  // True on the thread inside run(). Every loop-owned structure checks this.
  bool on_loop_thread() const { return loop_thread_.load() == std::this_thread::get_id(); }

  // run_on_loop_sync plumbing: admit() registers a call and is false once the
  // loop is stopping; retire() forgets a settled one.
  bool admit(const std::shared_ptr<detail::PendingCall>& call);
  void retire(const detail::PendingCall* call);
  // Calls waiting for the loop (diagnostics and tests).
  std::size_t waiting_calls() const;

 private:
  void abandon_waiting();

  asio::io_context ctx_{1};
  std::atomic<std::thread::id> loop_thread_{};
  mutable std::mutex calls_mutex_;
  bool stopping_ = false;  // guarded by calls_mutex_
  std::vector<std::shared_ptr<detail::PendingCall>> waiting_;  // guarded by calls_mutex_
};

// A bounded pool of threads for blocking work (SQLite, libcurl, files).
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads) : pool_(threads) {}
  ~WorkerPool() { join(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
  void join() {
    pool_.stop();
    pool_.join();
  }

 private:
  asio::thread_pool pool_;
};

namespace detail {
template <typename R>
using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;
}  // namespace detail

// co_await run_blocking(pool_executor, fn): runs fn on the pool and resumes
// the awaiting coroutine on its own executor with fn's result (or exception).
// Inputs are captured by value; the result is returned by value.
template <typename Executor, typename F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(Executor pool_ex, F fn) {
  using R = std::invoke_result_t<F>;
  using SlotT = detail::Slot<R>;
  auto initiation = [pool_ex](auto handler, F f) {
    auto handler_ex = asio::get_associated_executor(handler);
    auto guard = asio::make_work_guard(handler_ex);
    asio::post(pool_ex, [h = std::move(handler), f = std::move(f), guard = std::move(guard)]() mutable {
      std::exception_ptr ep;
      SlotT slot{};
      try {
        if constexpr (std::is_void_v<R>) {
          f();
        } else {
          slot.emplace(f());
        }
      } catch (...) {
        ep = std::current_exception();
      }
      auto ex = guard.get_executor();
      // The guard travels with the result and is released on the awaiting
      // side: once the result is handed over nothing here touches that
      // context, which its owner may destroy as soon as the awaiting
      // coroutine has resumed.
      asio::dispatch(ex, [h = std::move(h), ep, slot = std::move(slot), guard = std::move(guard)]() mutable {
        std::move(h)(ep, std::move(slot));
      });
    });
  };
  SlotT slot = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                             void(std::exception_ptr, SlotT)>(
      std::move(initiation), asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return std::move(*slot);
}

namespace detail {
template <typename R>
class PendingCallOf : public PendingCall {
 public:
  std::future<R> future() { return promise_.get_future(); }
  template <typename F>
  void run(F& fn) {
    if (!claim()) return;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise_.set_value();
      } else {
        promise_.set_value(fn());
      }
    } catch (...) {
      promise_.set_exception(std::current_exception());
    }
  }
  void abandon() override {
    if (claim()) promise_.set_exception(std::make_exception_ptr(LoopStopped()));
  }

 private:
  std::promise<R> promise_;
};
}  // namespace detail

// From a thread that is NOT the loop thread: runs fn on the loop and blocks
// until it has finished, returning its result or rethrowing its exception.
// This is how a worker serialises with loop-owned state. Throws LoopStopped
// when the loop stops (or has stopped) before fn ran, so no caller waits on
// a loop that will never run its work. A loop that has not started yet is
// waited for.
template <typename F>
std::invoke_result_t<F> run_on_loop_sync(EventLoop& loop, F fn) {
  using R = std::invoke_result_t<F>;
  if (loop.on_loop_thread()) return fn();
  auto call = std::make_shared<detail::PendingCallOf<R>>();
  std::future<R> fut = call->future();
  if (!loop.admit(call)) throw LoopStopped();
  asio::post(loop.context(), [&loop, call, f = std::move(fn)]() mutable {
    call->run(f);
    loop.retire(call.get());
  });
  struct Retire {
    EventLoop& loop;
    const detail::PendingCall* call;
    ~Retire() { loop.retire(call); }
  } retire{loop, call.get()};
  return fut.get();
}

}  // namespace orvex::async
