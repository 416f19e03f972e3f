// The risk service: limits and the kill switch in `meta` across restarts,
// the kill-switch events and alert, the risk status.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alerts/alert_notifier.hpp"
#include "async/loop.hpp"
#include "fake_http.hpp"
#include "persistence/state_repo.hpp"
#include "risk/risk_service.hpp"
#include "trading/store.hpp"
#include "trading_fixture.hpp"

namespace orvex::risk {
namespace {

namespace asio = boost::asio;
namespace db = orvex::persistence;
using orvex::testing::FakeHttpServer;
using orvex::testing::FakeRequest;
using orvex::testing::FakeResponse;
using trading::Store;
using trading::ThreadAffinity;

Json proposal_within_limits() {
  return Json{{"id", "prop_1"},
              {"symbol", "BTC-PERP"},
              {"side", "long"},
              {"signal", {{"entry", 66000}, {"stop_loss", 65400}}},
              {"sizing", {{"margin_usd", 100}, {"leverage", 10}, {"notional_usd", 1000}}}};
}

class RiskServiceTest : public trading::testing::TradingDbTest {
 protected:
  std::shared_ptr<Store> make_store() {
    return std::make_shared<Store>(ThreadAffinity::bound_to_current_thread(), 1000.0, clock_.clock());
  }

  // The "risk" events of the journal, as "level title".
  static std::vector<std::string> risk_events(const Store& store) {
    std::vector<std::string> out;
    for (const trading::Event& e : store.events())
      if (e.category == "risk") out.push_back(e.level + " " + e.title);
    return out;
  }

