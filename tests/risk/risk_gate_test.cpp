// The risk gate's rules, its limits and their validation, and the limit
// usages, against a real trading store on a fresh database.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "risk/risk_gate.hpp"
#include "risk/risk_limits.hpp"
#include "trading/store.hpp"
#include "trading_fixture.hpp"

namespace orvex::risk {
namespace {

using trading::PriceMap;
using trading::Store;
using trading::ThreadAffinity;
using trading::testing::make_position;

struct Open {
  std::string symbol;
  std::string side;
  double notional;
  std::int64_t leverage = 10;
};

// A proposal view as the lifecycle hands it over; stop 0 means none.
Json proposal(const std::string& symbol, const std::string& side, double notional, Json leverage = 10,
              double entry = 100.0, double stop = 99.0, std::optional<double> margin = std::nullopt) {
  Json sizing = {{"margin_usd", margin.value_or(notional / 10.0)}, {"leverage", leverage}, {"notional_usd", notional}};
  Json signal = {{"entry", entry}, {"stop_loss", stop}, {"take_profit", 0.0}, {"rr", 3.0}, {"confidence", "high"}};
  return Json{{"id", "prop_1"}, {"symbol", symbol}, {"side", side}, {"signal", signal}, {"sizing", sizing}};
}

class RiskGateTest : public trading::testing::TradingDbTest {
 protected:
  Store make_store() { return Store(ThreadAffinity::bound_to_current_thread(), 1000.0, clock_.clock()); }

