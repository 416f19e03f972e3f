#pragma once
// What the price tick, health monitor and monitor tests share: a fresh
// database and trading store on the test thread with a clock moved by hand,
// an io_context on the same thread to run the coroutines, a live feed fed
// exchange messages by hand, a recorder of pushes, and closers that book in
// the store at the mark (what the dryrun closer does), fail, throw or hold
// the close until the test lets it go.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "../trading/trading_fixture.hpp"
#include "config/settings.hpp"
#include "core/json.hpp"
#include "engine/close_result.hpp"
#include "engine/price_tick.hpp"
#include "market/feed.hpp"
#include "trading/store.hpp"

namespace orvex::engine::fixture {

namespace asio = boost::asio;
using trading::testing::kHourMs;
using trading::testing::kNoon;

struct Push {
  std::string type;
  Json data;
};

struct CloseCall {
  std::string id;
  double mark = 0.0;
  std::string reason;
};

// A closer the test steers. `book`: closes in the store at the mark, as the
// dryrun closer does (not_open when the store no longer has the position).
class TestCloser {
 public:
  enum class Mode { book, fail, raise, hold, in_flight };

  TestCloser(asio::io_context& ctx, trading::Store& store) : store_(store), gate_(ctx) {}

  Mode mode = Mode::book;
  std::vector<CloseCall> calls;

  CloseFn fn() {
    return [this](std::string id, double mark, std::string reason) {
      return close(std::move(id), mark, std::move(reason));
    };
  }
  // Lets every held close go on (booking at the mark).
  void release() { gate_.cancel(); }

 private:
  asio::awaitable<CloseResult> close(std::string id, double mark, std::string reason) {
    calls.push_back({id, mark, reason});
    if (mode == Mode::hold) {
      // One gate for every held close (setting it again would let the
      // waiting ones go).
      const auto never = asio::steady_timer::time_point::max();
      if (gate_.expiry() != never) gate_.expires_at(never);
      co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (mode == Mode::fail) co_return CloseResult{CloseStatus::failed, std::nullopt, "交易所拒单"};
    if (mode == Mode::in_flight) co_return CloseResult{CloseStatus::in_flight, std::nullopt, ""};
    if (mode == Mode::raise) throw std::runtime_error("磁盘已满");
    std::optional<trading::Position> closed = store_.close_position(id, mark, reason);
    if (!closed) co_return CloseResult{CloseStatus::not_open, std::nullopt, "no open position"};
    co_return CloseResult{CloseStatus::closed, std::move(closed), ""};
  }

  trading::Store& store_;
  asio::steady_timer gate_;
};

class MonitorTest : public trading::testing::TradingDbTest {
 protected:
  void SetUp() override {
    TradingDbTest::SetUp();
    saved_mode_ = config::settings().MODE.get();
    saved_url_ = config::settings().SIGNING_SERVICE_URL.get();
    config::settings().MODE.set("dryrun");
    store_ = std::make_unique<trading::Store>(trading::ThreadAffinity::bound_to_current_thread(), 1000.0,
                                              clock_.clock());
    closer_ = std::make_unique<TestCloser>(ctx_, *store_);
  }
  void TearDown() override {
    config::settings().MODE.set(saved_mode_);
    config::settings().SIGNING_SERVICE_URL.set(saved_url_);
    closer_.reset();
    store_.reset();
    TradingDbTest::TearDown();
  }

  // Runs `a` on the test thread's io_context until it has finished; work it
  // started and that is still waiting (a held close) stays queued.
  template <typename T>
  T run(asio::awaitable<T> a) {
    auto fut = asio::co_spawn(ctx_, std::move(a), asio::use_future);
    ctx_.restart();
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (ctx_.run_one() == 0) throw std::logic_error("the coroutine can never finish: nothing left to run");
    }
    return fut.get();
  }
  // Runs whatever is ready now (close tasks the tick started).
  void drain() {
    ctx_.restart();
    ctx_.poll();
  }

  PushFn recorder() {
    return [this](const std::string& type, const Json& data) { pushes_.push_back({type, data}); };
  }
  std::vector<Json> pushed(const std::string& type) const {
    std::vector<Json> out;
    for (const Push& p : pushes_) {
      if (p.type == type) out.push_back(p.data);
    }
    return out;
  }

  // Feed prices as the exchange sends them: {"BTC": "95.0"}.
  void set_mids(const Json& mids) {
    feed_.handle_message(dump_json(Json{{"channel", "allMids"}, {"data", {{"mids", mids}}}}));
  }

  trading::Position position(std::string id, std::string side, double entry, double stop_loss, double take_profit,
                             std::int64_t max_hold_until = 0, std::string symbol = "BTC-PERP") {
    trading::Position p = trading::testing::make_position(std::move(id), std::move(side), entry, 1000.0,
                                                          std::move(symbol));
    p.stop_loss = stop_loss;
    p.take_profit = take_profit;
    p.max_hold_until = max_hold_until;
    return p;
  }

  asio::io_context ctx_;
  market::HyperliquidFeed feed_{{"BTC-PERP", "ETH-PERP"}};
  std::unique_ptr<trading::Store> store_;
  std::unique_ptr<TestCloser> closer_;
  std::vector<Push> pushes_;

 private:
  std::string saved_mode_;
  std::string saved_url_;
};

}  // namespace orvex::engine::fixture