  // Runs apply_kill_switch on an event loop of this thread (the store's).
  static std::string apply(RiskService& svc, std::shared_ptr<Store> store, std::string action) {
    asio::io_context ctx;
    auto result = asio::co_spawn(ctx, svc.apply_kill_switch(std::move(store), std::move(action)), asio::use_future);
    ctx.run();
    return result.get();
  }
};

TEST_F(RiskServiceTest, LimitsSurviveARestart) {
  {
    RiskService svc;
    EXPECT_EQ(svc.load_config(), RiskLimits{});
    EXPECT_EQ(svc.set_limits({{"max_positions", 2}}), (RiskLimits{2000.0, 10, 5.0, 2}));
    EXPECT_EQ(svc.set_limits({{"max_leverage", 5}}), (RiskLimits{2000.0, 5, 5.0, 2}));
    EXPECT_EQ(db::get_meta(kRiskLimitsKey),
              Json::parse(R"({"max_symbol_exposure_usd":2000.0,"max_leverage":5,"max_daily_drawdown_pct":5.0,"max_positions":2})"));
  }
  RiskService restarted;
  EXPECT_EQ(restarted.get_config(), RiskLimits{});  // before the start step
  EXPECT_EQ(restarted.load_config(), (RiskLimits{2000.0, 5, 5.0, 2}));
  EXPECT_EQ(restarted.gate().get_config(), (RiskLimits{2000.0, 5, 5.0, 2}));
}

TEST_F(RiskServiceTest, ARefusedUpdateStoresNothing) {
  RiskService svc;
  svc.load_config();
  svc.set_limits({{"max_positions", 2}});
  EXPECT_THROW(svc.set_limits({{"max_positions", 0}, {"max_leverage", 3}}), RiskLimitsError);
  EXPECT_EQ(svc.get_config(), (RiskLimits{2000.0, 10, 5.0, 2}));
  EXPECT_EQ(db::get_meta(kRiskLimitsKey)["max_positions"], 2);
  EXPECT_EQ(db::get_meta(kRiskLimitsKey)["max_leverage"], 10);
}

TEST_F(RiskServiceTest, StoredLimitsThatCannotBeUsedFallBackToDefaults) {
  struct Case {
    const char* name;
    std::string raw;  // the meta row's text
    RiskLimits expected;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{broken", RiskLimits{}},
      {"a list", "[1, 2]", RiskLimits{}},
      {"a text", "\"tight\"", RiskLimits{}},
      {"partial object", R"({"max_positions": 2})", {2000.0, 10, 5.0, 2}},
      {"one damaged field keeps its default, the others apply", R"({"max_leverage": 0, "max_positions": 2})",
       {2000.0, 10, 5.0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RiskService svc;
    svc.set_limits({{"max_positions", 7}});  // whatever was current is replaced
    db::set_raw_meta(kRiskLimitsKey, c.raw);
    EXPECT_EQ(svc.load_config(), c.expected);
    EXPECT_EQ(svc.get_config(), c.expected);
  }
}

TEST_F(RiskServiceTest, KillSwitchEventsOnEveryChange) {
  auto store = make_store();
  RiskService svc;
  svc.load_config();
  EXPECT_EQ(svc.set_kill_switch(*store, "trip"), "tripped");
  EXPECT_EQ(svc.set_kill_switch(*store, "trip"), "tripped");
  EXPECT_EQ(svc.gate().kill_switch(), KillSwitch::tripped);
  EXPECT_EQ(svc.set_kill_switch(*store, "reset"), "armed");
  EXPECT_EQ(svc.set_kill_switch(*store, "activate"), "armed");  // only "trip" trips
  EXPECT_EQ(risk_events(*store),
            (std::vector<std::string>{"warning Kill switch 已触发", "warning Kill switch 已触发",
                                      "info Kill switch 已重置", "info Kill switch 已重置"}));
  EXPECT_EQ(count("events"), 4);
}

TEST_F(RiskServiceTest, ATrippedKillSwitchSurvivesARestart) {
  {
    auto store = make_store();
    RiskService svc;
    svc.load_config();
    svc.set_kill_switch(*store, "trip");
  }
  auto store = make_store();
  RiskService restarted;
  restarted.load_config();
  EXPECT_EQ(restarted.gate().kill_switch(), KillSwitch::tripped);
  const RiskCheck refused = restarted.gate().check(proposal_within_limits(), *store);
  EXPECT_FALSE(refused.passed);
  EXPECT_NE(refused.reason().find("Kill switch"), std::string::npos);

  // Only an explicit reset re-arms it, and that survives a restart too.
  restarted.set_kill_switch(*store, "reset");
  RiskService again;
  again.load_config();
  EXPECT_EQ(again.gate().kill_switch(), KillSwitch::armed);
  EXPECT_TRUE(again.gate().check(proposal_within_limits(), *store).passed);
}

TEST_F(RiskServiceTest, AStoredSwitchThatCannotBeReadCountsAsTripped) {
  struct Case {
    std::optional<std::string> raw;
    KillSwitch expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, KillSwitch::armed},  // a fresh database
      {"\"armed\"", KillSwitch::armed},
      {"\"tripped\"", KillSwitch::tripped},
      {"\"ARMED\"", KillSwitch::tripped},
      {"1", KillSwitch::tripped},
      {"{broken", KillSwitch::tripped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.value_or("(none)"));
    db::delete_meta(kKillSwitchKey);
    if (c.raw) db::set_raw_meta(kKillSwitchKey, *c.raw);
    RiskService svc;
    svc.load_config();
    EXPECT_EQ(svc.gate().kill_switch(), c.expected);
  }
}

TEST_F(RiskServiceTest, TrippingAlertsEveryTimeResettingNever) {
  FakeHttpServer hook([](const FakeRequest&, std::size_t) { return FakeResponse{}; });
  async::WorkerPool pool(1);
  alerts::AlertNotifier notifier(pool.executor(), [&] { return alerts::AlertChannels{"", "", hook.url("/hook")}; });
  auto store = make_store();
  RiskService svc(&notifier);
  svc.load_config();
  EXPECT_EQ(apply(svc, store, "trip"), "tripped");
  EXPECT_EQ(apply(svc, store, "trip"), "tripped");
  EXPECT_EQ(apply(svc, store, "reset"), "armed");
  auto reqs = hook.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::string text = "[Orvex量化·DANGER] Kill switch 已触发\n所有新提案将被自动拒绝，不再产生新交易。";
  for (const FakeRequest& r : reqs) EXPECT_EQ(Json::parse(r.body), (Json{{"text", text}, {"content", text}}));
  EXPECT_EQ(risk_events(*store).size(), 3u);
}

TEST_F(RiskServiceTest, TrippingWithoutAnyAlertChannelStillTrips) {
  auto store = make_store();
  RiskService svc;  // no notifier
  svc.load_config();
  EXPECT_EQ(apply(svc, store, "trip"), "tripped");
  EXPECT_EQ(svc.gate().kill_switch(), KillSwitch::tripped);
}

TEST_F(RiskServiceTest, StatusShowsTimeSwitchUsagesAndConfig) {
  auto store = make_store();
  store->open_position(trading::testing::make_position("pos_1", "long", 100.0, 1200.0));
  RiskService svc;
  svc.load_config();
  svc.set_limits({{"max_positions", 2}});
  svc.set_kill_switch(*store, "trip");
  Json status = svc.build_status(*store);
  EXPECT_EQ(status["as_of"], trading::testing::kNoon);
  EXPECT_EQ(status["kill_switch"], "tripped");
  ASSERT_EQ(status["limits"].size(), 4u);
  EXPECT_EQ(status["limits"][0]["used"], 1200.0);
  EXPECT_EQ(status["limits"][3]["used"], 1.0);
  EXPECT_EQ(status["limits"][3]["limit"], 2.0);
  EXPECT_EQ(status["config"], Json(RiskLimits{2000.0, 10, 5.0, 2}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : status.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"as_of", "kill_switch", "limits", "config"}));
}

// The risk routes run on worker threads: the status and the kill switch
// reach a loop-owned store through its loop (a direct access would throw).
TEST_F(RiskServiceTest, WorkerThreadsGoThroughTheStoresLoop) {
  async::EventLoop loop;
  auto guard = asio::make_work_guard(loop.context());
  auto store = std::make_shared<Store>(ThreadAffinity::of_loop(loop), 1000.0, clock_.clock());
  std::thread loop_thread([&] { loop.run(); });
  RiskService svc;
  svc.load_config();
  EXPECT_EQ(svc.set_kill_switch(*store, "trip"), "tripped");
  Json status = svc.build_status(*store);
  EXPECT_EQ(status["kill_switch"], "tripped");
  EXPECT_EQ(async::run_on_loop_sync(loop, [&] { return risk_events(*store).size(); }), 1u);
  guard.reset();
  loop.stop();
  loop_thread.join();
}

}  // namespace
}  // namespace orvex::risk