  void open_all(Store& store, const std::vector<Open>& open) {
    int n = 0;
    for (const Open& o : open) {
      trading::Position p = make_position("pos_" + std::to_string(++n), o.side, 100.0, o.notional, o.symbol);
      p.leverage = o.leverage;
      p.margin_usd = o.notional / static_cast<double>(o.leverage);
      store.open_position(p);
    }
  }
};

// Every rule just below, at and above its bound, with the proposal counted
// where it matters; defaults: exposure 2000 USD per symbol, leverage 10x,
// daily drawdown 5 %, 3 positions. Open positions are entered at 100; marks
// move them.
TEST_F(RiskGateTest, RulesTable) {
  struct Case {
    const char* name;
    std::vector<Open> open;
    PriceMap marks;
    Json view;
    bool tripped = false;
    bool passed = true;
    std::vector<std::string> markers;  // substrings of the joined reason
    std::string first_note_prefix;     // the first note begins with it
  };
  const std::vector<Case> cases = {
      {"within every limit", {}, {}, proposal("BTC-PERP", "long", 1000), false, true, {}, ""},
      // Kill switch.
      {"tripped refuses an otherwise good proposal", {}, {}, proposal("BTC-PERP", "long", 1000), true, false,
       {"Kill switch"}, "Kill switch"},
      {"tripped is the first of several notes", {}, {}, proposal("BTC-PERP", "long", 1000, 20), true, false,
       {"Kill switch", "杠杆 20x 超过上限 10x"}, "Kill switch"},
      // Leverage: the proposal's own.
      {"leverage 9x", {}, {}, proposal("BTC-PERP", "long", 1000, 9), false, true, {}, ""},
      {"leverage 10x at the limit", {}, {}, proposal("BTC-PERP", "long", 1000, 10), false, true, {}, ""},
      {"leverage 11x", {}, {}, proposal("BTC-PERP", "long", 1000, 11), false, false, {"超过"}, "杠杆 11x 超过上限 10x"},
      // Open positions after the trade.
      {"2 positions after", {{"ETH-PERP", "long", 100}}, {}, proposal("BTC-PERP", "long", 100), false, true, {}, ""},
      {"3 positions after, at the limit", {{"ETH-PERP", "long", 100}, {"ETH-PERP", "short", 100}}, {},
       proposal("BTC-PERP", "long", 100), false, true, {}, ""},
      {"3 open are within, the proposal makes 4",
       {{"ETH-PERP", "long", 100}, {"ETH-PERP", "short", 100}, {"ETH-PERP", "long", 100}}, {},
       proposal("BTC-PERP", "long", 100), false, false, {"持仓数 4 超过上限 3（含本提案）"}, ""},
      // Symbol exposure after the trade.
      {"exposure 1900", {{"BTC-PERP", "long", 900}}, {}, proposal("BTC-PERP", "long", 1000), false, true, {}, ""},
      {"exposure 2000 at the limit", {{"BTC-PERP", "long", 1000}}, {}, proposal("BTC-PERP", "long", 1000), false,
       true, {}, ""},
      {"exposure 2000.01", {{"BTC-PERP", "long", 1000}}, {}, proposal("BTC-PERP", "long", 1000.01), false, false,
       {"BTC-PERP 敞口 2000.01 USD 超过上限 2000.00 USD（含本提案 1000.01 USD）"}, ""},
      {"1500 open is within, the proposal makes 2500", {{"BTC-PERP", "long", 1500}}, {},
       proposal("BTC-PERP", "long", 1000), false, false, {"敞口 2500.00 USD 超过"}, ""},
      {"a short counts toward the symbol too", {{"BTC-PERP", "short", 1500}}, {}, proposal("BTC-PERP", "long", 1000),
       false, false, {"敞口 2500.00 USD 超过"}, ""},
      {"another symbol's exposure does not count", {{"ETH-PERP", "long", 1500}}, {},
       proposal("BTC-PERP", "long", 1000), false, true, {}, ""},
      // Daily drawdown: ETH 1000 long marked at 96 is 4 % below the day's
      // peak of 1000; the proposal's loss at its stop comes on top.
      {"drawdown 4.9 % after a 9 USD stop", {{"ETH-PERP", "long", 1000}}, {{"ETH-PERP", 96.0}},
       proposal("BTC-PERP", "long", 1000, 10, 100.0, 99.1), false, true, {}, ""},
      {"drawdown 5 % after a 10 USD stop, at the limit", {{"ETH-PERP", "long", 1000}}, {{"ETH-PERP", 96.0}},
       proposal("BTC-PERP", "long", 1000, 10, 100.0, 99.0), false, true, {}, ""},
      {"4 % now is within, the stop makes 5.1 %", {{"ETH-PERP", "long", 1000}}, {{"ETH-PERP", 96.0}},
       proposal("BTC-PERP", "long", 1000, 10, 100.0, 98.9), false, false,
       {"当日回撤 5.10% 超过上限 5.00%（当前 4.00%，含本提案最大亏损 11.00 USD）"}, ""},
      {"a short's stop lies above the entry", {{"ETH-PERP", "long", 1000}}, {{"ETH-PERP", 96.0}},
       proposal("BTC-PERP", "short", 1000, 10, 100.0, 101.1), false, false, {"当日回撤 5.10% 超过"}, ""},
      {"at the limit already, any new risk is refused", {{"ETH-PERP", "long", 1000}}, {{"ETH-PERP", 95.0}},
       proposal("BTC-PERP", "long", 100, 10, 100.0, 99.9), false, false, {"当日回撤 5.01% 超过"}, ""},
      {"without a stop the whole margin counts, 50 USD", {}, {},
       proposal("BTC-PERP", "long", 500, 10, 100.0, 0.0, 50.0), false, true, {}, ""},
      {"without a stop the whole margin counts, 50.01 USD", {}, {},
       proposal("BTC-PERP", "long", 500, 10, 100.0, 0.0, 50.01), false, false, {"最大亏损 50.01 USD"}, ""},
      {"a stop on the winning side counts as none", {}, {},
       proposal("BTC-PERP", "long", 600, 10, 100.0, 101.0, 60.0), false, false, {"当日回撤 6.00% 超过"}, ""},
      // Proposals that cannot be read fail closed.
      {"unknown side", {}, {}, proposal("BTC-PERP", "up", 1000), false, false, {"提案无效：方向"}, ""},
      {"fractional leverage", {}, {}, proposal("BTC-PERP", "long", 1000, 2.5), false, false, {}, "杠杆无效"},
      {"leverage as text", {}, {}, proposal("BTC-PERP", "long", 1000, "10"), false, false, {}, "杠杆无效"},
      {"no notional", {}, {}, proposal("BTC-PERP", "long", 0), false, false, {"提案无效：名义价值"}, ""},
      {"not finite notional", {}, {}, proposal("BTC-PERP", "long", std::numeric_limits<double>::quiet_NaN()), false,
       false, {"提案无效：名义价值"}, ""},
      {"no sizing", {}, {}, Json{{"id", "p"}, {"symbol", "BTC-PERP"}, {"side", "long"}}, false, false,
       {"名义价值", "杠杆无效"}, ""},
      {"not an object", {}, {}, Json::array(), false, false, {"提案无效"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM positions");
    Store store = make_store();
    open_all(store, c.open);
    RiskGate gate;
    const PriceMap marks = c.marks;
    gate.set_marks([marks] { return marks; });
    gate.set_kill_switch(c.tripped ? KillSwitch::tripped : KillSwitch::armed);
    const RiskCheck r = gate.check(c.view, store);
    EXPECT_EQ(r.passed, c.passed) << r.reason();
    EXPECT_EQ(r.notes.empty(), c.passed) << r.reason();
    for (const std::string& m : c.markers) EXPECT_NE(r.reason().find(m), std::string::npos) << m << " in " << r.reason();
    if (!c.first_note_prefix.empty()) {
      ASSERT_FALSE(r.notes.empty());
      EXPECT_EQ(r.notes.front().rfind(c.first_note_prefix, 0), 0u) << r.notes.front();
    }
  }
}

TEST_F(RiskGateTest, ReasonJoinsNotesAndTheProposalFormCarriesThem) {
  Store store = make_store();
  RiskGate gate;
  gate.set_kill_switch(KillSwitch::tripped);
  const RiskCheck r = gate.check(proposal("BTC-PERP", "long", 3000, 20), store);
  ASSERT_EQ(r.notes.size(), 3u);
  EXPECT_EQ(r.reason(), r.notes[0] + "；" + r.notes[1] + "；" + r.notes[2]);
  EXPECT_EQ(Json(r), (Json{{"passed", false}, {"notes", r.notes}}));
}

TEST_F(RiskGateTest, ChecksAStoredProposalThroughItsView) {
  Store store = make_store();
  trading::Proposal p;
  p.id = "prop_1";
  p.symbol = "BTC-PERP";
  p.side = "long";
  p.signal = {{"entry", 66000}, {"stop_loss", 65400}, {"confidence", "medium"}};
  p.sizing = {{"margin_usd", 100}, {"leverage", 10}, {"notional_usd", 1000}};
  p.rationale = "kept out of the view";
  EXPECT_EQ(proposal_view(p),
            (Json{{"id", "prop_1"}, {"symbol", "BTC-PERP"}, {"side", "long"}, {"signal", p.signal}, {"sizing", p.sizing}}));
  RiskGate gate;
  EXPECT_TRUE(gate.check(p, store).passed);
  p.sizing["leverage"] = 25;
  EXPECT_EQ(gate.check(p, store).reason(), "杠杆 25x 超过上限 10x");
}

TEST(RiskLimits, DefaultsAndJsonForm) {
  RiskGate gate;
  EXPECT_EQ(gate.get_config(), RiskLimits{});
  EXPECT_EQ(dump_json(Json(gate.get_config())),
            R"({"max_symbol_exposure_usd":2000.0,"max_leverage":10,"max_daily_drawdown_pct":5.0,"max_positions":3})");
}

TEST(RiskLimits, ValidPartialUpdatesMerge) {
  struct Case {
    Json partial;
    RiskLimits expected;
  };
  const std::vector<Case> cases = {
      {Json::object(), RiskLimits{}},
      {{{"max_positions", 5}}, {2000.0, 10, 5.0, 5}},
      {{{"max_positions", 2.0}}, {2000.0, 10, 5.0, 2}},  // an integral double is a whole number
      {{{"max_symbol_exposure_usd", 1500}}, {1500.0, 10, 5.0, 3}},
      {{{"max_daily_drawdown_pct", 0.5}, {"max_leverage", 3}}, {2000.0, 3, 0.5, 3}},
      {{{"max_leverage", nullptr}}, RiskLimits{}},          // null: unchanged
      {{{"something_else", 0}}, RiskLimits{}},              // not a limit: ignored
  };
  for (const Case& c : cases) {
    RiskGate gate;
    EXPECT_EQ(gate.set_limits(c.partial), c.expected) << c.partial.dump();
    EXPECT_EQ(gate.get_config(), c.expected) << c.partial.dump();
  }
  RiskGate gate;
  gate.set_limits({{"max_positions", 9}});
  EXPECT_EQ(gate.reset_limits(), RiskLimits{});
  EXPECT_EQ(gate.get_config(), RiskLimits{});
}

// A bad value would silently disable a guard: it is refused with every field
// named, and nothing of the update is applied.
TEST(RiskLimits, BadValuesAreRefusedAndChangeNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json partial;
    std::vector<std::string> fields;
  };
  const std::vector<Case> cases = {
      {{{"max_symbol_exposure_usd", 0}}, {"max_symbol_exposure_usd"}},
      {{{"max_symbol_exposure_usd", -100.0}}, {"max_symbol_exposure_usd"}},
      {{{"max_symbol_exposure_usd", nan}}, {"max_symbol_exposure_usd"}},
      {{{"max_symbol_exposure_usd", inf}}, {"max_symbol_exposure_usd"}},
      {{{"max_symbol_exposure_usd", "2000"}}, {"max_symbol_exposure_usd"}},
      {{{"max_daily_drawdown_pct", 0.0}}, {"max_daily_drawdown_pct"}},
      {{{"max_daily_drawdown_pct", true}}, {"max_daily_drawdown_pct"}},
      {{{"max_leverage", 0}}, {"max_leverage"}},
      {{{"max_leverage", -3}}, {"max_leverage"}},
      {{{"max_leverage", 2.5}}, {"max_leverage"}},
      {{{"max_leverage", "10"}}, {"max_leverage"}},
      {{{"max_positions", Json::array({3})}}, {"max_positions"}},
      {{{"max_positions", 1e12}}, {"max_positions"}},
      {{{"max_positions", 0}, {"max_leverage", 5}, {"max_daily_drawdown_pct", -1}},
       {"max_daily_drawdown_pct", "max_positions"}},
      {Json::array(), {""}},
      {Json("max_leverage=5"), {""}},
  };
  for (const Case& c : cases) {
    RiskGate gate;
    gate.set_limits({{"max_positions", 4}});
    std::vector<std::string> fields;
    try {
      gate.set_limits(c.partial);
      ADD_FAILURE() << "accepted " << c.partial.dump();
    } catch (const RiskLimitsError& e) {
      for (const FieldError& f : e.errors()) {
        fields.push_back(f.field);
        EXPECT_NE(std::string(e.what()).find(f.message), std::string::npos);
      }
    }
    EXPECT_EQ(fields, c.fields) << c.partial.dump();
    EXPECT_EQ(gate.get_config(), (RiskLimits{2000.0, 10, 5.0, 4})) << c.partial.dump();
  }
}

TEST_F(RiskGateTest, LimitUsagesWithLabels) {
  Store store = make_store();
  open_all(store, {{"BTC-PERP", "long", 1000, 10}, {"BTC-PERP", "short", 500, 5}, {"ETH-PERP", "long", 800, 20}});
  RiskGate gate;
  // ETH down 2.5 % on 800: -20 USD, 2 % below the day's peak of 1000.
  gate.set_marks([] { return PriceMap{{"ETH-PERP", 97.5}}; });
  gate.set_limits({{"max_positions", 4}});
  Json usages = gate.get_limits(store);
  EXPECT_EQ(usages, Json::parse(R"([
    {"key":"max_symbol_exposure_usd","label":"单品种最大敞口","used":1500.0,"limit":2000.0,"unit":"usd"},
    {"key":"max_leverage","label":"最高杠杆","used":20.0,"limit":10.0,"unit":"count"},
    {"key":"max_daily_drawdown_pct","label":"当日回撤","used":2.0,"limit":5.0,"unit":"pct"},
    {"key":"max_positions","label":"持仓数量","used":3.0,"limit":4.0,"unit":"count"}])"));
}

TEST_F(RiskGateTest, NoPositionsNoUsage) {
  Store store = make_store();
  RiskGate gate;
  for (const LimitUsage& u : gate.get_limits(store)) EXPECT_EQ(u.used, 0.0) << u.key;
}

}  // namespace
}  // namespace orvex::risk
