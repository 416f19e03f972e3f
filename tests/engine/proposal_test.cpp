// The proposal lifecycle against a real trading store on a fresh database,
// the real risk gate, and a scripted order placement that can suspend, run
// on a real event loop (the test thread is the loop thread).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/loop.hpp"
#include "engine/proposals.hpp"
#include "risk/risk_gate.hpp"
#include "trading/store.hpp"
#include "trading_fixture.hpp"

namespace orvex::engine {
namespace {

namespace asio = boost::asio;
using execution::Fill;
using execution::Order;
using trading::Position;
using trading::Proposal;
using trading::testing::kHourMs;
using trading::testing::kNoon;
using trading::testing::make_position;

// 19 characters; its first 12 are strat_alpha_.
constexpr const char* kStrategy = "strat_alpha_0001xyz";  // ids carry its first 12 characters
// The id build_proposal gives a proposal built at kNoon for kStrategy: prop_, the creation time,
// then the strategy's first 12 characters.
const std::string kPropId = "prop_" + std::to_string(kNoon) + "_strat_alpha_";

// A full long or short payload at an entry of 60,000. The stop is 1,000 away and the target 3,000
// away, each on its side's own side. It has 100 USD margin at 10x for 1,000 USD, a 30 s validity,
// and a hold of 48 bars of 300,000 ms.
Json payload(const std::string& symbol = "BTC-PERP", const std::string& side = "long",
             const std::string& confidence = "medium", const std::string& strategy = kStrategy) {
  const bool is_long = side == "long";
  return Json{
      {"strategy_id", strategy},
      {"symbol", symbol},
      {"side", side},
      {"signal",
       {{"entry", 60000.0},
        {"stop_loss", is_long ? 59000.0 : 61000.0},
        {"take_profit", is_long ? 63000.0 : 57000.0},
        {"rr", 3.0},
        {"confidence", confidence}}},
      {"sizing", {{"margin_usd", 100.0}, {"leverage", 10}, {"notional_usd", 1000.0}}},
      {"est_cost", {{"entry_fee_usd", 0.45}, {"round_trip_fee_usd", 0.9}}},
      {"rationale", "突破回踩"},
      {"bounds", {{"max_price", 61000.0}, {"max_slippage_pct", 0.2}, {"valid_for_ms", 30000}}},
      {"hold_bars", 48},
      {"interval_ms", 300000},
  };
}

// The signing adapter's stand-in: records every order, suspends `yields`
// times (so other tasks run meanwhile) and answers `answer`.
class ScriptedPlacer {
 public:
  // Each order with the mark it was placed with, in call order.
  std::vector<std::pair<Order, std::optional<double>>> orders;
  // A fill at 60,010 with a 0.45 USD fee and a filled size of 0, so the booked size comes from
  // notional and price.
  Fill answer{"svc_1", 60010.0, 0.45, true, "", 0.0};
  // How many times place suspends before answering; 0 answers without suspending.
  int yields = 0;

  // The order is recorded before the first suspension, so a suspended attempt already counts in
  // orders. Each yield posts back to the loop, so the other spawned tasks run before this one
  // resumes.
  asio::awaitable<Fill> place(Order order, std::optional<double> mark) {
    orders.emplace_back(order, mark);
    for (int i = 0; i < yields; ++i) {
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
    }
    co_return answer;
  }
};

class ProposalTest : public trading::testing::TradingDbTest {
 protected:
  void SetUp() override {
    TradingDbTest::SetUp();
    // Bound to this thread, which is also the loop thread, with a 1,000 USD start equity and the
    // test clock.
    store_.emplace(trading::ThreadAffinity::bound_to_current_thread(), 1000.0, clock_.clock());
    // BTC-PERP has a mark of 60,000 unless a test changes or clears mids_.
    mids_["BTC-PERP"] = 60000.0;
    ProposalDeps deps;
    deps.store = &*store_;
    // A symbol missing from mids_ has no mark, so clearing mids_ removes every mark.
    deps.mid = [this](const std::string& s) -> std::optional<double> {
      auto it = mids_.find(s);
      return it == mids_.end() ? std::nullopt : std::optional<double>(it->second);
    };
    // Every order goes to the scripted placer.
    deps.place = [this](Order o, std::optional<double> m) { return placer_.place(std::move(o), m); };
    deps.gate = &gate_;
    // These read the fixture's members on each call, so assigning global_, strategies_, mode_ or
    // signing_ within a test takes effect at the next ingest or decision.
    deps.auto_approve_config = [this] { return global_; };
    deps.strategy_config = [this](const std::string& id) -> std::optional<Json> {
      auto it = strategies_.find(id);
      return it == strategies_.end() ? std::nullopt : std::optional<Json>(it->second);
    };
    deps.mode = [this] { return mode_; };
    deps.signing_status = [this] { return signing_; };
    deps.push = [this](const std::string& type, const Json& data) { pushes_.emplace_back(type, data); };
    deps.clock = clock_.clock();
    service_.emplace(std::move(deps));
  }

  // Starts a task on the loop; drain() runs everything started so far.
  template <typename T>
  std::future<T> start(asio::awaitable<T> task) {
    // Spawned onto the loop with a future; nothing runs until drain().
    return asio::co_spawn(loop_.context(), std::move(task), asio::use_future);
  }
  void drain() {
    // restart() is needed because an earlier run() returned for lack of work, and the context
    // stays stopped until it is restarted.
    loop_.context().restart();
    // Runs every spawned task, and whatever they post, until no work is left.
    loop_.run();
  }
  template <typename T>
  T run(asio::awaitable<T> task) {
    auto fut = start(std::move(task));
    drain();
    // get() rethrows what the task threw, which refused() relies on.
    return fut.get();
  }

  Json ingest(Json p) { return run(service_->ingest(std::move(p))); }
  Json decide(const std::string& id, const std::string& decision = "approve") {
    return run(service_->decide(id, decision));
  }
  // The status and detail a refused decision gives.
  std::pair<int, std::string> refused(const std::string& id, const std::string& decision = "approve") {
    try {
      decide(id, decision);
    } catch (const ProposalDecisionError& e) {
      return {e.status(), e.message()};
    }
    // {0, ""} means the decision went through.
    return {0, ""};
  }
  // A reference into the store, so tests can set status or expires_at on the stored proposal
  // directly. Throws for an unknown id.
  Proposal& proposal(const std::string& id) {
    Proposal* p = store_->get_proposal(id);
    if (p == nullptr) throw std::runtime_error("no proposal " + id);
    return *p;
  }
  std::vector<std::string> push_types() const {
    std::vector<std::string> out;
    for (const auto& [type, data] : pushes_) out.push_back(type);
    return out;
  }
  const trading::Event& last_event() const { return store_->events().back(); }
  const trading::Decision& last_decision() const { return store_->decisions().back(); }

