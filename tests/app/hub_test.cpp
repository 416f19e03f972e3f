// The hub's senders, driven with in-memory connections whose sends complete
// only when the test lets them, so "slow" is a state rather than a timing.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "app/hub.hpp"

namespace orvex::app {
namespace {

namespace asio = boost::asio;

class FakeClient : public http::WsConnection {
 public:
  FakeClient(asio::io_context& ctx, std::uint64_t id) : wake_(ctx), id_(id) {
    wake_.expires_at(asio::steady_timer::time_point::max());
  }

  // A paused client takes no data: its send waits until resume() or close().
  void pause() { paused_ = true; }
  void resume() {
    paused_ = false;
    wake_.cancel();
  }

  asio::awaitable<bool> send_text(std::string text) override {
    while (paused_ && !closed_) {
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (closed_) co_return false;
    received.push_back(Json::parse(text)["data"]["n"].get<int>());
    co_return true;
  }
  asio::awaitable<std::optional<std::string>> receive() override {
    while (!closed_) co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::nullopt;
  }
  void close() override {
    closed_ = true;
    wake_.cancel();
  }
  std::uint64_t id() const override { return id_; }

  bool closed() const { return closed_; }
  std::vector<int> received;

 private:
  asio::steady_timer wake_;
  std::uint64_t id_;
  bool paused_ = false;
  bool closed_ = false;
};

std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

// The test thread plays the loop: broadcasts are posted to the context and
// run by poll(), which returns once every sender waits or is done.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slow_ = std::make_shared<FakeClient>(loop_.context(), 1);  // first in the hub's order
    fast_ = std::make_shared<FakeClient>(loop_.context(), 2);
    hub_.connect(slow_);
    hub_.connect(fast_);
  }
  void TearDown() override {
    slow_->close();
    fast_->close();
    settle();
  }
  void push(int from, int to) {
    for (int i = from; i < to; ++i) hub_.broadcast("pnl.update", Json{{"n", i}});
    settle();
  }
  void settle() {
    loop_.context().restart();
    loop_.context().poll();
  }

  async::EventLoop loop_;
  Hub hub_{loop_};
  std::shared_ptr<FakeClient> slow_;
  std::shared_ptr<FakeClient> fast_;
  static constexpr int kBound = static_cast<int>(Hub::kMaxBacklog);
};

TEST_F(HubTest, AStalledClientDelaysNoOneAndIsDroppedPastItsBacklog) {
  slow_->pause();
  // One push in flight to the stalled client and a full backlog behind it.
  push(0, kBound + 1);
  EXPECT_EQ(fast_->received, range(0, kBound + 1));
  EXPECT_FALSE(slow_->closed());
  EXPECT_EQ(hub_.client_count(), 2u);

  // One more is past the bound: the stalled client is closed and removed.
  push(kBound + 1, kBound + 2);
  EXPECT_TRUE(slow_->closed());
  EXPECT_EQ(hub_.client_count(), 1u);
  EXPECT_TRUE(slow_->received.empty());
  EXPECT_EQ(fast_->received, range(0, kBound + 2));

  push(kBound + 2, kBound + 3);
  EXPECT_EQ(fast_->received, range(0, kBound + 3));
}

TEST_F(HubTest, ASlowClientThatCatchesUpGetsEveryPushInOrder) {
  slow_->pause();
  push(0, kBound + 1);
  slow_->resume();
  settle();
  push(kBound + 1, kBound + 5);
  EXPECT_FALSE(slow_->closed());
  EXPECT_EQ(hub_.client_count(), 2u);
  EXPECT_EQ(slow_->received, range(0, kBound + 5));
  EXPECT_EQ(fast_->received, range(0, kBound + 5));
}

TEST_F(HubTest, AFailedSendDropsOnlyThatClient) {
  slow_->close();  // its next send fails
  push(0, 2);
  EXPECT_EQ(hub_.client_count(), 1u);
  EXPECT_EQ(fast_->received, range(0, 2));
  hub_.disconnect(slow_->id());  // already gone: ignored
  hub_.disconnect(99);
  EXPECT_EQ(hub_.client_count(), 1u);
}

}  // namespace
}  // namespace orvex::app
