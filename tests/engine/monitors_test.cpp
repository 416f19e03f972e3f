// The position and expiry monitors against a real store and a live feed fed
// by hand; sweeps are run one at a time with the store's clock moved by hand.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/pyfmt.hpp"
#include "engine/monitors.hpp"
#include "monitor_fixture.hpp"
#include "test_support.hpp"

namespace orvex::engine {
namespace {

namespace asio = boost::asio;
using orvex::testing::CapturedStdout;
using fixture::kHourMs;
using fixture::kNoon;
using Mode = fixture::TestCloser::Mode;

// Gives each position test a factory for a PositionMonitor that runs on the fixture's io_context,
// reads the hand-fed feed, books through the steerable closer and records its pushes into pushes_.
class PositionMonitorTest : public fixture::MonitorTest {
 protected:
  std::unique_ptr<PositionMonitor> make_monitor() {
    // The closer is reached through closer_->fn(), so whatever mode and call log the test sets on
    // closer_ apply to this monitor. No interval is passed here, unlike the hour-long one in the
    // stop test.
    return std::make_unique<PositionMonitor>(ctx_.get_executor(), &feed_, *store_, closer_->fn(), recorder());
  }
};

// Table-driven test. Each case opens one position, sets the BTC mid and runs a single sweep, then
// checks either one close with the expected reason or no close at all. A time limit or stop or
// target of 0 means there is none.
TEST_F(PositionMonitorTest, ClosesByPriceFirstAndByTimeOnlyAfterTheHoldEnds) {
  struct Case {
    const char* name;
    std::string side;
    double entry, stop_loss, take_profit;
    std::int64_t max_hold_until;
    // When this is empty, the position is opened on ETH-PERP, which never gets a mid, so the
    // monitor has no price for it.
    std::optional<double> price;  // none: no price for the symbol
    std::optional<std::string> reason;
  };
  // One millisecond before kNoon, which is the store clock's time until a test moves it. A hold
  // that ended then has run out.
  const std::int64_t past = kNoon - 1;
  // The reason shows the mark rounded to a whole number: 59999.6 shows as 60000 and 59000.4 as
  // 59000. A hold ending exactly at kNoon does not time out yet, so timing out needs the clock
  // strictly past the limit.
  const std::vector<Case> cases{
      {"no stop, no target: not by price", "long", 60000, 0, 0, kNoon + kHourMs, 1.0, std::nullopt},
      {"no stop, no target: by time", "long", 60000, 0, 0, past, 1e9, "持仓超时"},
      {"hold ends exactly now: not yet", "long", 60000, 0, 0, kNoon, 60000.0, std::nullopt},
      {"short at its stop", "short", 62500, 65000, 60000, 0, 65000.0, "止损 65000（标记 65000）"},
      {"short at its target", "short", 62500, 65000, 60000, 0, 59999.6, "止盈 60000（标记 60000）"},
      {"long at its stop", "long", 62500, 60000, 65000, 0, 59000.4, "止损 60000（标记 59000）"},
      {"long at its target", "long", 62500, 60000, 65000, 0, 65000.0, "止盈 65000（标记 65000）"},
      {"stop beats the time limit", "long", 62500, 60000, 65000, past, 59000.0, "止损 60000（标记 59000）"},
      {"no time limit never times out", "long", 62500, 0, 0, 0, 62500.0, std::nullopt},
      {"no price: left alone, time limit included", "long", 62500, 60000, 65000, past, std::nullopt,
       std::nullopt},
  };
  auto monitor = make_monitor();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ids run pos_1, pos_2 and so on, so each case's position is new in the store.
    const std::string id = "pos_" + std::to_string(++n);
    const std::string symbol = c.price ? "BTC-PERP" : "ETH-PERP";
    store_->open_position(position(id, c.side, c.entry, c.stop_loss, c.take_profit, c.max_hold_until, symbol));
    // Mids are fed as strings, the way the exchange sends them, with pyfmt::repr turning the
    // double into text.
    if (c.price) set_mids(Json{{"BTC", pyfmt::repr(*c.price)}});
    // Calls and pushes are cleared here, so the checks below see only this case's sweep.
    closer_->calls.clear();
    pushes_.clear();

    // run drives the sweep coroutine to its end on the test thread's io_context.
    run(monitor->sweep());

    if (c.reason) {
      ASSERT_EQ(closer_->calls.size(), 1u);
      EXPECT_EQ(closer_->calls[0].reason, *c.reason);
      // The closer gets the exact price, not the rounded figure shown in the reason.
      EXPECT_DOUBLE_EQ(closer_->calls[0].mark, *c.price);
      // In book mode the closer has closed the position in the store, so it can no longer be
      // found.
      EXPECT_EQ(store_->find_position(id), nullptr);
      EXPECT_EQ(pushed("position.close"), (std::vector<Json>{Json{{"id", id}}}));
    } else {
      EXPECT_TRUE(closer_->calls.empty());
      EXPECT_TRUE(pushes_.empty());
      // Closed by hand so that a later case's sweep, with its own price, can't close it and add to
      // that case's calls.
      store_->close_position(id, c.entry, "test");  // out of the next case's way
    }
  }
}

// A booked close is reported three ways: one stdout line prefixed "[monitor] ", one info event in
// the monitor category whose title is the same message and whose ref names the position, and a
// single position.close push.
TEST_F(PositionMonitorTest, AClosedPositionIsLoggedJournaledAndPushed) {
  // A short of 1,000 USD at 62,500 stopped at 65,000 loses 4 %: 40 USD.
  store_->open_position(position("pos_1", "short", 62500, 65000, 0));
  set_mids(Json{{"BTC", "65000"}});
  auto monitor = make_monitor();
  CapturedStdout out;
  run(monitor->sweep());

  // The message holds the symbol, the reason, the close price and the PnL with two decimals and
  // its sign.
  const std::string message = "[BTC-PERP] 止损 65000（标记 65000） → 平仓 @ 65000 PnL $-40.00";
  EXPECT_EQ(out.take(), "[monitor] " + message + "\n");
  const trading::Event& event = store_->events().back();
  EXPECT_EQ(event.level, "info");
  EXPECT_EQ(event.category, "monitor");
  EXPECT_EQ(event.title, message);
  EXPECT_EQ(event.detail, std::nullopt);
  EXPECT_EQ(event.ref, (Json{{"type", "position"}, {"id", "pos_1"}}));
  EXPECT_EQ(pushes_.size(), 1u);
  EXPECT_EQ(pushed("position.close"), (std::vector<Json>{Json{{"id", "pos_1"}}}));
}

// The fail and in_flight results print nothing. A thrown closer prints one line per position and
// the sweep still goes on to pos_2. In every mode both positions stay open, and no event or push
// is added.
TEST_F(PositionMonitorTest, ACloseNotBookedSaysNothingAndAnErrorMovesOnToTheNext) {
  struct Case {
    Mode mode;
    std::string log;
  };
  const std::vector<Case> cases{
      {Mode::fail, ""},
      {Mode::in_flight, ""},
      {Mode::raise, "[monitor] 平仓失败 pos_1: 磁盘已满\n[monitor] 平仓失败 pos_2: 磁盘已满\n"},
  };
  // Both longs have stops above the 59000 mid (60000 and 61000), so both are due on every sweep.
  store_->open_position(position("pos_1", "long", 62500, 60000, 0));
  store_->open_position(position("pos_2", "long", 62500, 61000, 0));
  set_mids(Json{{"BTC", "59000"}});
  auto monitor = make_monitor();
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    closer_->mode = c.mode;
    closer_->calls.clear();
    // The event count before the sweep, so any event the sweep adds would show up.
    const std::size_t events = store_->events().size();
    CapturedStdout out;
    run(monitor->sweep());
    EXPECT_EQ(out.take(), c.log);
    // The monitor keeps no memory of a failed close: each later sweep tries both positions again.
    EXPECT_EQ(closer_->calls.size(), 2u);  // both tried, each sweep
    EXPECT_EQ(store_->positions().size(), 2u);
    EXPECT_EQ(store_->events().size(), events);
    EXPECT_TRUE(pushes_.empty());
  }
}

