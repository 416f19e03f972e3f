// The account routes on the assembled server: their answers on a fresh
// start and with an open position, the `limit` rules, the context check,
// and live mode's balance read from a stand-in exchange info endpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "../execution/execution_fixture.hpp"
#include "../execution/fake_hl_exchange.hpp"
#include "app/application.hpp"
#include "app/context.hpp"
#include "async/loop.hpp"
#include "exchange/client.hpp"
#include "execution/local_signer.hpp"
#include "market/feed.hpp"
#include "server_harness.hpp"
#include "trading/store.hpp"

namespace orvex::app {
namespace {

using testing::FakeHlExchange;
using testing::ServerHarness;

// Runs fn(store) on the server's loop. The server answers only once its
// start sequence (the store's restore included) has run.
template <typename F>
auto with_store(ServerHarness& server, F fn) {
  EXPECT_EQ(server.get("/health").status, 200);
  return context().store->on_loop(std::move(fn));
}

// Sets the feed's latest prices as an exchange message would.
void set_mids(Application& app, const std::string& mids_json) {
  std::shared_ptr<market::HyperliquidFeed> feed = context().feed;
  async::run_on_loop_sync(app.loop(), [&] {
    feed->handle_message(R"({"channel":"allMids","data":{"mids":)" + mids_json + "}}");
  });
}

trading::Position btc_long(const std::string& id) {
  trading::Position p;
  p.id = id;
  p.symbol = "BTC-PERP";
  p.side = "long";
  p.opened_at = now_ms();
  p.entry = 66000.0;
  p.size_contracts = 1000.0 / 66000.0;
  p.margin_usd = 100.0;
  p.leverage = 10;
  p.notional_usd = 1000.0;
  p.liq_price = 60060.0;
  p.stop_loss = 65400.0;
  p.take_profit = 67800.0;
  p.fees_paid = 0.45;
  return p;
}

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(AccountRoutes, FreshStartAnswers) {
  ServerHarness server;
  EXPECT_EQ(server.get("/api/balance").json(), (Json{{"equity_usd", 1000.0}, {"error", ""}}));
  const Json pnl = server.get("/api/pnl").json();
  EXPECT_EQ(keys_of(pnl),
            (std::vector<std::string>{"as_of", "equity_usd", "start_equity_usd", "today", "max_drawdown_pct"}));
  EXPECT_EQ(pnl["equity_usd"], 1000.0);
  EXPECT_EQ(pnl["start_equity_usd"], 1000.0);
  EXPECT_EQ(pnl["today"], (Json{{"gross_pnl_usd", 0.0},
                                {"fees_usd", 0.0},
                                {"funding_usd", 0.0},
                                {"net_pnl_usd", 0.0},
                                {"net_pnl_pct", 0.0}}));
  EXPECT_NEAR(pnl["as_of"].get<double>(), static_cast<double>(now_ms()), 60'000.0);
  // The curve starts at the start equity.
  const Json curve = server.get("/api/pnl/equity_curve").json();
  ASSERT_EQ(curve.size(), 1u);
  EXPECT_EQ(keys_of(curve[0]), (std::vector<std::string>{"t", "equity"}));
  EXPECT_EQ(curve[0]["equity"], 1000.0);
  for (const char* path : {"/api/positions", "/api/events", "/api/closed-trades", "/api/decisions"}) {
    const testing::HttpResult r = server.get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.json(), Json::array()) << path;
  }
}

TEST(AccountRoutes, AnOpenPositionMarkedAtTheFeedsPriceThenClosed) {
  ServerHarness server;
  with_store(server, [](trading::Store& s) { s.open_position(btc_long("pos_1")); });
  set_mids(server.app(), R"({"BTC":"67320.0","ETH":"3000.0"})");

  const Json positions = server.get("/api/positions").json();
  ASSERT_EQ(positions.size(), 1u);
  const Json& v = positions[0];
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"id", "symbol", "side", "opened_at", "entry", "mark",
                                                  "size_contracts", "margin_usd", "leverage", "notional_usd",
                                                  "liq_price", "unrealized_pnl_usd", "unrealized_pnl_pct",
                                                  "funding_paid_usd", "fees_paid_usd", "stop_loss", "take_profit",
                                                  "max_hold_until", "auto_approved"}));
  EXPECT_EQ(v["id"], "pos_1");
  EXPECT_EQ(v["mark"], 67320.0);
  EXPECT_EQ(v["unrealized_pnl_usd"], 20.0);
  EXPECT_EQ(v["unrealized_pnl_pct"], 20.0);
  EXPECT_EQ(v["fees_paid_usd"], -0.45);

  const Json pnl = server.get("/api/pnl").json();
  EXPECT_EQ(pnl["equity_usd"], 1019.55);
  EXPECT_EQ(pnl["today"]["gross_pnl_usd"], 20.0);
  EXPECT_EQ(pnl["today"]["fees_usd"], -0.45);
  EXPECT_EQ(server.get("/api/balance").json(), (Json{{"equity_usd", 1019.55}, {"error", ""}}));

  with_store(server, [](trading::Store& s) { s.record_equity(1019.55); });
  const Json curve = server.get("/api/pnl/equity_curve").json();
  ASSERT_FALSE(curve.empty());
  EXPECT_EQ(curve.back()["equity"], 1019.55);

  const Json events = server.get("/api/events").json();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["title"], "做多 BTC-PERP @ 66000 10x");

  // Closed: gone from the positions, listed with its report (none yet).
  with_store(server, [](trading::Store& s) { return s.close_position("pos_1", 67320.0, "manual").has_value(); });
  EXPECT_EQ(server.get("/api/positions").json(), Json::array());
  const Json trades = server.get("/api/closed-trades").json();
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0]["id"], "pos_1");
  EXPECT_EQ(trades[0]["close_reason"], "manual");
  EXPECT_EQ(trades[0]["close_price"], 67320.0);
  ASSERT_TRUE(trades[0].contains("report"));
  EXPECT_TRUE(trades[0]["report"].is_null());
  EXPECT_EQ(server.get("/api/events").json().size(), 2u);
}

