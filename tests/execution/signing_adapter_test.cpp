#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "../market/fake_http.hpp"
#include "execution/signing_adapter.hpp"
#include "execution_fixture.hpp"
#include "fake_hl_exchange.hpp"
#include "test_support.hpp"

namespace orvex::execution {
namespace {

namespace asio = boost::asio;
using orvex::testing::FakeHlExchange;
using orvex::testing::FakeHttpServer;
using orvex::testing::FakeRequest;
using orvex::testing::FakeResponse;
using orvex::testing::ScopedEnv;
using test::btc_order;
using test::run_on;

FakeResponse reply(int status, std::string body, std::string content_type = "application/json") {
  return FakeResponse{status, std::move(body), {}, std::move(content_type), {}};
}

// A port on 127.0.0.1 with nothing listening.
std::uint16_t closed_port() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

class SigningAdapterTest : public ::testing::Test {
 protected:
  SigningAdapter make(const std::string& url, std::string mode = "live") {
    ExecutionSettings s;
    s.mode = [mode] { return mode; };
    s.taker_fee_pct = [] { return 0.045; };
    return SigningAdapter(url, SigningAdapter::kDefaultTimeout, pool_.executor(), s);
  }
  Fill place(SigningAdapter& a, Order order, std::optional<double> mark) {
    return run_on(loop_, a.place_async(std::move(order), mark));
  }
  Fill close(SigningAdapter& a, std::string symbol, std::string side, double size, std::optional<double> mark) {
    return run_on(loop_, a.place_close_async(std::move(symbol), std::move(side), size, mark));
  }