  async::EventLoop loop_;
  std::optional<trading::Store> store_;
  risk::RiskGate gate_;
  ScriptedPlacer placer_;
  std::map<std::string, double, std::less<>> mids_;
  // The global rule is off by default, so only a strategy rule qualifies unless a test replaces
  // it.
  Json global_ = Json{{"enabled", false}, {"confidence", "high"}, {"max_amount", 100.0}};
  std::map<std::string, Json> strategies_;
  // dryrun by default; tests switch to live where orders must reach the placer.
  std::string mode_ = "dryrun";
  std::string signing_ = "ok";
  std::vector<std::pair<std::string, Json>> pushes_;
  // Built last in SetUp, after everything its deps point to.
  std::optional<ProposalService> service_;
};

TEST_F(ProposalTest, BuildsTheProposalFromThePayload) {
  Json p = payload();
  p["research"] = Json{{"stance", "support"}};
  // Static and given the time, so it needs neither the service nor the clock.
  const Proposal built = ProposalService::build_proposal(p, kNoon);
  EXPECT_EQ(built.id, kPropId);
  EXPECT_EQ(built.created_at, kNoon);
  // Expiry is creation plus bounds.valid_for_ms: kNoon + 30,000.
  EXPECT_EQ(built.expires_at, kNoon + 30000);
  EXPECT_EQ(built.status, "pending");
  // The source names the full strategy id, not its 12-character cut.
  EXPECT_EQ(built.source, (Json{{"strategy", kStrategy}, {"orvex", true}}));
  EXPECT_EQ(built.signal, p["signal"]);
  // hold_bars and interval_ms from the top of the payload are merged into sizing.
  EXPECT_EQ(built.sizing, (Json{{"margin_usd", 100.0},
                                {"leverage", 10},
                                {"notional_usd", 1000.0},
                                {"hold_bars", 48},
                                {"interval_ms", 300000}}));
  EXPECT_EQ(built.est_cost, p["est_cost"]);
  EXPECT_EQ(built.bounds, p["bounds"]);
  EXPECT_EQ(built.rationale, "突破回踩");
  // Every built proposal starts with a passed risk check and no notes.
  EXPECT_EQ(built.risk_check, (Json{{"passed", true}, {"notes", Json::array()}}));
  EXPECT_EQ(built.research, p["research"]);

  // Without bounds, rationale, research: 30 s, empty text, an empty map, null.
  Json bare = payload("ETH-PERP", "short", "high", "策略甲乙丙丁戊己庚辛壬癸子丑");
  // The 14-character strategy id uses a multi-byte script, to show that the cut counts characters.
  // hold_bars and interval_ms are removed too, so sizing keeps only the payload's own keys.
  for (const char* key : {"bounds", "rationale", "hold_bars", "interval_ms"}) bare.erase(key);
  const Proposal b = ProposalService::build_proposal(bare, kNoon);
  EXPECT_EQ(b.id, "prop_" + std::to_string(kNoon) + "_策略甲乙丙丁戊己庚辛壬癸");  // 12 characters, not bytes
  EXPECT_EQ(b.expires_at, kNoon + 30000);
  EXPECT_EQ(b.bounds, Json::object());
  EXPECT_EQ(b.rationale, "");
  EXPECT_TRUE(b.research.is_null());
  EXPECT_FALSE(b.sizing.contains("hold_bars"));
}

TEST_F(ProposalTest, APayloadLackingARequiredPartIsRefusedWithNothingStored) {
  // Each required part is tried both absent and null.
  for (const char* key : {"side", "signal", "sizing", "est_cost"}) {
    SCOPED_TRACE(key);
    Json p = payload();
    p.erase(key);
    EXPECT_THROW(ingest(p), std::invalid_argument);
    p = payload();
    p[key] = nullptr;
    EXPECT_THROW(ingest(p), std::invalid_argument);
  }
  Json wrong_kind = payload();
  wrong_kind["signal"] = "60000";
  // A part of the wrong kind is refused the same way.
  EXPECT_THROW(ingest(wrong_kind), std::invalid_argument);
  // The checks run before anything is written: no proposal, no event and no push.
  EXPECT_TRUE(store_->proposals().empty());
  EXPECT_TRUE(store_->events().empty());
  EXPECT_TRUE(pushes_.empty());
}

TEST_F(ProposalTest, DuplicatesWithinTheValidityAndIdsUniqueWithinOneMillisecond) {
  const Json first = ingest(payload());
  EXPECT_EQ(first, (Json{{"id", kPropId}, {"status", "pending"}}));
  const std::size_t events = store_->events().size();
  const std::size_t pushes = pushes_.size();

  // Same strategy and symbol while the first is valid: the first's id, and
  // nothing else happens.
  clock_.now += 29999;
  // 29,999 ms later the first is still valid, since it expires at 30,000.
  EXPECT_EQ(ingest(payload()), (Json{{"id", kPropId}, {"status", "duplicate"}}));
  EXPECT_EQ(store_->events().size(), events);
  EXPECT_EQ(pushes_.size(), pushes);

  // Another symbol in the same millisecond as the first: stored, with an id
  // of its own (the plain form would repeat the first's).
  clock_.now = kNoon;
  // Another symbol at kNoon would get kPropId again, so the service appends _2, and _3 for the
  // next.
  EXPECT_EQ(ingest(payload("ETH-PERP")), (Json{{"id", kPropId + "_2"}, {"status", "pending"}}));
  EXPECT_EQ(ingest(payload("SOL-PERP")), (Json{{"id", kPropId + "_3"}, {"status", "pending"}}));
  EXPECT_EQ(proposal(kPropId).symbol, "BTC-PERP");  // never replaced

  // Once the first has expired, a new one is stored.
  clock_.now = kNoon + 30000;
  // At exactly expires_at the first no longer counts as a duplicate, and the new id carries the
  // new time.
  const Json later = ingest(payload());
  EXPECT_EQ(later["status"], "pending");
  EXPECT_NE(later["id"], kPropId);
  // Four are stored: the first, ETH, SOL and the later BTC.
  EXPECT_EQ(store_->proposals().size(), 4u);
}

TEST_F(ProposalTest, AnnouncesANewProposalWithItsTitleAndPush) {
  struct Case {
    const char* name;
    Json entry;
    Json rr;
    std::optional<Json> research;
    std::optional<std::string> strategy_name;
    std::string title;
  };
  const std::string sid = kStrategy;
  // The entry prints as its JSON number kind: 66000.0 for a double, 66000 for an integer. The
  // strategy's configured name appears in brackets when it has one, and its id otherwise. The
  // research stance is appended only when the research has one.
  const std::vector<Case> cases = {
      {"double entry", 66000.0, 3.0, std::nullopt, std::nullopt,
       "[" + sid + "] 新提案：BTC-PERP 做多 @ 66000.0，RR 3.0"},
      {"integer entry", 66000, 2.5, std::nullopt, std::nullopt, "[" + sid + "] 新提案：BTC-PERP 做多 @ 66000，RR 2.5"},
      {"strategy name and research", 0.0125, 1.0, Json{{"stance", "caution"}}, "动量突破",
       "[动量突破] 新提案：BTC-PERP 做多 @ 0.0125，RR 1.0｜研究:caution"},
      {"research without a stance", 60000.5, 3.0, Json{{"model", "m"}}, std::nullopt,
       "[" + sid + "] 新提案：BTC-PERP 做多 @ 60000.5，RR 3.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.now += 60000;  // past the previous case's validity
    strategies_.clear();
    // A named strategy with auto_approve false, so the proposal is only announced.
    if (c.strategy_name) strategies_[kStrategy] = Json{{"name", *c.strategy_name}, {"auto_approve", false}};
    Json p = payload();
    p["signal"]["entry"] = c.entry;
    p["signal"]["rr"] = c.rr;
    if (c.research) p["research"] = *c.research;
    pushes_.clear();
    const Json answer = ingest(p);
    const trading::Event& ev = last_event();
    EXPECT_EQ(ev.level, "info");
    EXPECT_EQ(ev.category, "orvex");
    EXPECT_EQ(ev.title, c.title);
    // The event refers to the proposal by its id.
    EXPECT_EQ(ev.ref, (Json{{"type", "proposal"}, {"id", answer["id"]}}));
    ASSERT_EQ(push_types(), std::vector<std::string>{"proposal.new"});
    // The push carries the whole stored proposal as JSON.
    EXPECT_EQ(pushes_[0].second, Json(proposal(answer["id"])));
  }
  EXPECT_TRUE(store_->decisions().empty());  // nothing qualified
}

TEST_F(ProposalTest, QualificationByTheStrategyRuleThenTheGlobalRule) {
  struct Case {
    const char* name;
    std::optional<Json> strategy;
    Json global;
    Json confidence;  // null: absent
    Json margin;      // null: absent
    bool qualifies;
  };
  const Json off = Json{{"enabled", false}};
  const Json on_defaults = Json{{"enabled", true}};
  const Json strat_defaults = Json{{"auto_approve", true}};
  // By default the strategy rule qualifies from medium confidence up to a 500 USD margin, and the
  // global rule from high up to 100 USD. Either rule is enough. Confidence ranks low, medium,
  // high. An unknown or absent proposal confidence ranks low, an unknown global floor high, an
  // unknown strategy floor medium. Ceilings are inclusive (500 qualifies, 500.5 does not). An
  // absent margin counts as 0, and a margin that is not a number fails both rules.
  const std::vector<Case> cases = {
      {"medium/100 under a strategy with defaults", strat_defaults, off, "medium", 100.0, true},
      {"medium/100 under the global switch with defaults", std::nullopt, on_defaults, "medium", 100.0, false},
      {"high/100 under the global switch with defaults", std::nullopt, on_defaults, "high", 100.0, true},
      {"high/100.01 over the global ceiling", std::nullopt, on_defaults, "high", 100.01, false},
      {"global switch off", std::nullopt, Json{{"enabled", false}, {"confidence", "low"}}, "high", 1.0, false},
      {"global low floor", std::nullopt, Json{{"enabled", true}, {"confidence", "low"}}, nullptr, 50.0, true},
      {"global max_amount 0 refuses a positive margin", std::nullopt,
       Json{{"enabled", true}, {"confidence", "low"}, {"max_amount", 0.0}}, "high", 1.0, false},
      {"global unknown floor ranks high", std::nullopt, Json{{"enabled", true}, {"confidence", "x"}}, "medium", 1.0,
       false},
      {"strategy auto_approve false", Json{{"auto_approve", false}}, off, "high", 1.0, false},
      {"strategy floor high", Json{{"auto_approve", true}, {"auto_confidence", "high"}}, off, "medium", 1.0, false},
      {"strategy unknown floor ranks medium", Json{{"auto_approve", true}, {"auto_confidence", "x"}}, off, "medium",
       1.0, true},
      {"strategy ceiling 500 by default", strat_defaults, off, "medium", 500.0, true},
      {"strategy ceiling exceeded", strat_defaults, off, "medium", 500.5, false},
      {"strategy own ceiling", Json{{"auto_approve", true}, {"auto_max_amount", 50.0}}, off, "high", 60.0, false},
      {"strategy refuses, global accepts", Json{{"auto_approve", false}}, Json{{"enabled", true}, {"confidence", "low"}},
       "low", 10.0, true},
      {"unknown proposal confidence ranks low", strat_defaults, off, "extreme", 1.0, false},
      {"absent confidence ranks low", Json{{"auto_approve", true}, {"auto_confidence", "low"}}, off, nullptr, 1.0,
       true},
      {"absent margin counts as 0", strat_defaults, off, "medium", nullptr, true},
      {"a margin that is no number never qualifies", Json{{"auto_approve", true}, {"auto_confidence", "low"}},
       Json{{"enabled", true}, {"confidence", "low"}}, "high", "100", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    global_ = c.global;
    // A fresh proposal for each row; a null in the row removes the field instead of setting it.
    Proposal p = ProposalService::build_proposal(payload(), kNoon);
    if (c.confidence.is_null()) {
      p.signal.erase("confidence");
    } else {
      p.signal["confidence"] = c.confidence;
    }
    if (c.margin.is_null()) {
      p.sizing.erase("margin_usd");
    } else {
      p.sizing["margin_usd"] = c.margin;
    }
    // The strategy config is passed as an optional; nullopt means the strategy has none.
    EXPECT_EQ(service_->_qualifies_auto(p, c.strategy), c.qualifies);
  }
}

TEST_F(ProposalTest, DryrunAutomaticSkipsASameDirectionPositionAndExecutesTheOtherSide) {
  // auto_approve with no floor or ceiling, so the strategy defaults admit the medium, 100 USD
  // payload.
  strategies_[kStrategy] = Json{{"name", "动量"}, {"auto_approve", true}};
  // An open long on the same symbol.
  store_->open_position(make_position("pos_existing", "long", 59000.0));
  pushes_.clear();

  // An automatic long: recorded as rejected, still pending, announced.
  const Json long_answer = ingest(payload("BTC-PERP", "long"));
  // The automatic attempt is skipped because of the open long. The answer is still pending, the
  // skip is journaled as a rejected automatic decision, and only proposal.new is pushed.
  EXPECT_EQ(long_answer, (Json{{"id", kPropId}, {"status", "pending"}}));
  EXPECT_EQ(last_decision().decision, "approve");
  EXPECT_EQ(last_decision().result, "rejected");
  EXPECT_EQ(last_decision().reason, "已有同向仓位，跳过");
  EXPECT_TRUE(last_decision().is_auto);
  EXPECT_EQ(last_decision().strategy, kStrategy);
  // The decision keeps the signal's entry, not a fill.
  EXPECT_EQ(last_decision().entry, Json(60000.0));
  EXPECT_EQ(last_decision().confidence, "medium");
  EXPECT_EQ(push_types(), std::vector<std::string>{"proposal.new"});
  EXPECT_EQ(last_event().title, "[动量] 新提案：BTC-PERP 做多 @ 60000.0，RR 3.0");
  EXPECT_EQ(store_->positions().size(), 1u);

  // An automatic short on the same symbol (another strategy, so no
  // duplicate): executed at the mark, no order placed anywhere.
  strategies_["strat_beta_000002"] = Json{{"name", "反转"}, {"auto_approve", true}};
  pushes_.clear();
  // strat_beta_000002 cuts to a different 12-character prefix, so this short is not a duplicate of
  // the long.
  mids_["BTC-PERP"] = 60123.4;
  const Json short_answer = ingest(payload("BTC-PERP", "short", "medium", "strat_beta_000002"));
  EXPECT_EQ(short_answer["status"], "executed");
  // Dryrun executes without placing an order, at the mark and with no fees.
  EXPECT_TRUE(placer_.orders.empty());
  ASSERT_EQ(store_->positions().size(), 2u);
  const Position& pos = store_->positions().back();
  EXPECT_EQ(pos.side, "short");
  EXPECT_DOUBLE_EQ(pos.entry, 60123.4);
  EXPECT_DOUBLE_EQ(pos.fees_paid, 0.0);
  EXPECT_DOUBLE_EQ(pos.size_contracts, 0.01663);  // 1000 / 60123.4 down to the lot 0.00001
  EXPECT_TRUE(pos.auto_approved);
  EXPECT_EQ(pos.entry_rationale, "突破回踩");
  EXPECT_EQ(proposal(short_answer["id"]).status, "executed");
  EXPECT_EQ(last_decision().result, "executed");
  EXPECT_EQ(last_decision().reason, "dryrun");
  EXPECT_TRUE(last_decision().is_auto);
  // The auto-approval event uses the signal's entry of 60000.0, not the mark.
  EXPECT_EQ(last_event().title, "[反转] 自动通过：BTC-PERP 做空 @ 60000.0，RR 3.0");
  EXPECT_EQ(last_event().ref, (Json{{"type", "proposal"}, {"id", short_answer["id"]}}));
  // Executed automatically: proposal.update and then position.update, with the view priced at the
  // mark.
  ASSERT_EQ(push_types(), (std::vector<std::string>{"proposal.update", "position.update"}));
  EXPECT_EQ(pushes_[0].second, (Json{{"id", short_answer["id"]}, {"status", "executed"}}));
  EXPECT_EQ(pushes_[1].second, Json(store_->position_view(pos, 60123.4)));
}

TEST_F(ProposalTest, DryrunAutomaticRiskRefusalAndMissingMarkLeaveItPending) {
  strategies_[kStrategy] = Json{{"auto_approve", true}};
  // A tripped kill switch makes the gate refuse the automatic attempt.
  gate_.set_kill_switch(risk::KillSwitch::tripped);
  EXPECT_EQ(ingest(payload())["status"], "pending");
  EXPECT_EQ(last_decision().result, "rejected");
  ASSERT_TRUE(last_decision().reason);
  EXPECT_NE(last_decision().reason->find("Kill switch"), std::string::npos);
  // The refusal event comes before the announcement.
  const auto& events = store_->events();
  ASSERT_GE(events.size(), 2u);
  const trading::Event& refusal = events[events.size() - 2];
  EXPECT_EQ(refusal.level, "warning");
  EXPECT_EQ(refusal.category, "risk");
  EXPECT_EQ(refusal.title, "风控拒绝：" + *last_decision().reason);
  // The dryrun refusal event carries no reference.
  EXPECT_TRUE(refusal.ref.is_null());

  gate_.set_kill_switch(risk::KillSwitch::armed);
  const std::size_t decisions = store_->decisions().size();
  // With no mark, the attempt stops before the gate and the journal: no decision and no position.
  mids_.clear();
  EXPECT_EQ(ingest(payload("ETH-PERP"))["status"], "pending");
  EXPECT_EQ(store_->decisions().size(), decisions);  // no mark: nothing recorded
  EXPECT_TRUE(store_->positions().empty());
}

TEST_F(ProposalTest, LiveAutomaticExecutionPlacesTheOrderAndJournalsIt) {
  mode_ = "live";
  strategies_[kStrategy] = Json{{"auto_approve", true}};
  Json p = payload();
  p.erase("bounds");  // max_price 1.05 x the mark, slippage 0.1, valid 30 s
  orvex::testing::CapturedStdout out;
  const Json answer = ingest(p);
  const std::string log = out.take();
  EXPECT_EQ(answer, (Json{{"id", kPropId}, {"status", "executed"}}));
  ASSERT_EQ(placer_.orders.size(), 1u);
  const Order& order = placer_.orders[0].first;
  EXPECT_EQ(order.symbol, "BTC-PERP");
  EXPECT_EQ(order.side, "long");
  EXPECT_DOUBLE_EQ(order.notional_usd, 1000.0);
  // 63,000, which is 1.05 × the mark of 60,000.
  EXPECT_DOUBLE_EQ(order.max_price, 60000.0 * 1.05);
  EXPECT_DOUBLE_EQ(order.max_slippage_pct, 0.1);
  // The placer receives the mark along with the order.
  EXPECT_EQ(placer_.orders[0].second, 60000.0);
  // Expiry is still creation plus 30 s.
  EXPECT_EQ(proposal(kPropId).expires_at, kNoon + 30000);

  ASSERT_EQ(store_->positions().size(), 1u);
  const Position& pos = store_->positions()[0];
  // Booked at the fill's price and fee, not at the mark.
  EXPECT_DOUBLE_EQ(pos.entry, 60010.0);
  EXPECT_DOUBLE_EQ(pos.fees_paid, 0.45);
  // 48 bars × 300,000 ms = 14,400,000 ms after the open at kNoon.
  EXPECT_EQ(pos.max_hold_until, kNoon + 48 * 300000);
  EXPECT_EQ(last_decision().result, "executed");
  EXPECT_FALSE(last_decision().reason);
  EXPECT_TRUE(last_decision().is_auto);
  const auto& events = store_->events();
  ASSERT_GE(events.size(), 2u);
  // The trade event comes just before the auto-approval event.
  const trading::Event& opened = events[events.size() - 2];
  EXPECT_EQ(opened.level, "success");
  EXPECT_EQ(opened.category, "trade");
  // The title shows the fill price as 60010, the 10x leverage, the confidence and the margin.
  EXPECT_EQ(opened.title, "自动审批 开仓 做多 BTC-PERP @ 60010 10x (conf=medium, margin=$100)");
  EXPECT_EQ(opened.ref, (Json{{"type", "position"}, {"id", pos.id}}));
  EXPECT_EQ(last_event().title, "[" + std::string(kStrategy) + "] 自动通过：BTC-PERP 做多 @ 60000.0，RR 3.0");
  // stdout carries a one-line summary of the execution.
  EXPECT_NE(log.find("[proposals] auto-executed " + kPropId + " — BTC-PERP long @ 60010"), std::string::npos) << log;
  EXPECT_EQ(push_types(), (std::vector<std::string>{"proposal.update", "position.update"}));
}

TEST_F(ProposalTest, LiveAutomaticFailuresLeaveItPendingWithTheirEvent) {
  struct Case {
    const char* name;
    std::string reason;
    bool kill_switch;
    std::string category;  // empty: no failure event
    std::string title_prefix;
  };
  // A tripped kill switch gives a risk event. A failed fill with a reason gives an event naming
  // that reason. A failed fill with an empty reason gives no failure event. Every row stays
  // pending with a rejected automatic decision.
  const std::vector<Case> cases = {
      {"risk refusal", "", true, "risk", "自动审批风控拒绝：Kill switch"},
      {"exchange refusal", "签名服务不可达：HTTP 500", false, "orvex", "自动审批撮合失败：签名服务不可达：HTTP 500"},
      {"failure without a reason", "", false, "", ""},
  };
  mode_ = "live";
  strategies_[kStrategy] = Json{{"auto_approve", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A minute on, so the previous row's proposal no longer counts as a duplicate.
    clock_.now += 60000;
    gate_.set_kill_switch(c.kill_switch ? risk::KillSwitch::tripped : risk::KillSwitch::armed);
    // execution::failed_fill builds a failed answer carrying the row's reason.
    placer_.answer = execution::failed_fill(c.reason);
    const std::size_t events = store_->events().size();
    const Json answer = ingest(payload());
    EXPECT_EQ(answer["status"], "pending");
    EXPECT_EQ(last_decision().result, "rejected");
    EXPECT_TRUE(last_decision().is_auto);
    const auto& all = store_->events();
    // The announcement is always added, and a failure event, when there is one, comes just before
    // it.
    ASSERT_EQ(all.size(), events + (c.category.empty() ? 1 : 2));
    if (!c.category.empty()) {
      const trading::Event& failure = all[all.size() - 2];
      EXPECT_EQ(failure.level, "warning");
      EXPECT_EQ(failure.category, c.category);
      EXPECT_TRUE(failure.title.starts_with(c.title_prefix)) << failure.title;
      EXPECT_EQ(failure.ref, (Json{{"type", "proposal"}, {"id", answer["id"]}}));
    }
    // The last push is the announcement; nothing was opened.
    EXPECT_EQ(push_types().back(), "proposal.new");
  }
  EXPECT_TRUE(store_->positions().empty());
  // Nothing stays marked in flight after a failed attempt.
  EXPECT_FALSE(service_->is_in_flight(kPropId));
}

TEST_F(ProposalTest, LiveSigningServiceDownPausesAutomaticExecutionWithOneWarningAMinute) {
  mode_ = "live";
  signing_ = "down";
  strategies_[kStrategy] = Json{{"auto_approve", true}};
  // 0 before any warning has been logged.
  EXPECT_EQ(service_->_last_signing_warn_ms(), 0);
  auto warnings = [this] {
    int n = 0;
    for (const trading::Event& e : store_->events()) n += e.title == "自动审批暂停:签名服务不可达,提案转人工待审";
    return n;
  };
  // The automatic attempt is skipped, the proposal stays pending, and one warning is logged at
  // kNoon.
  EXPECT_EQ(ingest(payload("BTC-PERP"))["status"], "pending");
  EXPECT_EQ(warnings(), 1);
  EXPECT_EQ(service_->_last_signing_warn_ms(), kNoon);
  // The warning comes just before the announcement and refers to the proposal.
  const trading::Event& warning = store_->events()[store_->events().size() - 2];
  EXPECT_EQ(warning.level, "warning");
  EXPECT_EQ(warning.category, "system");
  EXPECT_EQ(warning.ref, (Json{{"type", "proposal"}, {"id", kPropId}}));

  clock_.now = kNoon + 60000;  // not more than 60 s: no second warning
  ingest(payload("ETH-PERP"));
  EXPECT_EQ(warnings(), 1);
  // One millisecond past a minute brings the second warning.
  clock_.now = kNoon + 60001;
  const std::string sol = ingest(payload("SOL-PERP"))["id"];
  EXPECT_EQ(warnings(), 2);
  EXPECT_TRUE(placer_.orders.empty());
  // While automatic execution is paused, no order is placed and no decision is journaled.
  EXPECT_TRUE(store_->decisions().empty());

  // A manual approval is still attempted.
  placer_.answer = execution::failed_fill("签名服务不可达：connection refused");
  mids_["SOL-PERP"] = 150.0;
  // The manual approval still reaches the placer, and the failed fill makes it rejected.
  const Json answer = decide(sol);
  EXPECT_EQ(answer["status"], "rejected");
  EXPECT_EQ(placer_.orders.size(), 1u);
}

TEST_F(ProposalTest, ManualDecisions) {
  ingest(payload());
  pushes_.clear();

  // Unknown id.
  EXPECT_EQ(refused("prop_nope"), (std::pair<int, std::string>{404, "提案不存在"}));

  // Reject.
  EXPECT_EQ(decide(kPropId, "reject"),
            (Json{{"id", kPropId}, {"status", "rejected"}, {"order_id", nullptr}, {"reason", nullptr}}));
  // A reject needs no mark and no order. The proposal turns rejected, an event and a manual
  // decision are journaled, and nothing is pushed.
  EXPECT_EQ(proposal(kPropId).status, "rejected");
  EXPECT_EQ(last_event().title, "拒绝 BTC-PERP 做多 提案");
  EXPECT_EQ(last_event().category, "orvex");
  EXPECT_EQ(last_decision().decision, "reject");
  EXPECT_FALSE(last_decision().is_auto);
  EXPECT_TRUE(pushes_.empty());

  // Approve: executed, with a 24-bar hold of a 1-hour strategy.
  Json hourly = payload("ETH-PERP");
  hourly["hold_bars"] = 24;
  // With 1-hour bars, 24 bars hold for 24 h.
  hourly["interval_ms"] = kHourMs;
  mids_["ETH-PERP"] = 3000.0;
  placer_.answer = Fill{"svc_9", 3001.5, 0.45, true, "", 0.0};
  const std::string eth = ingest(hourly)["id"];
  // The approval comes 1 s after the proposal, and the hold counts from the approval, when the
  // position opens.
  clock_.now += 1000;
  pushes_.clear();
  // The answer says approved with the placer's order id; the stored status is executed.
  EXPECT_EQ(decide(eth), (Json{{"id", eth}, {"status", "approved"}, {"order_id", "svc_9"}, {"reason", nullptr}}));
  EXPECT_EQ(proposal(eth).status, "executed");
  ASSERT_EQ(store_->positions().size(), 1u);
  const Position& pos = store_->positions()[0];
  EXPECT_EQ(pos.opened_at, clock_.now);
  EXPECT_EQ(pos.max_hold_until, clock_.now + 24 * kHourMs);
  EXPECT_FALSE(pos.auto_approved);
  EXPECT_EQ(last_decision().result, "executed");
  EXPECT_FALSE(last_decision().is_auto);
  // The title shows the fill of 3,001.5 as 3002.
  EXPECT_EQ(last_event().title, "开仓 做多 ETH-PERP @ 3002 10x");
  EXPECT_EQ(last_event().ref, (Json{{"type", "position"}, {"id", pos.id}}));
  ASSERT_EQ(push_types(), (std::vector<std::string>{"proposal.update", "position.update"}));
  // The position view is priced at the mark of 3,000, not at the fill.
  EXPECT_EQ(pushes_[1].second, Json(store_->position_view(pos, 3000.0)));
}

TEST_F(ProposalTest, ManualApprovalFailuresRejectTheProposal) {
  struct Case {
    const char* name;
    bool kill_switch;
    bool mark;
    std::string reason_prefix;
    bool risk_event;
  };
  // Without a mark the approval is rejected and no event is written. With a tripped kill switch,
  // the gate's reason is journaled with a risk event that refers to the proposal.
  const std::vector<Case> cases = {
      {"no mark: not a risk reason", false, false, "无标记价", false},
      {"kill switch: a risk reason", true, true, "Kill switch", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A minute on, so each row ingests a fresh proposal.
    clock_.now += 60000;
    const std::string id = ingest(payload())["id"];
    gate_.set_kill_switch(c.kill_switch ? risk::KillSwitch::tripped : risk::KillSwitch::armed);
    if (c.mark) {
      mids_["BTC-PERP"] = 60000.0;
    } else {
      mids_.clear();
    }
    const std::size_t events = store_->events().size();
    pushes_.clear();
    const Json answer = decide(id);
    EXPECT_EQ(answer["status"], "rejected");
    EXPECT_TRUE(answer["order_id"].is_null());
    EXPECT_TRUE(answer["reason"].get<std::string>().starts_with(c.reason_prefix)) << answer;
    // A refused manual approval rejects the proposal, whereas a refused automatic one leaves it
    // pending.
    EXPECT_EQ(proposal(id).status, "rejected");
    EXPECT_EQ(last_decision().reason, answer["reason"].get<std::string>());
    EXPECT_EQ(store_->events().size(), events + (c.risk_event ? 1 : 0));
    if (c.risk_event) {
      EXPECT_EQ(last_event().title, "风控拒绝：" + answer["reason"].get<std::string>());
      EXPECT_EQ(last_event().ref, (Json{{"type", "proposal"}, {"id", id}}));
    }
    // A refused approval pushes nothing.
    EXPECT_TRUE(pushes_.empty());
  }
  // Neither row placed an order.
  EXPECT_TRUE(placer_.orders.empty());
}

TEST_F(ProposalTest, ExpiryIsCheckedAgainstExpiresAt) {
  const std::string id = ingest(payload())["id"];
  const std::int64_t expires = proposal(id).expires_at;

  // One millisecond after expiry.
  clock_.now = expires + 1;
  for (const char* decision : {"approve", "reject"}) {
    // Both decisions answer expired with the TTL reason, and each one is journaled; no order is
    // placed.
    EXPECT_EQ(decide(id, decision),
              (Json{{"id", id}, {"status", "expired"}, {"order_id", nullptr}, {"reason", "TTL 已过"}}));
    EXPECT_EQ(last_decision().decision, decision);
    EXPECT_EQ(last_decision().result, "expired");
    EXPECT_EQ(last_decision().reason, "TTL 已过");
  }
  EXPECT_EQ(proposal(id).status, "expired");
  EXPECT_TRUE(placer_.orders.empty());

  // At exactly expires_at the approval still executes.
  clock_.now = kNoon + 100000;
  const std::string second = ingest(payload())["id"];
  // Decided at exactly its expires_at.
  clock_.now = proposal(second).expires_at;
  EXPECT_EQ(decide(second)["status"], "approved");
  EXPECT_EQ(proposal(second).status, "executed");
}

TEST_F(ProposalTest, ADecisionOnAProposalThatIsNoLongerPendingIsRefused) {
  struct Case {
    std::string status;
    bool past_ttl;
    std::string detail;
  };
  // Each status has its own 409 detail. Past the TTL the status still decides, so an executed or
  // rejected proposal never answers expired.
  const std::vector<Case> cases = {
      {"executed", false, "提案已执行"},
      {"executed", true, "提案已执行"},  // a late decision never turns "executed" into "expired"
      {"rejected", false, "提案已拒绝"},
      {"rejected", true, "提案已拒绝"},
      {"approved", false, "提案已批准"},
      {"expired", false, "提案已过期"},  // marked by the monitor at exactly expires_at
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + (c.past_ttl ? " past TTL" : ""));
    clock_.now += 60000;
    const std::string id = ingest(payload())["id"];
    // The stored status is set directly through the reference.
    proposal(id).status = c.status;
    if (c.past_ttl) clock_.now = proposal(id).expires_at + 1;
    const std::size_t decisions = store_->decisions().size();
    for (const char* decision : {"approve", "reject"}) {
      EXPECT_EQ(refused(id, decision), (std::pair<int, std::string>{409, c.detail}));
    }
    EXPECT_EQ(proposal(id).status, c.status);
    // A refused decision changes nothing and journals nothing.
    EXPECT_EQ(store_->decisions().size(), decisions);
  }
  EXPECT_TRUE(placer_.orders.empty());
}

TEST_F(ProposalTest, RiskReasonMarkers) {
  // The first four rows are risk reasons and the rest are not; the empty reason is not one.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"杠杆 20x 超过上限 10x", true},
      {"杠杆无效：须为正整数", true},
      {"BTC-PERP 敞口 2500.00 超过上限 2000.00", true},
      {"Kill switch 已触发，拒绝所有执行", true},
      {"无标记价", false},
      {"签名服务不可达：timeout", false},
      {"成交价 60060.00 超出限价 60050.00", false},
      {"", false},
      {"最大杠杆", false},  // only at the beginning
  };
  for (const auto& [reason, risk] : cases) {
    EXPECT_EQ(ProposalService::_is_risk_reason(reason), risk) << reason;
  }
}

TEST_F(ProposalTest, PositionFromTheFill) {
  struct Case {
    const char* name;
    std::string side;
    double price;
    double filled_size;
    double size;
    double notional;
    double margin;
    double liq;
  };
  // For 1,000 USD at 60,000, the size is 0.0166666… cut to the 0.00001 lot: 0.01666. The
  // liquidation price is 5,700 from the entry, below it for a long and above it for a short. In
  // the partial fill, 0.01 × 60,000 = 600 notional, and 600 / 10 = 60 margin.
  const std::vector<Case> cases = {
      {"long: liquidation 54,300", "long", 60000.0, 0.0, 0.01666, 1000.0, 100.0, 54300.0},
      {"short: liquidation 65,700", "short", 60000.0, 0.0, 0.01666, 1000.0, 100.0, 65700.0},
      // The size the exchange reports wins over notional / price; within a
      // lot of the ordered size the sizing stands.
      {"exchange rounded to the nearest lot", "long", 60000.0, 0.01667, 0.01667, 1000.0, 100.0, 54300.0},
      // A partial fill: the books hold what is open, and PnL follows it.
      {"partial fill", "long", 60000.0, 0.01, 0.01, 600.0, 60.0, 54300.0},
  };
  const Proposal p = ProposalService::build_proposal(payload(), kNoon);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the side changes per row, so the short keeps the long's stop and target, as the checks
    // below expect.
    Proposal side = p;
    side.side = c.side;
    // A fee of 0.27 and the row's filled size; 0 means no size was reported.
    Fill fill{"svc", c.price, 0.27, true, "", c.filled_size};
    // A hold of 0 bars of 300,000 ms, built as auto-approved.
    const Position pos = service_->_build_position(side, fill, 0, 300000, true);
    EXPECT_DOUBLE_EQ(pos.size_contracts, c.size);
    EXPECT_DOUBLE_EQ(pos.notional_usd, c.notional);
    EXPECT_DOUBLE_EQ(pos.margin_usd, c.margin);
    EXPECT_EQ(pos.leverage, 10);
    EXPECT_EQ(pos.liq_price, c.liq);
    EXPECT_EQ(pos.max_hold_until, 0);  // no hold bars: no time limit
    EXPECT_DOUBLE_EQ(pos.stop_loss, 59000.0);
    EXPECT_DOUBLE_EQ(pos.take_profit, 63000.0);
    EXPECT_DOUBLE_EQ(pos.fees_paid, 0.27);
  }

  // Sizing and signal defaults.
  Proposal bare = p;
  bare.sizing = Json::object();
  bare.signal = Json::object();
  // An empty sizing and signal at a fill of 50,000. Margin 100, leverage 10 and notional 1,000
  // apply by default, so the size is 1,000 / 50,000 = 0.02. Stop and target default to 0.
  const Position d = service_->_build_position(bare, Fill{"x", 50000.0, 0.0, true, "", 0.0}, 24, kHourMs, false);
  EXPECT_DOUBLE_EQ(d.margin_usd, 100.0);
  EXPECT_EQ(d.leverage, 10);
  EXPECT_DOUBLE_EQ(d.notional_usd, 1000.0);
  EXPECT_DOUBLE_EQ(d.size_contracts, 0.02);
  EXPECT_DOUBLE_EQ(d.stop_loss, 0.0);
  EXPECT_DOUBLE_EQ(d.take_profit, 0.0);
  // 24 hourly bars from the clock's now, kNoon.
  EXPECT_EQ(d.max_hold_until, kNoon + 24 * kHourMs);
}

TEST_F(ProposalTest, AManualApprovalBooksTheSizeTheExchangeFilled) {
  mode_ = "live";
  placer_.answer = Fill{"svc_2", 60000.0, 0.27, true, "", 0.01};  // 0.01666 ordered
  const std::string id = ingest(payload())["id"];
  EXPECT_EQ(decide(id)["status"], "approved");
  ASSERT_EQ(store_->positions().size(), 1u);
  // The exchange's 0.01 is booked, not the ordered 0.01666.
  EXPECT_DOUBLE_EQ(store_->positions()[0].size_contracts, 0.01);
}

TEST_F(ProposalTest, AFilledAnswerWithoutAPriceIsBookedAtTheMark) {
  mode_ = "live";
  // A filled answer with a price of 0.
  placer_.answer = Fill{"svc_3", 0.0, 0.45, true, "", 0.0};
  const std::string id = ingest(payload())["id"];
  EXPECT_EQ(decide(id)["status"], "approved");
  ASSERT_EQ(store_->positions().size(), 1u);
  // Booked at the mark of 60,000, with a warning event.
  EXPECT_DOUBLE_EQ(store_->positions()[0].entry, 60000.0);
  const auto& events = store_->events();
  const bool warned = std::any_of(events.begin(), events.end(), [](const trading::Event& e) {
    return e.level == "warning" && e.title.starts_with("成交回报缺少成交价");
  });
  EXPECT_TRUE(warned);
}

TEST_F(ProposalTest, PositionIdsStayUniqueWithinOneMillisecond) {
  const Proposal p = ProposalService::build_proposal(payload(), kNoon);
  const Fill fill{"svc", 60000.0, 0.0, true, "", 0.0};
  // _build_position does not open the position, so each one is opened for the next id to see it.
  Position a = service_->_build_position(p, fill, 0, 0, false);
  EXPECT_EQ(a.id, "pos_" + std::to_string(kNoon));
  store_->open_position(a);
  Position b = service_->_build_position(p, fill, 0, 0, false);
  // A second position in the same millisecond gets _2.
  EXPECT_EQ(b.id, "pos_" + std::to_string(kNoon) + "_2");
  store_->open_position(b);
  // A position closed in the same millisecond keeps its id in the closed
  // trades: never given again.
  ASSERT_TRUE(store_->close_position(b.id, 60000.0, "manual"));
  EXPECT_EQ(service_->_build_position(p, fill, 0, 0, false).id, "pos_" + std::to_string(kNoon) + "_3");
  // A new millisecond goes back to the plain form.
  clock_.now += 1;
  EXPECT_EQ(service_->_build_position(p, fill, 0, 0, false).id, "pos_" + std::to_string(kNoon + 1));
}

TEST_F(ProposalTest, TwoApprovalsAtOnceExecuteOnce) {
  mode_ = "live";
  const std::string id = ingest(payload())["id"];
  // Three suspensions inside place keep the first approval's order open while the other tasks run.
  placer_.yields = 3;
  // Started first, so it reaches the placer and suspends before the second approval runs.
  auto first = start(service_->decide(id, "approve"));
  auto second = start(service_->decide(id, "approve"));
  // Ingests while the approval places its order: the same payload is a
  // duplicate; another symbol in the same millisecond gets its own id and
  // leaves the proposal in flight untouched.
  auto same = start(service_->ingest(payload()));
  auto other = start(service_->ingest(payload("ETH-PERP")));
  // One drain runs all four tasks to their ends, interleaved at the placer's yields.
  drain();
  EXPECT_EQ(same.get(), (Json{{"id", id}, {"status", "duplicate"}}));
  EXPECT_EQ(other.get(), (Json{{"id", id + "_2"}, {"status", "pending"}}));
  EXPECT_EQ(proposal(id).symbol, "BTC-PERP");
  EXPECT_EQ(first.get()["status"], "approved");
  try {
    second.get();
    ADD_FAILURE() << "the second approval went through";
  } catch (const ProposalDecisionError& e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_EQ(e.message(), "提案正在执行中");
  }
  // One order and one position, and the in-flight mark is cleared once the approval ends.
  EXPECT_EQ(placer_.orders.size(), 1u);
  EXPECT_EQ(store_->positions().size(), 1u);
  EXPECT_FALSE(service_->is_in_flight(id));
  // Later decisions see it executed.
  EXPECT_EQ(refused(id), (std::pair<int, std::string>{409, "提案已执行"}));
}

TEST_F(ProposalTest, ADecisionDuringTheAutomaticAttemptIsRefused) {
  mode_ = "live";
  strategies_[kStrategy] = Json{{"auto_approve", true}};
  // The automatic attempt suspends three times in place and then fails.
  placer_.yields = 3;
  placer_.answer = execution::failed_fill("签名服务不可达：timeout");
  // Qualifies under the strategy rule and starts the automatic attempt; the tasks spawned after it
  // run while it is suspended.
  auto automatic = start(service_->ingest(payload()));
  auto approval = start(service_->decide(kPropId, "approve"));
  auto rejection = start(service_->decide(kPropId, "reject"));
  // The same payload again while the attempt is placing its order.
  auto again = start(service_->ingest(payload()));
  drain();
  // The failed attempt leaves the proposal pending.
  EXPECT_EQ(automatic.get()["status"], "pending");
  for (auto* f : {&approval, &rejection}) {
    try {
      f->get();
      ADD_FAILURE() << "a decision went through during the automatic attempt";
    } catch (const ProposalDecisionError& e) {
      EXPECT_EQ(e.status(), 409);
      EXPECT_EQ(e.message(), "提案正在执行中");
    }
  }
  // The same payload during the attempt is a duplicate of the proposal in flight.
  EXPECT_EQ(again.get(), (Json{{"id", kPropId}, {"status", "duplicate"}}));
  EXPECT_EQ(placer_.orders.size(), 1u);

  // The failed attempt left it pending: the user may still approve it.
  placer_.answer = Fill{"svc_4", 60000.0, 0.45, true, "", 0.0};
  placer_.yields = 0;
  EXPECT_EQ(decide(kPropId)["status"], "approved");
  // The manual approval places a second order and opens the only position.
  EXPECT_EQ(placer_.orders.size(), 2u);
  EXPECT_EQ(store_->positions().size(), 1u);
}

TEST_F(ProposalTest, ListsProposalsByStatus) {
  const std::string a = ingest(payload("BTC-PERP"))["id"];
  const std::string b = ingest(payload("ETH-PERP"))["id"];
  const std::string c = ingest(payload("SOL-PERP"))["id"];
  proposal(b).status = "rejected";
  proposal(c).expires_at = kNoon;  // not after now: no longer listed as pending
  auto ids = [](const Json& list) {
    std::vector<std::string> out;
    for (const Json& p : list) out.push_back(p["id"]);
    return out;
  };
  // Without a status, only pending proposals whose expiry is after now are listed.
  EXPECT_EQ(ids(service_->list_proposals()), std::vector<std::string>{a});
  EXPECT_EQ(ids(service_->list_proposals("rejected")), std::vector<std::string>{b});
  // Entries are whole proposals as JSON.
  EXPECT_EQ(service_->list_proposals("rejected")[0], Json(proposal(b)));
  // An unknown status lists nothing.
  EXPECT_TRUE(service_->list_proposals("whatever").empty());
}

TEST_F(ProposalTest, DebugProposal) {
  const Json answer = service_->create_debug_proposal();
  // The debug proposal's id has no strategy part, only prop_ and the time.
  const std::string id = "prop_" + std::to_string(kNoon);
  EXPECT_EQ(answer, (Json{{"id", id}, {"status", "pending"}}));
  // The full stored proposal, valid for 60 s (expiring at kNoon + 60,000), with integer and
  // floating numbers exactly as written.
  const Json expected = Json::parse(R"({
    "id": ")" + id + R"(", "created_at": )" + std::to_string(kNoon) +
                                    R"(, "expires_at": )" + std::to_string(kNoon + 60000) + R"(,
    "status": "pending", "symbol": "BTC-PERP", "side": "long",
    "signal": {"entry": 66000, "stop_loss": 65400, "take_profit": 67800, "rr": 3.0,
               "confidence": "medium", "strategy_confidence": "high"},
    "sizing": {"margin_usd": 100, "leverage": 10, "notional_usd": 1000},
    "est_cost": {"entry_fee_usd": 0.45, "exit_fee_usd": 0.45, "round_trip_fee_usd": 0.9, "fee_pct_of_margin": 0.9,
                 "est_funding_usd": -1.32, "breakeven_move_pct": 0.09,
                 "assumptions": {"taker_fee_pct": 0.045, "hold_bars_for_funding": 48, "funding_rate_pct_h": 0.011}},
    "rationale": "资金费小幅为正、价格刚突破近端 swing high 且站上 EMA50，动量延续概率偏高；但距离入场已有一定涨幅，追多需控制仓位。",
    "bounds": {"max_price": 70000, "max_slippage_pct": 0.1, "valid_for_ms": 60000},
    "risk_check": {"passed": true, "notes": []},
    "source": {"strategy": "momentum_breakout_5m", "orvex": true},
    "research": {"stance": "caution", "confidence": "medium", "rationale": "动量延续概率偏高，但已追高，建议控制仓位。",
                 "key_risks": ["追高回撤风险", "资金费持续为正侵蚀多头收益"], "model": "claude-opus-4-8"}
  })");
  EXPECT_EQ(dump_json(Json(proposal(id))), dump_json(expected));  // number kinds included
  EXPECT_EQ(last_event().level, "info");
  EXPECT_EQ(last_event().category, "orvex");
  // The debug title has no strategy bracket and shows the entry as 66000.
  EXPECT_EQ(last_event().title, "测试提案：BTC-PERP 做多 @ 66000，RR 3.0");
  EXPECT_EQ(last_event().ref, (Json{{"type", "proposal"}, {"id", id}}));
  ASSERT_EQ(push_types(), std::vector<std::string>{"proposal.new"});
  // The push equals the stored proposal.
  EXPECT_EQ(pushes_[0].second, expected);
  // A second one in the same millisecond gets an id of its own.
  EXPECT_EQ(service_->create_debug_proposal()["id"], id + "_2");
}

}  // namespace
}  // namespace orvex::engine
