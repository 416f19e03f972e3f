// The position closer in live mode against a fake signing service on
// 127.0.0.1 (the real adapter sends the reduce-only orders), and in dryrun.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cmath>
#include <memory>

#include "../market/fake_http.hpp"
#include "async/loop.hpp"
#include "engine/position_closer.hpp"
#include "execution/signing_adapter.hpp"
#include "trading/store.hpp"
#include "trading_fixture.hpp"

// g++ 12 reports a mismatched new/delete when it inlines Asio's recycling
// frame allocator into coroutines returning large records; the pair is
// Asio's own (operator new/delete of awaitable_frame_base), so the warning
// is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvex::engine {
namespace {

namespace asio = boost::asio;
using orvex::testing::FakeHttpServer;
using orvex::testing::FakeRequest;
using orvex::testing::FakeResponse;
using trading::testing::make_position;

// Exercises PositionCloser wired to a real SigningAdapter that posts close orders to a local
// FakeHttpServer, or in dryrun books at the mark with no request. Each test calls start() to build
// the adapter and closer, opens one long with open_long(), and runs closer coroutines to
// completion through run(). The test clock feeds both the store and the closer's now_ms, so
// back-off deadlines are checked by moving clock_.now by hand. Results are read from the
// CloseResult, the store, the server's recorded requests and the pushes list. answer() builds a
// 200 JSON response, with an optional delay before it is sent.
FakeResponse answer(std::string body, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  return FakeResponse{200, std::move(body), {}, "application/json", delay};
}

class CloserTest : public trading::testing::TradingDbTest {
 protected:
  // The store is bound to the test thread and uses the fixture's clock, the same clock the
  // closer's now_ms reads.
  void SetUp() override {
    TradingDbTest::SetUp();
    store_ = std::make_unique<trading::Store>(trading::ThreadAffinity::bound_to_current_thread(), 10'000.0,
                                              clock_.clock());
  }

  // Both the adapter's execution mode and the closer's mode return the same fixed string. "dryrun"
  // must book without calling place_close over HTTP.
  void start(const std::string& url, std::string mode = "live") {
    execution::ExecutionSettings es;
    es.mode = [mode] { return mode; };
    adapter_ = std::make_unique<execution::SigningAdapter>(url, 5.0, pool_.executor(), es);
    PositionCloser::Deps d;
    d.store = store_.get();
    // Forwards each close request to the adapter's async call, so the request body sent to the
    // server is built by the real adapter.
    d.place_close = [a = adapter_.get()](std::string symbol, std::string side, double size,
                                         std::optional<double> mark) {
      return a->place_close_async(std::move(symbol), std::move(side), size, mark);
    };
    d.mode = [mode] { return mode; };
    d.push = [this](const std::string& type, const Json& data) { pushes_.push_back({type, data}); };
    // The closer reads time only through this lambda, so back-off deadlines move only when the
    // test sets clock_.now.
    d.now_ms = [this] { return clock_.now; };
    closer_ = std::make_unique<PositionCloser>(std::move(d));
  }

