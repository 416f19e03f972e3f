// The price tick against a real store and a live feed fed by hand: close
// rules, pushes, live-mode equity from a stand-in exchange info endpoint,
// and closes that fail, throw or take their time.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../execution/fake_hl_exchange.hpp"
#include "core/pyfmt.hpp"
#include "engine/price_tick.hpp"
#include "monitor_fixture.hpp"
#include "test_support.hpp"

namespace orvex::engine {
namespace {

using orvex::testing::CapturedStdout;
using orvex::testing::ScopedEnv;
using fixture::kNoon;
using Mode = fixture::TestCloser::Mode;

// Fixture over the shared monitor fixture, which supplies the store, the scripted closer, the
// hand-fed feed, the push recorder and the clock used below. It adds a two-thread pool that the
// tick uses as its blocking executor.
class PriceTickTest : public fixture::MonitorTest {
 protected:
  // Builds a fresh tick on each call, wired to the fixture's store, closer and recorder. The
  // balance reader defaults to execution::fetch_hl_balance; the live-mode test passes its own
  // reader for each case.
  std::unique_ptr<PriceTick> make_tick(BalanceFn balance = &execution::fetch_hl_balance) {
    PriceTickDeps deps;
    deps.store = store_.get();
    deps.close = closer_->fn();
    deps.push = recorder();
    // Returns the mode it was given next to a marker, so a status push shows which mode the tick
    // passed in.
    deps.build_status = [](const std::string& mode) { return Json{{"mode", mode}, {"built", true}}; };
    deps.blocking = pool_.get_executor();
    deps.balance = std::move(balance);
    return std::make_unique<PriceTick>(std::move(deps));
  }
  // Runs one tick to its end against feed_. Close work the tick hands off can still be pending
  // afterwards, so the tests follow it with drain().
  void tick(PriceTick& t) { run(t.tick(&feed_)); }