  // No local signer unless a test sets one.
  ScopedEnv env_{{"HL_PRIVATE_KEY", std::nullopt}, {"HL_ACCOUNT_ADDRESS", std::nullopt}, {"HL_API_URL", std::nullopt}};
  async::EventLoop loop_;
  async::WorkerPool pool_{2};
};

TEST_F(SigningAdapterTest, InProcessDryrunFillsAtTheMarkWithAnUnroundedFee) {
  SigningAdapter a = make("http://127.0.0.1:1", "dryrun");
  // Even beyond max_price: the in-process fill checks no bound.
  const Fill f = place(a, btc_order("long", 1000, 50000), 60000.0);
  EXPECT_TRUE(f.ok);
  EXPECT_DOUBLE_EQ(f.price, 60000.0);
  EXPECT_DOUBLE_EQ(f.fee_usd, 1000 * 0.045 / 100);
  EXPECT_EQ(f.reason, "dryrun 模拟成交");
  EXPECT_TRUE(f.order_id.starts_with("dry_")) << f.order_id;
  EXPECT_DOUBLE_EQ(f.filled_size, 0.01666);

  EXPECT_EQ(place(a, btc_order("long", 1000, 70000), std::nullopt).reason, "无标记价");
  EXPECT_EQ(place(a, btc_order("long", 1000, 70000), -1.0).reason, "无标记价");

  // A key without its account is no local signer: still the in-process fill.
  env_.set("HL_PRIVATE_KEY", test::kTestKey);
  EXPECT_EQ(place(a, btc_order("long", 1000, 70000), 60000.0).reason, "dryrun 模拟成交");
}

TEST_F(SigningAdapterTest, LiveWithoutKeySendsTheOrderToTheServiceAndReadsItsAnswer) {
  struct Case {
    const char* name;
    FakeResponse answer;
    bool ok;
    double price;
    std::string order_id;
    std::string reason_prefix;
  };
  const std::vector<Case> cases = {
      {"filled", reply(200, R"({"order_id":"svc_1","price":60010.5,"fee_usd":0.45,"ok":true,"reason":""})"), true, 60010.5,
       "svc_1", ""},
      {"null price", reply(200, R"({"order_id":"svc_2","price":null,"fee_usd":0.45,"ok":true})"), true, 0.0, "svc_2", ""},
      {"refused", reply(200, R"({"ok":false,"reason":"余额不足"})"), false, 0.0, "", "余额不足"},
      {"server error", reply(500, "boom", "text/plain"), false, 0.0, "", "签名服务不可达：HTTP 500"},
      {"not JSON", reply(200, "<html>", "text/html"), false, 0.0, "", "签名服务不可达：应答不是 JSON 对象"},
      {"JSON but no object", reply(200, "[1]"), false, 0.0, "", "签名服务不可达：应答不是 JSON 对象"},
      {"unreadable ok", reply(200, R"({"ok":"true","price":60000})"), false, 0.0, "", "签名服务不可达：字段 ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer svc([&c](const FakeRequest&, std::size_t) { return c.answer; });
    SigningAdapter a = make(svc.url("/"));  // the trailing "/" is dropped
    EXPECT_EQ(a.base_url(), svc.url());
    const Fill f = place(a, btc_order("short", 1000, 59000, 0.2), 60000.0);
    EXPECT_EQ(f.ok, c.ok);
    EXPECT_DOUBLE_EQ(f.price, c.price);
    EXPECT_EQ(f.order_id, c.order_id);
    EXPECT_TRUE(f.reason.starts_with(c.reason_prefix)) << f.reason;
    if (!c.ok) {
      EXPECT_DOUBLE_EQ(f.fee_usd, 0.0);
    }

    const std::vector<FakeRequest> reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/sign_and_send");
    EXPECT_EQ(Json::parse(reqs[0].body),
              Json::parse(R"({"symbol":"BTC-PERP","side":"short","notional_usd":1000.0,"max_price":59000.0,
                              "max_slippage_pct":0.2,"mid_price":60000.0})"));
  }
}

TEST_F(SigningAdapterTest, AServiceThatIsDownIsAFailedFill) {
  SigningAdapter a = make("http://127.0.0.1:" + std::to_string(closed_port()));
  const Fill f = place(a, btc_order("long", 1000, 70000), 60000.0);
  EXPECT_FALSE(f.ok);
  EXPECT_TRUE(f.reason.starts_with("签名服务不可达：")) << f.reason;
  EXPECT_GT(f.reason.size(), std::string("签名服务不可达：").size());
  EXPECT_DOUBLE_EQ(f.price, 0.0);
  EXPECT_DOUBLE_EQ(f.fee_usd, 0.0);
}

TEST_F(SigningAdapterTest, ClosesGoToTheServiceAsReduceOnlyOrdersOfTheOppositeDirection) {
  FakeHttpServer svc([](const FakeRequest&, std::size_t) {
    return reply(200, R"({"order_id":"c1","price":61000,"fee_usd":0.44,"ok":true,"size":0.016})");
  });
  SigningAdapter a = make(svc.url());
  const Fill f = close(a, "BTC-PERP", "long", 0.016, 61000.0);
  EXPECT_TRUE(f.ok);
  EXPECT_DOUBLE_EQ(f.filled_size, 0.016);
  const Json body = Json::parse(svc.requests().at(0).body);
  EXPECT_EQ(body["side"], "short");
  EXPECT_EQ(body["reduce_only"], true);
  EXPECT_DOUBLE_EQ(body["size"].get<double>(), 0.016);
  EXPECT_DOUBLE_EQ(body["max_price"].get<double>(), 61000.0 * 0.95);
  EXPECT_DOUBLE_EQ(body["mid_price"].get<double>(), 61000.0);

  close(a, "ETH-PERP", "short", 0.5, 3000.0);
  const Json body2 = Json::parse(svc.requests().at(1).body);
  EXPECT_EQ(body2["side"], "long");
  EXPECT_DOUBLE_EQ(body2["max_price"].get<double>(), 3000.0 * 1.05);

  EXPECT_EQ(close(a, "BTC-PERP", "long", 0.016, std::nullopt).reason, "无标记价");
  EXPECT_EQ(close(a, "BTC-PERP", "long", -1, 61000.0).reason, "平仓数量无效");
  EXPECT_EQ(svc.request_count(), 2u);

  SigningAdapter dry = make(svc.url(), "dryrun");
  const Fill d = close(dry, "BTC-PERP", "long", 0.016, 61000.0);
  EXPECT_TRUE(d.ok);
  EXPECT_DOUBLE_EQ(d.price, 61000.0);
  EXPECT_DOUBLE_EQ(d.fee_usd, 0.0);
  EXPECT_TRUE(d.order_id.starts_with("dry_"));
  EXPECT_EQ(svc.request_count(), 2u);
}

TEST_F(SigningAdapterTest, SynchronousPlaceNeedsALocalKey) {
  SigningAdapter a = make("http://127.0.0.1:1");
  try {
    (void)a.place(btc_order("long", 1000, 70000));
    ADD_FAILURE() << "place without a local key must throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "本地未配置密钥，请用 SigningAdapter.place_async(order, mid) 调外部 signing 服务");
  }
  env_.set("HL_PRIVATE_KEY", test::kTestKey);
  env_.set("HL_ACCOUNT_ADDRESS", test::kAccount);
  const Fill f = a.place(btc_order("long", 1000, 70000));  // no mark: refused by the local signer
  EXPECT_FALSE(f.ok);
  EXPECT_EQ(f.reason, "缺少标记价，无法换算下单数量");
}

class LocalKeyAdapterTest : public SigningAdapterTest {
 protected:
  void SetUp() override {
    env_.set("HL_PRIVATE_KEY", test::kTestKey);
    env_.set("HL_ACCOUNT_ADDRESS", test::kAccount);
    env_.set("HL_API_URL", exchange_.base_url());
  }
  FakeHlExchange exchange_{test::test_key_address()};
};

TEST_F(LocalKeyAdapterTest, LiveOpenAndCloseAreSignedOnAWorkerWhileTheLoopGoesOn) {
  // The exchange holds its answer until a timer on the loop has fired: if
  // the signer ran on the loop thread, that could not happen.
  std::atomic<bool> loop_ran{false};
  std::atomic<bool> seen_while_waiting{false};
  exchange_.set_before_exchange_answer([&] {
    seen_while_waiting = orvex::testing::eventually([&] { return loop_ran.load(); }, std::chrono::seconds(5));
  });
  asio::steady_timer timer(loop_.context(), std::chrono::milliseconds(20));
  timer.async_wait([&](const boost::system::error_code&) { loop_ran = true; });

  SigningAdapter a = make("http://127.0.0.1:1");  // the service is never asked
  const Fill open = place(a, btc_order("long", 1000, 62550), 62500.0);
  EXPECT_TRUE(seen_while_waiting.load());
  EXPECT_TRUE(open.ok) << open.reason;
  EXPECT_DOUBLE_EQ(open.price, 62510.5);
  EXPECT_DOUBLE_EQ(open.fee_usd, 62510.5 * 0.016 * 0.045 / 100);
  EXPECT_DOUBLE_EQ(open.filled_size, 0.016);
  EXPECT_EQ(open.order_id, "9000");

  exchange_.set_before_exchange_answer(nullptr);
  exchange_.set_fill_px(62400.0);
  const Fill closed = close(a, "BTC-PERP", "long", open.filled_size, 62450.0);
  EXPECT_TRUE(closed.ok) << closed.reason;
  EXPECT_DOUBLE_EQ(closed.price, 62400.0);
  EXPECT_DOUBLE_EQ(closed.filled_size, 0.016);

  const auto orders = exchange_.orders();
  ASSERT_EQ(orders.size(), 2u);
  for (const auto& o : orders) {
    EXPECT_TRUE(o.signer_ok);
    EXPECT_EQ(o.signer, test::test_key_address());
  }
  EXPECT_EQ(orders[0].wire["r"], false);
  EXPECT_EQ(orders[0].wire["s"], "0.016");
  EXPECT_EQ(orders[1].wire["r"], true);
  EXPECT_EQ(orders[1].wire["b"], false);
  EXPECT_EQ(orders[1].wire["s"], "0.016");
}

TEST_F(LocalKeyAdapterTest, WithAKeyDryrunIsThePaperFillAndNothingIsSent) {
  SigningAdapter a = make("http://127.0.0.1:1", "dryrun");
  const Fill f = place(a, btc_order("long", 1000, 70000), 62500.0);
  EXPECT_TRUE(f.ok);
  EXPECT_DOUBLE_EQ(f.price, 62563.0);  // the paper adapter's slippage, on the grid
  EXPECT_DOUBLE_EQ(f.fee_usd, 0.45);
  EXPECT_TRUE(f.order_id.starts_with("paper_")) << f.order_id;
  const Fill beyond = place(a, btc_order("long", 1000, 62550), 62500.0);
  EXPECT_EQ(beyond.reason, "成交价 62563.00 超出限价 62550.00");
  EXPECT_TRUE(beyond.order_id.starts_with("local_")) << beyond.order_id;
  const Fill c = close(a, "BTC-PERP", "long", 0.016, 62500.0);
  EXPECT_TRUE(c.ok);
  EXPECT_DOUBLE_EQ(c.price, 62500.0);
  EXPECT_TRUE(exchange_.requests().empty());
}

TEST_F(LocalKeyAdapterTest, ALocalFailureKeepsItsReasonAndGetsALocalIdentifier) {
  exchange_.set_answer(FakeHlExchange::Answer::resting);
  SigningAdapter a = make("http://127.0.0.1:1");
  const Fill f = place(a, btc_order("long", 1000, 62550), 62500.0);
  EXPECT_FALSE(f.ok);
  EXPECT_TRUE(f.reason.starts_with("HL 未成交：")) << f.reason;
  EXPECT_TRUE(f.order_id.starts_with("local_")) << f.order_id;
  EXPECT_DOUBLE_EQ(f.price, 0.0);
}

}  // namespace
}  // namespace orvex::execution