// The closer for pos_1 closes pos_2 itself first. Whether the monitor then calls the closer for
// pos_2, which would answer not_open, or skips it, it must neither log nor push anything for
// pos_2.
TEST_F(PositionMonitorTest, APositionClosedElsewhereMeanwhileIsLeftAlone) {
  // The first close books both: the second finds its position gone.
  store_->open_position(position("pos_1", "long", 62500, 60000, 0));
  store_->open_position(position("pos_2", "long", 62500, 60000, 0));
  set_mids(Json{{"BTC", "59000"}});
  CloseFn both = [this](std::string id, double mark, std::string reason) {
    if (id == "pos_1") store_->close_position("pos_2", mark, "manual");
    return closer_->fn()(std::move(id), mark, std::move(reason));
  };
  // Built directly rather than through make_monitor, so that it takes the wrapped closer.
  PositionMonitor monitor(ctx_.get_executor(), &feed_, *store_, both, recorder());
  CapturedStdout out;
  run(monitor.sweep());
  const std::string log = out.take();
  EXPECT_NE(log.find("[monitor] [BTC-PERP]"), std::string::npos);
  EXPECT_EQ(log.find("pos_2"), std::string::npos);
  EXPECT_EQ(pushed("position.close"), (std::vector<Json>{Json{{"id", "pos_1"}}}));
}

