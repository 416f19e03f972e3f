// The manual close route: in live mode the reduce-only order goes out first
// (to a fake signing service on 127.0.0.1) and the books follow its fill; a
// failed order leaves the position open.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "../market/fake_http.hpp"
#include "app/application.hpp"
#include "app/context.hpp"
#include "async/loop.hpp"
#include "market/feed.hpp"
#include "server_harness.hpp"
#include "trading/store.hpp"

namespace orvex::app {
namespace {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::ServerHarness;

trading::Position btc_long(const std::string& id) {
  trading::Position p;
  p.id = id;
  p.symbol = "BTC-PERP";
  p.side = "long";
  p.opened_at = 1'781'611'200'000;
  p.entry = 60'000.0;
  p.size_contracts = 0.016;
  p.margin_usd = 96.0;
  p.leverage = 10;
  p.notional_usd = 960.0;
  p.liq_price = 54'300.0;
  return p;
}

// Opens the position and gives the feed a BTC price, on the loop.
void seed(Application& app, const std::string& id, const std::string& mid) {
  async::run_on_loop_sync(app.loop(), [&] {
    context().store->open_position(btc_long(id));
    context().feed->handle_message(R"({"channel":"allMids","data":{"mids":{"BTC":")" + mid + R"("}}})");
    return 0;
  });
}

// Orders the signing service received (the health monitor's probes aside).
std::size_t orders(const FakeHttpServer& svc) {
  std::size_t n = 0;
  for (const FakeRequest& r : svc.requests()) n += r.path == "/sign_and_send" ? 1 : 0;
  return n;
}

bool is_open(Application& app, const std::string& id) {
  return async::run_on_loop_sync(app.loop(), [&] { return context().store->find_position(id) != nullptr; });
}

TEST(ManualClose, LiveSendsTheOrderFirstAndAFailedOrderKeepsThePosition) {
  std::atomic<bool> fail{true};
  FakeHttpServer svc([&fail](const FakeRequest&, std::size_t) {
    if (fail) return FakeResponse{200, R"({"ok":false,"reason":"交易所拒单"})", {}, "application/json", {}};
    return FakeResponse{200, R"({"order_id":"c9","price":61000,"fee_usd":0.44,"ok":true,"size":0.016})", {},
                        "application/json", {}};
  });
  ServerHarness::Options opts;
  opts.env = {{"MODE", "live"}, {"SIGNING_SERVICE_URL", svc.url()}, {"HL_PRIVATE_KEY", std::nullopt}};
  ServerHarness server(opts);
  seed(server.app(), "pos_live", "61000");

  auto r = server.post_json("/api/positions/pos_live/close", Json::object());
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(Json::parse(r.body)["detail"], "平仓失败：交易所拒单");
  EXPECT_TRUE(is_open(server.app(), "pos_live"));
  ASSERT_EQ(orders(svc), 1u);
  for (const FakeRequest& req : svc.requests()) {
    if (req.path == "/sign_and_send") {
      EXPECT_EQ(Json::parse(req.body)["reduce_only"], true);
    }
  }

  fail = false;
  r = server.post_json("/api/positions/pos_live/close", Json::object());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Json::parse(r.body), (Json{{"ok", true}}));
  EXPECT_FALSE(is_open(server.app(), "pos_live"));
  r = server.post_json("/api/positions/pos_live/close", Json::object());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Json::parse(r.body)["detail"], "持仓不存在或已平仓");
  EXPECT_EQ(orders(svc), 2u);
}

TEST(ManualClose, DryrunClosesAtTheMarkOnceWithoutAnOrder) {
  FakeHttpServer svc([](const FakeRequest&, std::size_t) { return FakeResponse{500, "", {}, "text/plain", {}}; });
  ServerHarness::Options opts;
  opts.env = {{"MODE", "dryrun"}, {"SIGNING_SERVICE_URL", svc.url()}};
  ServerHarness server(opts);
  seed(server.app(), "pos_dry", "59000");
  EXPECT_EQ(server.post_json("/api/positions/pos_dry/close", Json::object()).status, 200);
  EXPECT_EQ(server.post_json("/api/positions/pos_dry/close", Json::object()).status, 404);
  EXPECT_EQ(server.post_json("/api/positions/nope/close", Json::object()).status, 404);
  EXPECT_EQ(orders(svc), 0u);
}

}  // namespace
}  // namespace orvex::app
