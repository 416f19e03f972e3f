#pragma once
// A live feed on its own event-loop thread with recording actions, for tests
// that drive a whole feed against a local exchange.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <fmt/format.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/loop.hpp"
#include "core/json.hpp"
#include "market/feed.hpp"
#include "test_support.hpp"

namespace orvex::market {

namespace asio = boost::asio;

inline constexpr std::int64_t kCandle5mMs = 300'000;

// A candle message as the exchange sends it: prices as texts, times as integers.
inline std::string candle(const std::string& coin, std::int64_t t, double o, double h, double l, double c) {
  Json data = Json::object();
  data["t"] = t;
  data["T"] = t + kCandle5mMs - 1;
  data["s"] = coin;
  data["i"] = "5m";
  data["o"] = fmt::format("{}", o);
  data["c"] = fmt::format("{}", c);
  data["h"] = fmt::format("{}", h);
  data["l"] = fmt::format("{}", l);
  data["v"] = "12.5";
  data["n"] = 42;
  return dump_json(Json{{"channel", "candle"}, {"data", data}});
}

// A feed running on its own event loop thread, with recording actions.
class FeedRig {
 public:
  FeedRig(std::vector<std::string> symbols, FeedOptions options)
      : work_(asio::make_work_guard(loop_.context())), thread_([this] { loop_.run(); }) {
    // Tests never wait the real five seconds unless they ask for a pause.
    if (options.reconnect_delay == FeedOptions{}.reconnect_delay)
      options.reconnect_delay = std::chrono::milliseconds(50);
    options.min_connection_interval = std::chrono::milliseconds(0);
    feed_ = std::make_unique<HyperliquidFeed>(std::move(symbols), std::move(options));
  }

  ~FeedRig() {
    finish();
    work_.reset();
    loop_.stop();
    thread_.join();
  }

  template <typename F>
  auto on_loop(F fn) {
    return async::run_on_loop_sync(loop_, std::move(fn));
  }

  void start(bool with_update = true, bool with_close = true) {
    started_ = true;
    on_loop([this, with_update, with_close] {
      asio::co_spawn(loop_.context(), run_feed(this, with_update, with_close), asio::detached);
    });
  }

  // stop() then cancel(), as the application's stop sequence does; true when
  // the task returned promptly.
  bool finish() {
    if (!started_ || done_) return true;
    on_loop([this] {
      feed_->stop();
      feed_->cancel();
    });
    return orvex::testing::eventually([this] { return done_.load(); }, std::chrono::seconds(2));
  }

  HyperliquidFeed& feed() { return *feed_; }
  FeedStats stats() {
    return on_loop([this] { return feed_->stats(); });
  }
  bool connected() { return feed_->is_connected(); }
  int updates() const { return updates_.load(); }
  std::vector<std::string> closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }
  bool done() const { return done_.load(); }
  // The feed's save_candles(), run on its loop; its answer.
  bool save_candles() {
    std::promise<bool> result;
    auto answer = result.get_future();
    on_loop([this, &result] { asio::co_spawn(loop_.context(), save(this, &result), asio::detached); });
    return answer.get();
  }
  void set_update_throws(bool v) { update_throws_ = v; }

 private:
  static asio::awaitable<void> run_feed(FeedRig* rig, bool with_update, bool with_close) {
    HyperliquidFeed::UpdateCallback update;
    HyperliquidFeed::CloseCallback close;
    if (with_update) update = [rig](HyperliquidFeed& f) { return on_update(rig, &f); };
    if (with_close) close = [rig](std::string s) { return on_close(rig, std::move(s)); };
    co_await rig->feed_->run(std::move(update), std::move(close));
    rig->done_ = true;
  }

  static asio::awaitable<void> save(FeedRig* rig, std::promise<bool>* result) {
    const bool ok = co_await rig->feed_->save_candles();
    result->set_value(ok);
  }

  static asio::awaitable<void> on_update(FeedRig* rig, HyperliquidFeed* /*feed*/) {
    ++rig->updates_;
    if (rig->update_throws_) throw std::runtime_error("price tick exploded");
    co_return;
  }

  static asio::awaitable<void> on_close(FeedRig* rig, std::string symbol) {
    std::lock_guard lock(rig->mu_);
    rig->closes_.push_back(std::move(symbol));
    co_return;
  }

  async::EventLoop loop_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::unique_ptr<HyperliquidFeed> feed_;
  std::atomic<bool> started_{false};
  std::atomic<bool> done_{false};
  std::atomic<int> updates_{0};
  std::atomic<bool> update_throws_{false};
  std::mutex mu_;
  std::vector<std::string> closes_;
};

}  // namespace orvex::market