  boost::asio::thread_pool pool_{2};
};

TEST_F(PriceTickTest, ClosesAtStopTargetOrTimeLimitAtTheMark) {
  struct Case {
    const char* name;
    std::string side;
    double entry, stop_loss, take_profit;
    std::int64_t max_hold_until;
    std::optional<double> price;  // none: the feed has no price for the symbol
    std::optional<std::string> reason;
    double mark;
  };
  // A deadline one millisecond before kNoon, the instant the time-limit rows treat as now.
  const std::int64_t past = kNoon - 1;
  // A max_hold_until of 0 means no time limit. A stop or target is hit at equality: a long at 95
  // hits a stop of 95. The time limit is checked first, so the long marked at 90, below its stop
  // of 95, closes as time_limit. A deadline equal to now fires, but one a millisecond later does
  // not. A stop or target of 0 never fires. With no price the position is marked at its entry, so
  // a time-limit close books 100.
  const std::vector<Case> cases{
      {"long at its stop", "long", 100, 95, 110, 0, 95.0, "stop_loss", 95},
      {"long at its target", "long", 100, 95, 110, 0, 110.0, "take_profit", 110},
      {"long between", "long", 100, 95, 110, 0, 100.5, std::nullopt, 0},
      {"short at its stop", "short", 100, 105, 90, 0, 105.0, "stop_loss", 105},
      {"short at its target", "short", 100, 105, 90, 0, 90.0, "take_profit", 90},
      {"time limit beats the stop", "long", 100, 95, 110, past, 90.0, "time_limit", 90},
      {"time limit reached exactly now", "long", 100, 95, 110, kNoon, 100.0, "time_limit", 100},
      {"time limit not yet", "long", 100, 95, 110, kNoon + 1, 100.0, std::nullopt, 0},
      {"take-profit 0 never fires (long)", "long", 100, 0, 0, 0, 1e9, std::nullopt, 0},
      {"take-profit 0 never fires (short)", "short", 100, 0, 0, 0, 1.0, std::nullopt, 0},
      {"no price: marked at the entry, nothing fires", "long", 100, 95, 110, 0, std::nullopt, std::nullopt, 0},
      {"no price, time limit: closes at the entry", "short", 100, 105, 90, past, std::nullopt, "time_limit", 100},
  };
  // One tick serves every row. Each row opens its own position and closes it again when nothing
  // fires, so each tick sees only that row's position.
  auto tick = make_tick();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ids pos_1, pos_2 and so on keep each row's position apart from the earlier rows' bookings.
    const std::string id = "pos_" + std::to_string(++n);
    // ETH never gets a price here: the no-price cases use it.
    const std::string symbol = c.price ? "BTC-PERP" : "ETH-PERP";
    store_->open_position(position(id, c.side, c.entry, c.stop_loss, c.take_profit, c.max_hold_until, symbol));
    // The feed keys by coin, so "BTC" prices the BTC-PERP position. The double goes in as text, as
    // in a feed message, and stays set for later rows.
    if (c.price) set_mids(Json{{"BTC", pyfmt::repr(*c.price)}});
    // Clears the earlier rows' calls and pushes so the checks below see only this row.
    closer_->calls.clear();
    pushes_.clear();

    // The tick only starts the close; drain() runs the close and its booking.
    this->tick(*tick);
    drain();

    if (c.reason) {
      // Exactly one close call, for this row's id, with the expected reason and the mark it was
      // given. Once booked, the position leaves the store and a position.close push carries only
      // its id.
      ASSERT_EQ(closer_->calls.size(), 1u);
      EXPECT_EQ(closer_->calls[0].id, id);
      EXPECT_EQ(closer_->calls[0].reason, *c.reason);
      EXPECT_DOUBLE_EQ(closer_->calls[0].mark, c.mark);
      EXPECT_EQ(store_->find_position(id), nullptr);
      const auto closes = pushed("position.close");
      ASSERT_EQ(closes.size(), 1u);
      EXPECT_EQ(closes[0], (Json{{"id", id}}));
    } else {
      EXPECT_TRUE(closer_->calls.empty());
      EXPECT_NE(store_->find_position(id), nullptr);
      EXPECT_TRUE(pushed("position.close").empty());
      store_->close_position(id, c.entry, "test");  // out of the next case's way
    }
  }
}

TEST_F(PriceTickTest, PushesPnlEquityAndStatusAndSamplesTheCurve) {
  // A long of 1,000 USD at 100 marked at 100.12345: equity 1,001.23 (cents).
  store_->open_position(position("pos_1", "long", 100, 0, 0));
  // 1,000 USD at 100 is 10 contracts. 10 × 0.12345 = 1.2345 over a start equity of 1,000 gives
  // 1,001.2345, pushed as 1,001.23.
  set_mids(Json{{"BTC", "100.12345"}});
  auto tick = make_tick();
  this->tick(*tick);

  // Three pushes in a fixed order: pnl.update, equity.update, status.
  ASSERT_EQ(pushes_.size(), 3u);
  EXPECT_EQ(pushes_[0].type, "pnl.update");
  EXPECT_EQ(pushes_[1].type, "equity.update");
  EXPECT_EQ(pushes_[2].type, "status");
  EXPECT_DOUBLE_EQ(pushes_[0].data.at("equity_usd").get<double>(), 1001.23);
  EXPECT_NE(pushes_[0].data.at("today").at("gross_pnl_usd").get<double>(), 0.0);
  // The equity sample is stamped with the clock's now, kNoon.
  EXPECT_EQ(pushes_[1].data, (Json{{"t", kNoon}, {"equity", 1001.23}}));
  EXPECT_EQ(pushes_[2].data, (Json{{"mode", "dryrun"}, {"built", true}}));
  // The curve starts with the start equity; the tick added its sample.
  ASSERT_EQ(store_->get_equity_curve().size(), 2u);
  EXPECT_DOUBLE_EQ(store_->get_equity_curve().back().equity, 1001.23);
}

TEST_F(PriceTickTest, LiveModeTakesTheExchangeBalanceAsEquityAndZeroesToday) {
  orvex::testing::FakeHlExchange exchange("0x00000000000000000000000000000000000000aa");
  ScopedEnv env{{"HL_ACCOUNT_ADDRESS", std::string("0x1719884eb866cb12b2287399b15f7db5e7d775ea")},
                {"HL_INFO_URL", exchange.info_url()}};
  struct Case {
    const char* name;
    BalanceFn balance;
    double equity;
    double pushed_equity;  // rounded to 2 decimals
  };
  const std::vector<Case> cases{
      // The process's balance cache, read from the stand-in (account value 1234.5).
      {"balance 1234.5 from the exchange", &execution::fetch_hl_balance, 1234.5, 1234.5},
      {"balance with more decimals", [] { return execution::BalanceEntry{1234.5678, 1.0, ""}; }, 1234.5678,
       1234.57},
      {"balance error: the computed equity stays",
       [] { return execution::BalanceEntry{0.0, 1.0, "missing account address"}; }, 1005.0, 1005.0},
      {"balance read throws: as an error", []() -> execution::BalanceEntry { throw std::runtime_error("down"); },
       1005.0, 1005.0},
  };
  // A long of 1,000 USD at 100 marked at 100.5: computed equity 1,005 and a
  // non-zero day that live mode replaces.
  store_->open_position(position("pos_1", "long", 100, 0, 0));
  // 10 contracts marked 0.5 higher add 5 USD to the 1,000 start, which gives the 1,005 that the
  // error rows expect.
  set_mids(Json{{"BTC", "100.5"}});
  // Live mode is set once, for all rows.
  config::settings().MODE.set("live");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pushes_.clear();
    // A new tick for each row, since the balance reader is fixed when the tick is built.
    auto tick = make_tick(c.balance);
    this->tick(*tick);
    const auto pnl = pushed("pnl.update");
    ASSERT_EQ(pnl.size(), 1u);
    // equity_usd keeps every decimal of the balance (1234.5678), while equity.update below rounds
    // it to cents (1234.57).
    EXPECT_DOUBLE_EQ(pnl[0].at("equity_usd").get<double>(), c.equity);
    // The day figures are zero in every row, the error and throwing rows included.
    EXPECT_EQ(pnl[0].at("today"), (Json{{"gross_pnl_usd", 0.0},
                                     {"fees_usd", 0.0},
                                     {"funding_usd", 0.0},
                                     {"net_pnl_usd", 0.0},
                                     {"net_pnl_pct", 0.0}}));
    EXPECT_EQ(pushed("equity.update").at(0).at("equity").get<double>(), c.pushed_equity);
    EXPECT_EQ(pushed("status").at(0).at("mode"), "live");
  }
  EXPECT_EQ(exchange.count("/info", "clearinghouseState"), 1u);
  // The first live tick's sample is the exchange's figure.
  ASSERT_EQ(store_->get_equity_curve().size(), 2u);
  // The clock stays at one instant across the four ticks and the curve ends with two points, so
  // the later live ticks added no sample.
  EXPECT_DOUBLE_EQ(store_->get_equity_curve().back().equity, 1234.5);
}