class ExpiryMonitorTest : public fixture::MonitorTest {
 protected:
  // Builds a proposal created 30 s before noon on BTC-PERP. Its signal has an integer entry,
  // fractional stop and target, and a confidence; its source names a strategy. The expiry decision
  // copies these fields.
  trading::Proposal proposal(std::string id, std::string status, std::int64_t expires_at, std::string side = "long") {
    trading::Proposal p;
    p.id = std::move(id);
    p.created_at = kNoon - 30000;
    p.expires_at = expires_at;
    p.status = std::move(status);
    p.symbol = "BTC-PERP";
    p.side = std::move(side);
    p.signal = Json{{"entry", 62500}, {"stop_loss", 61000.5}, {"take_profit", 65000.0}, {"confidence", "high"}};
    p.source = Json{{"strategy", "sweep_reversal_5m"}, {"orvex", true}};
    return p;
  }
};

TEST_F(ExpiryMonitorTest, ExpiresPendingProposalsAtOrPastTheirTimeOnly) {
  // Expiry is inclusive: a proposal due exactly at the clock's time expires, unlike a position's
  // hold, which must have passed.
  store_->add_proposal(proposal("prop_due", "pending", kNoon));  // exactly the sweep time
  store_->add_proposal(proposal("prop_short", "pending", kNoon - 1, "short"));
  store_->add_proposal(proposal("prop_later", "pending", kNoon + 1));
  // Proposals that are already executed or rejected are never expired, however long ago their time
  // passed.
  store_->add_proposal(proposal("prop_executed", "executed", kNoon - 60000));
  store_->add_proposal(proposal("prop_rejected", "rejected", kNoon - 60000));
  ExpiryMonitor monitor(ctx_.get_executor(), *store_, recorder());
  monitor.sweep();

  EXPECT_EQ(store_->get_proposal("prop_due")->status, "expired");
  EXPECT_EQ(store_->get_proposal("prop_short")->status, "expired");
  EXPECT_EQ(store_->get_proposal("prop_later")->status, "pending");
  EXPECT_EQ(store_->get_proposal("prop_executed")->status, "executed");
  EXPECT_EQ(store_->get_proposal("prop_rejected")->status, "rejected");

  const auto& decisions = store_->decisions();
  ASSERT_EQ(decisions.size(), 2u);
  // The first decision is the one for prop_due. Its fields are taken from the proposal's signal
  // and source.
  const trading::Decision& d = decisions.front();
  EXPECT_EQ(d.proposal_id, "prop_due");
  EXPECT_EQ(d.symbol, "BTC-PERP");
  EXPECT_EQ(d.side, "long");
  EXPECT_EQ(d.decision, "expire");
  EXPECT_EQ(d.result, "expired");
  EXPECT_EQ(d.reason, "TTL 已过");
  EXPECT_TRUE(d.is_auto);
  // The entry keeps its JSON kind: the integer 62500 dumps as "62500", not as a float.
  EXPECT_EQ(dump_json(d.entry), "62500");  // the signal's number, kind kept
  EXPECT_EQ(d.stop_loss, Json(61000.5));
  EXPECT_EQ(d.take_profit, Json(65000.0));
  EXPECT_EQ(d.confidence, "high");
  EXPECT_EQ(d.strategy, "sweep_reversal_5m");

  const auto& events = store_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, "info");
  EXPECT_EQ(events[0].category, "orvex");
  EXPECT_EQ(events[0].title, "提案过期：BTC-PERP 做多（未在有效期内审批）");
  EXPECT_EQ(events[0].ref, (Json{{"type", "proposal"}, {"id", "prop_due"}}));
  EXPECT_EQ(events[1].title, "提案过期：BTC-PERP 做空（未在有效期内审批）");
  EXPECT_EQ(pushed("proposal.update"), (std::vector<Json>{Json{{"id", "prop_due"}, {"status", "expired"}},
                                                          Json{{"id", "prop_short"}, {"status", "expired"}}}));

  // The next sweep finds nothing new until the later one's time has come.
  monitor.sweep();
  EXPECT_EQ(store_->decisions().size(), 2u);
  // Moving the clock one millisecond past noon makes prop_later due.
  clock_.now = kNoon + 1;
  monitor.sweep();
  EXPECT_EQ(store_->get_proposal("prop_later")->status, "expired");
  EXPECT_EQ(store_->decisions().size(), 3u);
  EXPECT_EQ(pushes_.size(), 3u);
}