  // One long of 0.016 BTC at 60,000 (1,000 USD notional), fee 0.45 paid.
  void open_long(const std::string& id = "pos_1") {
    // Sizes are set so that 0.016 contracts at 60,000 is 960 of margin-adjusted notional per
    // make_position. The 0.45 fee already paid enters the realized PnL.
    trading::Position p = make_position(id, "long", 60'000.0, 960.0);
    p.size_contracts = 0.016;
    p.fees_paid = 0.45;
    store_->open_position(p);
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    auto fut = asio::co_spawn(loop_.context(), std::move(task), asio::use_future);
    loop_.context().restart();
    loop_.run();
    return fut.get();
  }
  // Every automatic close in these tests uses the "stop_loss" reason.
  CloseResult close(const std::string& id, double mark) { return run(closer_->close(id, mark, "stop_loss")); }

  std::vector<std::string> event_titles() const {
    std::vector<std::string> out;
    for (const trading::Event& e : store_->events()) out.push_back(e.title);
    return out;
  }

  async::EventLoop loop_;
  async::WorkerPool pool_{2};
  std::unique_ptr<trading::Store> store_;
  std::unique_ptr<execution::SigningAdapter> adapter_;
  std::unique_ptr<PositionCloser> closer_;
  std::vector<std::pair<std::string, Json>> pushes_;
};

// In dryrun the close price is the mark passed in. After the close the position is gone, so a
// second close reports not_open.
TEST_F(CloserTest, DryrunClosesAtTheMarkWithoutAnOrder) {
  FakeHttpServer svc([](const FakeRequest&, std::size_t) { return answer(R"({"ok":true})"); });
  start(svc.url(), "dryrun");
  open_long();
  const CloseResult r = close("pos_1", 59'000.0);
  ASSERT_EQ(r.status, CloseStatus::closed);
  EXPECT_DOUBLE_EQ(*r.position->close_price, 59'000.0);
  EXPECT_EQ(svc.request_count(), 0u);
  // The position was removed by the first close, so nothing remains to close.
  EXPECT_EQ(close("pos_1", 59'000.0).status, CloseStatus::not_open);
}

TEST_F(CloserTest, LiveBooksTheCloseAtTheFillPriceWithItsFeeOnlyAfterTheOrderFilled) {
  FakeHttpServer svc([](const FakeRequest&, std::size_t) {
    return answer(R"({"order_id":"c1","price":58800,"fee_usd":0.42,"ok":true,"size":0.016})");
  });
  start(svc.url());
  open_long();
  const CloseResult r = close("pos_1", 59'000.0);
  ASSERT_EQ(r.status, CloseStatus::closed) << r.reason;
  ASSERT_EQ(svc.request_count(), 1u);
  const Json body = Json::parse(svc.requests()[0].body);
  // Closing a long sends a reduce-only short for the full 0.016 contracts, and the booked price is
  // the fill's 58800 rather than the 59000 mark.
  EXPECT_EQ(body["side"], "short");
  EXPECT_EQ(body["reduce_only"], true);
  EXPECT_DOUBLE_EQ(body["size"].get<double>(), 0.016);
  EXPECT_DOUBLE_EQ(*r.position->close_price, 58'800.0);
  // 960 × (58800/60000 − 1) = −19.2, less 0.45 + 0.42 of fees.
  EXPECT_DOUBLE_EQ(*r.position->realized_pnl, -20.07);
  // After booking, the position is no longer found in the store.
  EXPECT_EQ(store_->find_position("pos_1"), nullptr);
}

TEST_F(CloserTest, AFailedOrderKeepsThePositionRecordsEachKindOnceAndBacksOff) {
  // The first three requests get HTTP 500 and every later one is answered as filled.
  int failing = 3;
  FakeHttpServer svc([&failing](const FakeRequest&, std::size_t) {
    if (failing-- > 0) return FakeResponse{500, "down", {}, "text/plain", {}};
    return answer(R"({"order_id":"c2","price":59000,"fee_usd":0.4,"ok":true})");
  });
  start(svc.url());
  open_long();

  // The first close uses the first 500. The position stays open and the next try is scheduled one
  // first back-off after now.
  CloseResult r = close("pos_1", 59'000.0);
  EXPECT_EQ(r.status, CloseStatus::failed);
  EXPECT_TRUE(r.reason.starts_with("签名服务不可达：")) << r.reason;
  ASSERT_NE(store_->find_position("pos_1"), nullptr);
  EXPECT_EQ(closer_->retry_at("pos_1"), clock_.now + PositionCloser::kFirstBackoffMs);

  // Within the back-off: nothing is sent.
  clock_.now += 4'999;
  // 4999 ms later the deferred close sends nothing. The step of one more millisecond below reaches
  // the deadline exactly, which this test takes to be 5000 ms.
  EXPECT_EQ(close("pos_1", 59'000.0).status, CloseStatus::deferred);
  EXPECT_EQ(svc.request_count(), 1u);

  // After it: tried again; the same failure is not journaled twice and the
  // wait doubles.
  clock_.now += 1;
  // The second failure uses the second 500 and doubles the wait. The journal and the push list
  // still hold one failure each.
  EXPECT_EQ(close("pos_1", 59'000.0).status, CloseStatus::failed);
  EXPECT_EQ(closer_->retry_at("pos_1"), clock_.now + 2 * PositionCloser::kFirstBackoffMs);
  std::size_t failures = 0;
  for (const std::string& t : event_titles()) failures += t.starts_with("平仓失败 BTC-PERP 多：") ? 1 : 0;
  EXPECT_EQ(failures, 1u);
  EXPECT_EQ(pushes_.size(), 1u);

  // A manual close does not wait for the back-off.
  r = run(closer_->close_manual("pos_1", 59'000.0, "manual"));
  EXPECT_EQ(r.status, CloseStatus::failed);
  // A manual close ignores the back-off and sends at once. It uses the third 500, so three
  // requests have now been sent.
  EXPECT_EQ(svc.request_count(), 3u);
  // The fourth request fills. The close is booked and the retry deadline is cleared to 0.
  r = run(closer_->close_manual("pos_1", 59'000.0, "manual"));
  ASSERT_EQ(r.status, CloseStatus::closed);
  EXPECT_EQ(closer_->retry_at("pos_1"), 0);
}

TEST_F(CloserTest, BackOffIsCappedAtFiveMinutes) {
  FakeHttpServer svc([](const FakeRequest&, std::size_t) { return FakeResponse{500, "down", {}, "text/plain", {}}; });
  start(svc.url());
  open_long();
  // Each loop jumps to the exact retry time, so every close is sent and fails, doubling the wait
  // each time. Ten doublings exceed the cap, which the next failure must then use.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(close("pos_1", 59'000.0).status, CloseStatus::failed);
    clock_.now = closer_->retry_at("pos_1");
  }
  close("pos_1", 59'000.0);
  EXPECT_EQ(closer_->retry_at("pos_1") - clock_.now, PositionCloser::kMaxBackoffMs);
}

TEST_F(CloserTest, APartialFillSendsOnlyTheRestNextAndBooksTheWeightedPrice) {
  // The first order fills only 0.004 of 0.016. Every later order fills 0.012 at 58000.
  FakeHttpServer svc([](const FakeRequest&, std::size_t i) {
    if (i == 0) return answer(R"({"order_id":"p1","price":59000,"fee_usd":0.1,"ok":true,"size":0.004})");
    return answer(R"({"order_id":"p2","price":58000,"fee_usd":0.3,"ok":true,"size":0.012})");
  });
  start(svc.url());
  open_long();
  // A partial fill counts as failed, and the position stays open with the rest still to close.
  CloseResult r = close("pos_1", 59'000.0);
  EXPECT_EQ(r.status, CloseStatus::failed);
  EXPECT_TRUE(r.reason.starts_with("部分成交")) << r.reason;
  ASSERT_NE(store_->find_position("pos_1"), nullptr);

  clock_.now = closer_->retry_at("pos_1");
  r = close("pos_1", 58'000.0);
  ASSERT_EQ(r.status, CloseStatus::closed) << r.reason;
  // The retry sends only the remaining 0.012, not the original size.
  EXPECT_NEAR(Json::parse(svc.requests()[1].body)["size"].get<double>(), 0.012, 1e-12);
  // (0.004 × 59000 + 0.012 × 58000) / 0.016 = 58250.
  EXPECT_DOUBLE_EQ(*r.position->close_price, 58'250.0);
  // The two order fees add to the 0.45 already paid on the position.
  EXPECT_NEAR(r.position->fees_paid, 0.45 + 0.1 + 0.3, 1e-9);
}

TEST_F(CloserTest, ASecondCloseWhileTheOrderIsOutSendsNothing) {
  FakeHttpServer svc([](const FakeRequest&, std::size_t) {
    return answer(R"({"order_id":"c1","price":59000,"fee_usd":0.4,"ok":true})", std::chrono::milliseconds(300));
  });
  start(svc.url());
  open_long();
  // The server delays its answer by 300 ms, so the first close is still waiting on its order when
  // the manual close arrives.
  auto both = [](PositionCloser* c) -> asio::awaitable<std::pair<CloseResult, CloseResult>> {
    auto ex = co_await asio::this_coro::executor;
    auto first = std::make_shared<std::optional<CloseResult>>();
    asio::co_spawn(ex, c->close("pos_1", 59'000.0, "stop_loss"),
                   [first](std::exception_ptr, CloseResult r) { *first = std::move(r); });
    // Let the first reach its order, then ask again while it is out.
    for (int i = 0; i < 1000 && !c->in_flight("pos_1"); ++i) co_await asio::post(ex, asio::use_awaitable);
    // While the first order is in flight, even a manual close returns in_flight and sends nothing.
    CloseResult second = co_await c->close_manual("pos_1", 59'000.0, "manual");
    asio::steady_timer wait(ex);
    // Polls every 5 ms until the first close's completion handler has stored its result.
    while (!first->has_value()) {
      wait.expires_after(std::chrono::milliseconds(5));
      co_await wait.async_wait(asio::use_awaitable);
    }
    co_return std::make_pair(std::move(**first), std::move(second));
  };
  auto [first, second] = run(both(closer_.get()));
  EXPECT_EQ(first.status, CloseStatus::closed);
  EXPECT_EQ(second.status, CloseStatus::in_flight);
  EXPECT_EQ(svc.request_count(), 1u);
}

TEST_F(CloserTest, AFillThatCannotBeBookedIsBookedLaterWithoutASecondOrder) {
  FakeHttpServer svc([](const FakeRequest&, std::size_t) {
    return answer(R"({"order_id":"c1","price":59000,"fee_usd":0.4,"ok":true,"size":0.016})");
  });
  start(svc.url());
  open_long();
  // Renaming the closed_trades table makes booking throw after the order has filled. The exception
  // leaves the position open.
  exec("ALTER TABLE closed_trades RENAME TO closed_trades_away");
  EXPECT_ANY_THROW(close("pos_1", 59'000.0));
  ASSERT_NE(store_->find_position("pos_1"), nullptr);
  exec("ALTER TABLE closed_trades_away RENAME TO closed_trades");
  // With the table restored, the close books the fill it already holds, at 59000 rather than the
  // new 60500 mark, and sends no second order.
  const CloseResult r = close("pos_1", 60'500.0);
  ASSERT_EQ(r.status, CloseStatus::closed);
  EXPECT_DOUBLE_EQ(*r.position->close_price, 59'000.0);
  EXPECT_EQ(svc.request_count(), 1u);
}

}  // namespace
}  // namespace orvex::engine