TEST(AccountRoutes, LimitsOfEventsClosedTradesAndDecisions) {
  ServerHarness server;
  with_store(server, [](trading::Store& s) {
    // 520 events: memory keeps the newest 500.
    for (int i = 0; i < 520; ++i) s.add_event("info", "system", "e" + std::to_string(i));
    for (const char* id : {"pos_a", "pos_b", "pos_c"}) {
      s.open_position(btc_long(id));
      s.close_position(id, 66660.0, "manual");
    }
    for (const char* p : {"A", "B", "C"}) {
      trading::DecisionArgs d;
      d.proposal_id = p;
      d.symbol = "BTC-PERP";
      d.side = "long";
      d.decision = "reject";
      d.result = "rejected";
      s.record_decision(std::move(d));
    }
  });
  auto titles = [&](const std::string& target) {
    std::vector<std::string> out;
    for (const Json& e : server.get(target).json()) out.push_back(e["title"]);
    return out;
  };
  auto field = [&](const std::string& target, const char* key) {
    std::vector<std::string> out;
    for (const Json& e : server.get(target).json()) out.push_back(e[key]);
    return out;
  };
  // The last events, oldest first (the closes added six more).
  EXPECT_EQ(titles("/api/events?limit=2"),
            (std::vector<std::string>{"做多 BTC-PERP @ 66000 10x", "平仓 BTC-PERP @ 66660 (manual)"}));
  EXPECT_EQ(titles("/api/events").size(), 50u);
  const std::vector<std::string> all = titles("/api/events?limit=0");
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front(), "e26");
  EXPECT_EQ(titles("/api/events?limit=-1").size(), 0u);

  EXPECT_EQ(field("/api/closed-trades?limit=2", "id"), (std::vector<std::string>{"pos_c", "pos_b"}));
  EXPECT_EQ(field("/api/closed-trades", "id"), (std::vector<std::string>{"pos_c", "pos_b", "pos_a"}));
  EXPECT_EQ(field("/api/closed-trades?limit=0", "id").size(), 0u);
  EXPECT_EQ(field("/api/closed-trades?limit=-1", "id").size(), 0u);

  EXPECT_EQ(field("/api/decisions?limit=2", "proposal_id"), (std::vector<std::string>{"C", "B"}));
  EXPECT_EQ(field("/api/decisions?limit=0", "proposal_id"), (std::vector<std::string>{"C", "B", "A"}));

  for (const char* path : {"/api/events", "/api/closed-trades", "/api/decisions"}) {
    for (const char* bad : {"abc", "1.5", "", "2x"}) {
      const testing::HttpResult r = server.get(std::string(path) + "?limit=" + bad);
      EXPECT_EQ(r.status, 422) << path << " " << bad;
      EXPECT_EQ(r.json()["errors"][0]["loc"], (Json{"query", "limit"})) << path << " " << bad;
    }
  }
}