// Proposals for which the in-flight predicate returns true are skipped even when due. Only the
// others expire.
TEST_F(ExpiryMonitorTest, AProposalWhoseOrderIsOutIsLeftToItsExecution) {
  store_->add_proposal(proposal("prop_placing", "pending", kNoon - 1));
  store_->add_proposal(proposal("prop_idle", "pending", kNoon - 1));
  ExpiryMonitor monitor(ctx_.get_executor(), *store_, recorder());
  monitor.set_in_flight([](const std::string& id) { return id == "prop_placing"; });
  monitor.sweep();
  EXPECT_EQ(store_->get_proposal("prop_placing")->status, "pending");
  EXPECT_EQ(store_->get_proposal("prop_idle")->status, "expired");
}

TEST_F(ExpiryMonitorTest, ARecordingErrorIsLoggedTheProposalStaysExpiredAndIsPushed) {
  trading::Proposal p = proposal("prop_1", "pending", kNoon);
  // The signal carries only an entry here.
  p.signal = Json{{"entry", 62500}};
  store_->add_proposal(p);
  // No decisions table: the decision's write fails.
  exec("DROP TABLE decisions");
  ExpiryMonitor monitor(ctx_.get_executor(), *store_, recorder());
  CapturedStdout out;
  monitor.sweep();
  // Only the prefix is checked; the error text that follows comes from the database.
  EXPECT_EQ(out.take().rfind("[expiry] 记录过期失败 prop_1: ", 0), 0u);
  // The failed decision write doesn't undo the expiry: the status stays expired and the update is
  // still pushed.
  EXPECT_EQ(store_->get_proposal("prop_1")->status, "expired");
  EXPECT_EQ(pushed("proposal.update"), (std::vector<Json>{Json{{"id", "prop_1"}, {"status", "expired"}}}));
}

// The tasks wait their interval first and end at once on stop() or
// cancellation, without a sweep.
TEST_F(PositionMonitorTest, TasksEndPromptlyOnStopOrCancellation) {
  // An open position at its stop and a due proposal: any sweep would close or expire one of them,
  // which the final checks would catch.
  store_->open_position(position("pos_1", "long", 62500, 60000, 0));
  set_mids(Json{{"BTC", "59000"}});
  trading::Proposal due;
  due.id = "prop_1";
  due.expires_at = kNoon - 1;
  due.status = "pending";
  store_->add_proposal(due);

  // Intervals of an hour: a sweep in this test could only come from a bug.
  auto positions = std::make_unique<PositionMonitor>(ctx_.get_executor(), &feed_, *store_, closer_->fn(),
                                                     recorder(), 3600.0);
  ExpiryMonitor expiry(ctx_.get_executor(), *store_, recorder(), 3600.0);
  // The position task is ended through stop().
  auto positions_done = asio::co_spawn(ctx_, positions->monitor_positions(), asio::use_future);
  asio::cancellation_signal cancel;
  // The expiry task is ended by cancellation, through the signal bound to its completion.
  auto expiry_done = asio::co_spawn(
      ctx_, expiry.monitor_expiry(), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  drain();  // both are waiting now
  EXPECT_NE(positions_done.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  // Neither ending needs the clock or the hour-long timers to move. drain only runs the wake-ups
  // both requests queue.
  positions->stop();
  cancel.emit(asio::cancellation_type::terminal);
  drain();
  ASSERT_EQ(positions_done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  ASSERT_EQ(expiry_done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // get() rethrows anything the coroutine threw, so neither stop nor cancellation surfaces as an
  // exception.
  EXPECT_NO_THROW(positions_done.get());
  EXPECT_NO_THROW(expiry_done.get());
  // No close was attempted and the proposal is still pending, so no sweep ran.
  EXPECT_TRUE(closer_->calls.empty());
  EXPECT_EQ(store_->get_proposal("prop_1")->status, "pending");
}

}  // namespace
}  // namespace orvex::engine