TEST_F(PriceTickTest, AHeldCloseDoesNotHoldTheTickAndIsNotStartedTwice) {
  store_->open_position(position("pos_1", "long", 100, 95, 110));
  set_mids(Json{{"BTC", "94"}});
  // In hold mode the close is recorded and then left waiting until release().
  closer_->mode = Mode::hold;
  auto tick = make_tick();

  this->tick(*tick);  // returns although the close is still under way
  drain();
  ASSERT_EQ(closer_->calls.size(), 1u);
  // closes_in_flight counts closes started and not yet finished.
  EXPECT_EQ(tick->closes_in_flight(), 1u);
  EXPECT_NE(store_->find_position("pos_1"), nullptr);
  EXPECT_TRUE(pushed("position.close").empty());
  EXPECT_EQ(pushed("status").size(), 1u);

  this->tick(*tick);  // the next message: the close is still running
  drain();
  // The position still sits below its stop, but no second close starts while the first is in
  // flight; status is pushed again regardless.
  EXPECT_EQ(closer_->calls.size(), 1u);
  EXPECT_EQ(pushed("status").size(), 2u);

  // The mode is switched before release so the released close books. The booking and its push run
  // in the following drain().
  closer_->mode = Mode::book;
  closer_->release();
  drain();
  EXPECT_EQ(tick->closes_in_flight(), 0u);
  EXPECT_EQ(store_->find_position("pos_1"), nullptr);
  EXPECT_EQ(pushed("position.close"), (std::vector<Json>{Json{{"id", "pos_1"}}}));
}

TEST_F(PriceTickTest, AFailedOrThrowingCloseKeepsThePositionForTheNextTick) {
  struct Case {
    Mode mode;
    std::int64_t at;
    std::string log;
  };
  // The line a throwing close prints, naming the position and the exception's message.
  const std::string thrown = "[tick] 平仓失败 pos_1: 磁盘已满\n";
  const std::vector<Case> cases{
      {Mode::fail, kNoon, ""},  // the closer has recorded its failure
      {Mode::in_flight, kNoon, ""},
      {Mode::raise, kNoon, thrown},
      {Mode::raise, kNoon + 1000, ""},   // retried, but logged once a minute
      {Mode::raise, kNoon + 60000, thrown},
  };
  // A short with its stop at 105, marked at 106, so every tick hits the stop and tries to close
  // it.
  store_->open_position(position("pos_1", "short", 100, 105, 90));
  set_mids(Json{{"BTC", "106"}});
  auto tick = make_tick();
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    // The clock drives the once-a-minute log. The throw at kNoon is logged, the one 1,000 ms later
    // is not, and the one 60,000 ms after the first is logged again.
    clock_.now = c.at;
    closer_->mode = c.mode;
    closer_->calls.clear();
    pushes_.clear();
    // Captures what this row's tick prints.
    CapturedStdout out;
    this->tick(*tick);
    drain();
    EXPECT_EQ(out.take(), c.log);
    // One attempt per tick: the position is kept, so each tick retries it.
    EXPECT_EQ(closer_->calls.size(), 1u);
    EXPECT_NE(store_->find_position("pos_1"), nullptr);
    EXPECT_TRUE(pushed("position.close").empty());
    // Even a thrown close leaves nothing counted in flight, so the next tick may start a new one.
    EXPECT_EQ(tick->closes_in_flight(), 0u);
  }
  // Tried again on the next tick, and booked this time.
  closer_->mode = Mode::book;
  this->tick(*tick);
  drain();
  EXPECT_EQ(store_->find_position("pos_1"), nullptr);
  EXPECT_EQ(pushed("position.close").size(), 1u);
}

TEST_F(PriceTickTest, AStoppedTickDoesNothing) {
  store_->open_position(position("pos_1", "long", 100, 95, 110));
  set_mids(Json{{"BTC", "90"}});
  auto tick = make_tick();
  // Stopped before the tick: it pushes nothing, starts no close and adds no curve sample, although
  // the mark of 90 is below the stop of 95.
  tick->stop();
  this->tick(*tick);
  drain();
  EXPECT_TRUE(pushes_.empty());
  EXPECT_TRUE(closer_->calls.empty());
  EXPECT_EQ(store_->get_equity_curve().size(), 1u);  // the start point only
}

}  // namespace
}  // namespace orvex::engine