TEST(AccountRoutes, AutoApproveTakesAnyObjectAndAppliesTheKeysItKnows) {
  ServerHarness server;
  EXPECT_EQ(Json::parse(server.get("/api/auto_approve").body),
            (Json{{"enabled", false}, {"confidence", "high"}, {"max_amount", 100.0}}));
  struct Case {
    Json body;
    int status;
    Json config;  // after the call
  };
  const std::vector<Case> cases = {
      // Only the keys given change (unlike the settings route, which applies defaults).
      {Json{{"enabled", true}}, 200, Json{{"enabled", true}, {"confidence", "high"}, {"max_amount", 100.0}}},
      {Json{{"confidence", "low"}, {"other", 1}}, 200,
       Json{{"enabled", true}, {"confidence", "low"}, {"max_amount", 100.0}}},
      {Json{{"confidence", "LOW"}, {"max_amount", 250}}, 200,
       Json{{"enabled", true}, {"confidence", "low"}, {"max_amount", 250.0}}},
      {Json::array({1}), 422, Json{{"enabled", true}, {"confidence", "low"}, {"max_amount", 250.0}}},
  };
  for (const Case& c : cases) {
    const auto r = server.post_json("/api/auto_approve", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << r.body;
    EXPECT_EQ(Json::parse(server.get("/api/auto_approve").body), c.config) << c.body;
  }
}

TEST(AccountRoutes, AnswerServiceUnavailableWithoutContext) {
  ServerHarness::Options opts;
  opts.configure = [](Application&) { context().store.reset(); };
  ServerHarness server(opts);
  for (const char* path : {"/api/balance", "/api/pnl", "/api/pnl/equity_curve", "/api/positions", "/api/events",
                           "/api/closed-trades", "/api/decisions"}) {
    const testing::HttpResult r = server.get(path);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.json(), (Json{{"detail", "系统初始化中"}})) << path;
  }
}

// Live mode: the exchange's account value is the equity, read on a worker
// (never the loop); a failing read shows in `error` and leaves /api/pnl
// with the books' equity. A cache of our own with a test clock, so both
// outcomes are seen without waiting out the 30 s cache.
TEST(AccountRoutes, LiveModeReadsTheExchangeBalanceOffTheLoop) {
  FakeHlExchange exchange(execution::test::test_key_address());
  exchange.set_account_value("2500.5");
  std::atomic<double> clock{1'700'000'000.0};
  auto cache = std::make_shared<execution::BalanceCache>(
      [&clock] { return clock.load(); },
      [url = exchange.info_url()](const std::string& address) {
        return execution::lookup_account_value(exchange::InfoClient(url), address);
      });
  std::atomic<int> reads_on_loop{0};
  ServerHarness::Options opts;
  opts.env = {{"MODE", "live"}, {"HL_ACCOUNT_ADDRESS", std::string(execution::test::kAccount)}};
  opts.configure = [&](Application& app) {
    app.set_balance_source([&app, cache, &reads_on_loop] {
      if (app.loop().on_loop_thread()) ++reads_on_loop;
      return cache->fetch();
    });
  };
  ServerHarness server(opts);
  with_store(server, [](trading::Store& s) { s.open_position(btc_long("pos_1")); });
  set_mids(server.app(), R"({"BTC":"67320.0"})");

  EXPECT_EQ(server.get("/api/balance").json(), (Json{{"equity_usd", 2500.5}, {"error", ""}}));
  Json pnl = server.get("/api/pnl").json();
  EXPECT_EQ(pnl["equity_usd"], 2500.5);
  EXPECT_EQ(pnl["today"]["net_pnl_usd"], 19.55);  // the books' figures stay

  exchange.set_account_value("not a number");
  clock = clock + execution::BalanceCache::kTtl;
  const Json balance = server.get("/api/balance").json();
  EXPECT_EQ(balance["equity_usd"], 0.0);
  EXPECT_NE(balance["error"].get<std::string>(), "");
  pnl = server.get("/api/pnl").json();
  EXPECT_EQ(pnl["equity_usd"], 1019.55);
  EXPECT_EQ(pnl["today"]["net_pnl_usd"], 19.55);
  EXPECT_EQ(reads_on_loop, 0);
  EXPECT_EQ(exchange.count("/info", "clearinghouseState"), 2u);
}

// The process's own balance read (HL_INFO_URL). Its 30-second cache is
// process-wide: this must stay the only test of this binary that reads it.
TEST(AccountRoutes, LiveModeUsesTheProcessBalanceReadByDefault) {
  FakeHlExchange exchange(execution::test::test_key_address());
  exchange.set_account_value("4321.25");
  ServerHarness::Options opts;
  opts.env = {{"MODE", "live"},
              {"HL_ACCOUNT_ADDRESS", std::string(execution::test::kAccount)},
              {"HL_INFO_URL", exchange.info_url()}};
  ServerHarness server(opts);
  EXPECT_EQ(server.get("/api/balance").json(), (Json{{"equity_usd", 4321.25}, {"error", ""}}));
  EXPECT_EQ(server.get("/api/pnl").json()["equity_usd"], 4321.25);
}

}  // namespace
}  // namespace orvex::app
