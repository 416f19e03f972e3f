// The sequential pipeline's state machine: starts, waits, time-outs, gaps,
// filters, cooldown, structure keys, timeframes, the timeline, and the
// stored step form.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "pipeline_harness.hpp"
#include "series_fixture.hpp"
#include "strategy/block_registry.hpp"
#include "strategy/factory.hpp"

namespace orvex::strategy {
namespace {

using testing::at_bars;
using testing::Harness;
using testing::Hits;
using testing::kConfirm;
using testing::kFilter;
using testing::kTrigger;
using testing::random_walk;
using testing::Series;
using testing::step;

using Bars64 = std::vector<std::int64_t>;

Json two_steps(const Json& confirm_more = Json::object()) {
  return Json::array({step(kTrigger, "trigger"), step(kConfirm, "confirm", confirm_more)});
}

TEST(PipelineStateMachine, WindowDropsAStaleSetupAfterTwiceTheWindow) {
  // Trigger at 100 with pipeline_window 12: alive through 124 (24 bars), gone at 125 (25 > 24),
  // even when the confirmation arrives on that very bar.
  struct Case {
    std::string name;
    Bars64 confirm;
    Bars64 signals;
  };
  for (const Case& c : std::vector<Case>{{"never confirmed", {}, {}},
                                         {"confirmed at 124", {124}, {124}},
                                         {"confirmed at 125", {125}, {}}}) {
    Harness h(two_steps({{"max_wait", 1000}}));
    EXPECT_EQ(h.run(90, 130, at_bars({100}, c.confirm)), c.signals) << c.name;
    if (c.confirm.empty() || c.confirm.front() == 125) {
      EXPECT_EQ(h.phase_at(124), PipelinePhase::kBuilding) << c.name;
      const auto dropped = h.snapshot_at(125);
      ASSERT_TRUE(dropped) << c.name;
      EXPECT_EQ(dropped->phase, PipelinePhase::kIdle) << c.name;
      EXPECT_TRUE(dropped->steps.empty()) << c.name;
    }
  }
}

TEST(PipelineStateMachine, WaitingStepTimesOutOnItsMaxWaitMiss) {
  // The confirm step waits from the trigger's bar (50) and is evaluated there too.
  struct Case {
    int max_wait;
    std::int64_t timeout_bar;
  };
  for (const Case& c : std::vector<Case>{{0, 50}, {1, 50}, {12, 61}}) {
    Harness h(two_steps({{"max_wait", c.max_wait}}));
    h.run(45, c.timeout_bar - 1, at_bars({50}));
    if (c.timeout_bar > 50) {
      EXPECT_EQ(h.pipeline().phase(), PipelinePhase::kBuilding) << c.max_wait;
      EXPECT_EQ(h.pipeline().step_states()[1].wait_count, c.max_wait - 1) << c.max_wait;
      EXPECT_EQ(h.pipeline().step_states()[1].wait_start, 50) << c.max_wait;
    }
    h.bar(c.timeout_bar, Hits{c.timeout_bar == 50, false, false, false});
    EXPECT_EQ(h.pipeline().phase(), PipelinePhase::kIdle) << c.max_wait;
    EXPECT_TRUE(h.pipeline().step_states().empty()) << c.max_wait;
    // Snapshots never show the TIMEOUT phase: the reset comes first.
    const auto snap = h.snapshot_at(c.timeout_bar);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->phase, PipelinePhase::kIdle);
    EXPECT_TRUE(snap->steps.empty());
  }
}

TEST(PipelineStateMachine, StepBeyondMaxGapIsNoLongerEvaluated) {
  const Json steps = two_steps({{"after_step", 0}, {"max_gap", 8}, {"max_wait", 10}});
  struct Case {
    Bars64 confirm;
    Bars64 signals;
  };
  for (const Case& c : std::vector<Case>{{{108}, {108}}, {{109}, {}}}) {
    Harness h(steps);
    EXPECT_EQ(h.run(95, 130, at_bars({100}, c.confirm)), c.signals);
  }
  // Nine misses (bars 100..108); from 109 on nothing is counted, so only the window ends it.
  Harness h(steps);
  h.run(95, 115, at_bars({100}));
  EXPECT_EQ(h.pipeline().phase(), PipelinePhase::kBuilding);
  EXPECT_EQ(h.pipeline().step_states()[1].wait_count, 9);
  h.run(116, 130, at_bars({}));
  EXPECT_EQ(h.phase_at(124), PipelinePhase::kBuilding);
  EXPECT_EQ(h.phase_at(125), PipelinePhase::kIdle);
}

TEST(PipelineStateMachine, TriggerOnlyPipelineBuildsButNeverConfirms) {
  PipelineOptions options;
  options.pipeline_window = 5;
  Harness h(Json::array({step(kTrigger, "trigger")}), options);
  EXPECT_TRUE(h.run(15, 40, at_bars({20})).empty());
  EXPECT_EQ(h.phase_at(20), PipelinePhase::kBuilding);
  EXPECT_EQ(h.phase_at(30), PipelinePhase::kBuilding);
  EXPECT_EQ(h.phase_at(31), PipelinePhase::kIdle);
}

TEST(PipelineStateMachine, StepsActivatedByAHitAreEvaluatedInTheSamePass) {
  const Json steps = Json::array(
      {step(kTrigger, "trigger"), step(kConfirm, "confirm"), step("entry_market", "execute")});
  {
    Harness h(steps);
    EXPECT_EQ(h.run(30, 50, at_bars({40}, {40})), Bars64{40});
    const auto snap = h.snapshot_at(40);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->phase, PipelinePhase::kConfirmed);
    ASSERT_EQ(snap->steps.size(), 3u);
    for (const TimelineStep& s : snap->steps) {
      EXPECT_EQ(s.status, StepStatus::kHit) << s.block;
      EXPECT_EQ(s.hit_at, 40) << s.block;
    }
  }
  {
    Harness h(steps);
    EXPECT_EQ(h.run(30, 50, at_bars({40}, {43})), Bars64{43});
    const auto snap = h.snapshot_at(41);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->phase, PipelinePhase::kBuilding);
    EXPECT_EQ(snap->steps[0].status, StepStatus::kHit);
    EXPECT_EQ(snap->steps[1].status, StepStatus::kWaiting);
    EXPECT_EQ(snap->steps[2].status, StepStatus::kIdle);
  }
}

TEST(PipelineStateMachine, CooldownBlocksStartsWhileFiltersKeepRunning) {
  PipelineOptions options;
  options.cooldown_bars = 5;
  Harness h(Json::array({step(kFilter, "filter"), step(kTrigger, "trigger"),
                         step("entry_market", "execute")}),
            options);
  auto script = [](std::int64_t b) { return Hits{b >= 200, false, b == 203, false}; };
  EXPECT_EQ(h.run(195, 211, script), (Bars64{200, 206}));
  EXPECT_EQ(h.pipeline().cooldown_until(), 211);
  // The failing filter at 203 ran (and reset) though no setup could start: no snapshot.
  EXPECT_FALSE(h.snapshot_at(203));
  for (std::int64_t b : {201, 202, 204, 205}) EXPECT_EQ(h.phase_at(b), PipelinePhase::kIdle) << b;
}

TEST(PipelineStateMachine, RequiredFilterFailingMidSetupDiscardsIt) {
  const Json steps =
      Json::array({step(kFilter, "filter"), step(kTrigger, "trigger"), step(kConfirm, "confirm")});
  {
    Harness h(steps);
    EXPECT_TRUE(h.run(95, 110, at_bars({100}, {104}, {103})).empty());
    EXPECT_EQ(h.phase_at(102), PipelinePhase::kBuilding);
    EXPECT_FALSE(h.snapshot_at(103));
    EXPECT_EQ(h.phase_at(104), PipelinePhase::kIdle);
  }
  Harness control(steps);
  EXPECT_EQ(control.run(95, 110, at_bars({100}, {104})), Bars64{104});
}

TEST(PipelineStateMachine, AfterStepNamingNoStepCountsAsNone) {
  for (int after : {7, -1, 1}) {
    // 1 names the step itself: it can never be satisfied, so only the window ends the setup.
    Harness h(two_steps({{"after_step", after}}));
    const Bars64 expected = after == 1 ? Bars64{} : Bars64{12};
    EXPECT_EQ(h.run(5, 40, at_bars({10}, {12})), expected) << after;
  }
}

TEST(PipelineStateMachine, StepsWithoutABlockAreSkippedNotFatal) {
  struct Case {
    std::string name;
    Json steps;
    Bars64 signals;
    std::optional<PipelinePhase> phase_at_34;
  };
  const std::vector<Case> cases = {
      {"unknown anchor never starts",
       Json::array({step("nope", "trigger"), step(kConfirm, "confirm")}),
       {},
       PipelinePhase::kIdle},
      {"rejected anchor parameters never start",
       Json::array(
           {step(kTrigger, "trigger", {{"params", {{"bogus", 1}}}}), step(kConfirm, "confirm")}),
       {},
       PipelinePhase::kIdle},
      {"confirm without a block is skipped and the setup times out",
       Json::array({step(kTrigger, "trigger"), step("sl_anchor", "confirm"),
                    step("entry_market", "execute")}),
       {},
       PipelinePhase::kBuilding},  // started at 10: alive through 34
      {"manage steps without a block are harmless",
       Json::array({step(kTrigger, "trigger"), step(kConfirm, "confirm"),
                    step("tp_trailing", "manage"), step("sl_anchor", "manage")}),
       {12},
       PipelinePhase::kIdle},
      {"a filter without a block always passes",
       Json::array({step("nope", "filter"), step(kTrigger, "trigger"), step(kConfirm, "confirm")}),
       {12},
       PipelinePhase::kIdle},
  };
  for (const Case& c : cases) {
    Harness h(c.steps);
    EXPECT_EQ(h.run(5, 40, at_bars({10}, {12})), c.signals) << c.name;
    EXPECT_EQ(h.phase_at(34), c.phase_at_34) << c.name;
  }
  Harness skipped(cases[2].steps);
  skipped.run(5, 12, at_bars({10}, {12}));
  EXPECT_EQ(skipped.pipeline().step_states()[1].status, StepStatus::kSkipped);
  EXPECT_EQ(skipped.pipeline().step_states()[2].status, StepStatus::kHit);
}

TEST(PipelineStateMachine, SameBarRunsOnceUnlessItEndedInAReset) {
  Harness h(two_steps());
  h.run(0, 9, at_bars({}));
  const std::size_t before = h.pipeline().get_timeline().size();
  h.bar(9);
  EXPECT_EQ(h.pipeline().get_timeline().size(), before);
  // A signal resets the pipeline, so the same bar is processed (and signals) again.
  EXPECT_TRUE(h.bar(10, Hits{true, true, false, false}));
  EXPECT_TRUE(h.bar(10, Hits{true, true, false, false}));
  EXPECT_EQ(h.pipeline().get_timeline().size(), before + 2);
}

// Flat bars with one bullish fair value gap on bar 801, completed at bar 802.
Series gap_series() {
  Series s;
  s.repeat(800, 101.0, 99.0, 100.0);
  s.add(100.5, 99.0, 100.0);
  s.add(106.0, 100.0, 105.5);
  s.add(107.0, 101.0, 106.5);
  s.repeat(40, 107.0, 105.5, 106.3);
  return s;
}

TEST(PipelineStructureKeys, ConsumedStructureNeverAnchorsTwice) {
  const Series s = gap_series();
  const Bars bars = s.bars();
  const Json steps = Json::array({step("fvg_bullish", "trigger"), step("entry_market", "execute")});
  SequentialPipeline p = build_pipeline("gap", steps);
  p.set_multi_tf_bars(bars);
  Bars64 signals;
  for (std::size_t b = 790; b < s.size(); ++b) {
    if (p.generate(bars.prefix(b + 1))) signals.push_back(static_cast<std::int64_t>(b));
  }
  // The block keeps reporting the gap for its whole lookback; it anchored once.
  EXPECT_EQ(signals, Bars64{802});
  EXPECT_EQ(p.consumed_keys(), (std::set<StructureKey>{{"fvg_bullish", 801}}));
  EXPECT_FALSE(p.anchor_key());

  // A setup refused by the direction gate consumes nothing and anchors again next bar.
  PipelineOptions shorts;
  shorts.direction = "short";
  SequentialPipeline q = build_pipeline("gap", steps, shorts);
  q.set_multi_tf_bars(bars);
  for (std::size_t b = 790; b < 810; ++b) EXPECT_FALSE(q.generate(bars.prefix(b + 1))) << b;
  EXPECT_TRUE(q.consumed_keys().empty());
  EXPECT_EQ(q.get_timeline().last()->steps.at(0).hit_at, 809);
}

TEST(PipelineStructureKeys, KeyIsTheFirstPositionKeyPresent) {
  EXPECT_FALSE(structure_key("x", Json::object()));
  EXPECT_FALSE(structure_key("ma", Json{{"fast_ma", 1.0}}));
  EXPECT_EQ(structure_key("s", Json{{"mss_idx", 7}, {"sweep_idx", 5}}), (StructureKey{"s", 5}));
  EXPECT_EQ(structure_key("o", Json{{"ob_idx", 9.0}}), (StructureKey{"o", 9}));
}

TEST(PipelineTimeframes, NonBaseStepsGetNoArrayExtraData) {
  // The funding block needs the funding-rate array; only base steps receive arrays.
  const Series s = random_walk(300, 5);
  const Bars bars = s.bars();
  std::vector<double> rates(s.size());
  for (std::size_t k = 0; k < rates.size(); ++k) rates[k] = (k % 17 == 0) ? 0.003 : 0.0001;
  struct Case {
    std::string timeframe;
    bool signals;
  };
  for (const Case& c : std::vector<Case>{{"5m", true}, {"", true}, {"15m", false}, {"1h", false}}) {
    SequentialPipeline p = build_pipeline(
        "funding", Json::array({step("funding_anomaly", "trigger",
                                     {{"timeframe", c.timeframe},
                                      {"params", {{"lookback", 50}, {"z_threshold", 0.5}}}}),
                                step("entry_market", "execute")}));
    p.set_multi_tf_bars(bars);
    ExtraData extra;
    extra.set_array("funding_rates", rates);
    p.set_extra_data(extra);
    int count = 0;
    for (std::size_t b = 60; b < s.size(); ++b) count += p.generate(bars.prefix(b + 1)) ? 1 : 0;
    EXPECT_EQ(count > 0, c.signals) << c.timeframe;
  }
}

// Bars at which a one-step-plus-entry pipeline on `timeframe` signals.
Bars64 cross_signals(const std::string& timeframe, const Bars& base,
                     const std::optional<Bars>& hours) {
  SequentialPipeline p = build_pipeline(
      "cross", Json::array({step("ma_cross_bullish", "trigger",
                                 {{"timeframe", timeframe},
                                  {"params", {{"fast_period", 1}, {"slow_period", 2}}}}),
                            step("entry_market", "execute")}));
  p.set_multi_tf_bars(base, hours);
  Bars64 out;
  for (std::size_t b = 0; b < base.size(); ++b) {
    if (p.generate(base.prefix(b + 1))) out.push_back(static_cast<std::int64_t>(b));
  }
  return out;
}

TEST(PipelineTimeframes, StepsReadTheSeriesOfTheirTimeframe) {
  const Series five = random_walk(12 * 60, 9);
  Series hours;
  for (std::size_t h = 0; h < 60; ++h) {
    double hi = five.highs[h * 12];
    double lo = five.lows[h * 12];
    for (std::size_t k = h * 12; k < h * 12 + 12; ++k) {
      hi = std::max(hi, five.highs[k]);
      lo = std::min(lo, five.lows[k]);
    }
    hours.add(hi, lo, five.closes[h * 12 + 11]);
    hours.ts.back() = five.ts[h * 12];
  }
  const Bars base = five.bars();
  const Bars hourly = hours.bars();

  const Bars64 on_5m = cross_signals("5m", base, std::nullopt);
  EXPECT_FALSE(on_5m.empty());
  // "15m" (and "1h" while no hourly series is stored) read the 5-minute series.
  EXPECT_EQ(cross_signals("15m", base, hourly), on_5m);
  EXPECT_EQ(cross_signals("1h", base, std::nullopt), on_5m);

  // With hours stored, a 5-minute bar sees the hour that contains it.
  const auto cross = build_block("ma_cross_bullish", Json{{"fast_period", 1}, {"slow_period", 2}});
  Bars64 expected;
  for (std::size_t b = 0; b < base.size(); ++b) {
    if (is_hit(cross->evaluate(b / 12, hourly).score))
      expected.push_back(static_cast<std::int64_t>(b));
  }
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(cross_signals("1h", base, hourly), expected);
}

TEST(PipelineTimeline, SnapshotsUseQualifiedNamesAndStayCompact) {
  Harness h(two_steps());
  h.run(0, 299, at_bars({100}));
  const PipelineTimeline& t = h.pipeline().get_timeline();
  ASSERT_EQ(t.size(), 300u);
  EXPECT_EQ(
      dump_json(to_json(t.at(100))),
      R"({"bar":100,"phase":"PipelinePhase.BUILDING","steps":[)"
      R"({"block":"lsr_delta_surge","role":"StepRole.TRIGGER","status":"StepStatus.HIT","hit_at":100},)"
      R"({"block":"lsr_whale_divergence","role":"StepRole.CONFIRM","status":"StepStatus.WAITING","hit_at":null}]})");
  for (std::size_t k = 0; k < t.size(); ++k) ASSERT_EQ(t.at(k).bar, static_cast<std::int64_t>(k));
  EXPECT_EQ(t.to_json().size(), 300u);
  EXPECT_EQ(t.to_json()[250], to_json(t.at(250)));
  EXPECT_EQ(*t.last(), t.at(299));
  // Idle, building, the time-out bar, idle again: a handful of runs for 300 bars.
  EXPECT_LE(t.run_count(), 5u);
  EXPECT_THROW(t.at(300), std::out_of_range);
}

TEST(StepConfigJson, StoredFormRoundTripsWithDefaults) {
  const StepConfig defaults = step_config_from_json(Json::object());
  EXPECT_EQ(dump_json(to_json(defaults)),
            R"({"block":"","role":"trigger","label":"","timeframe":"15m","after_step":null,)"
            R"("max_gap":8,"max_wait":12,"required":true,"params":{},"conditions":[],)"
            R"("vote":"weighted","threshold":0.5})");

  const Json stored = Json::parse(R"({"block":"rsi_filter","role":"filter","label":"RSI",
      "timeframe":"1h","after_step":1,"max_gap":3,"max_wait":4,"required":false,
      "params":{"period":7},"conditions":[{"block":"ema_trend","params":null,"weight":2.0,
      "required":true}],"vote":"majority","threshold":0.25})");
  const Json back = to_json(step_config_from_json(stored));
  Json expected = stored;
  expected["conditions"][0]["params"] = Json::object();  // a null params map reads as empty
  EXPECT_EQ(back, expected);
}

TEST(StepConfigJson, ReadsLenientlyWhatOlderStepsStored) {
  struct Case {
    std::string name;
    Json stored;
    std::function<void(const StepConfig&)> check;
  };
  const std::vector<Case> cases = {
      {"unknown role", Json{{"role", "gate"}},
       [](const StepConfig& c) { EXPECT_EQ(c.role, StepRole::kTrigger); }},
      {"nulls read as defaults",
       Json{{"params", nullptr},
            {"conditions", nullptr},
            {"max_gap", nullptr},
            {"max_wait", nullptr},
            {"threshold", nullptr}},
       [](const StepConfig& c) {
         EXPECT_EQ(c.params, Json::object());
         EXPECT_TRUE(c.conditions.empty());
         EXPECT_EQ(c.max_gap, 8);
         EXPECT_EQ(c.max_wait, 12);
         EXPECT_EQ(c.threshold, 0.5);
       }},
      {"other nulls read as empty or false",
       Json{{"timeframe", nullptr},
            {"required", nullptr},
            {"vote", nullptr},
            {"after_step", nullptr}},
       [](const StepConfig& c) {
         EXPECT_EQ(c.timeframe, "");
         EXPECT_FALSE(c.required);
         EXPECT_EQ(c.vote, "");
         EXPECT_FALSE(c.after_step);
       }},
      {"numbers in other forms",
       Json{{"max_gap", 5.9}, {"max_wait", "7"}, {"threshold", "0.4"}, {"after_step", 2.0}},
       [](const StepConfig& c) {
         EXPECT_EQ(c.max_gap, 5);
         EXPECT_EQ(c.max_wait, 7);
         EXPECT_EQ(c.threshold, 0.4);
         EXPECT_EQ(c.after_step, 2);
       }},
      {"unreadable values keep defaults", Json{{"max_gap", "soon"}, {"threshold", Json::array()}},
       [](const StepConfig& c) {
         EXPECT_EQ(c.max_gap, 8);
         EXPECT_EQ(c.threshold, 0.5);
       }},
      {"condition weight null",
       Json{{"conditions", {{{"block", "rsi_filter"}, {"weight", nullptr}}}}},
       [](const StepConfig& c) {
         ASSERT_EQ(c.conditions.size(), 1u);
         EXPECT_EQ(c.conditions[0].weight, 1.0);
         EXPECT_FALSE(c.conditions[0].required);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(step_config_from_json(c.stored));
  }
}

TEST(PipelineFilterGate, ConditionsVoteAndUnbuildableOnesAreSkipped) {
  const Json filter =
      step("", "filter",
           {{"conditions",
             Json::array({Json{{"block", kFilter}, {"required", true}}, Json{{"block", "nope"}},
                          Json{{"params", Json::object()}}, Json{{"block", "entry_market"}}})},
            {"vote", ""}});
  SequentialPipeline p = build_pipeline("gate", Json::array({filter}));
  const FilterGate* gate = p.gate(0);
  ASSERT_NE(gate, nullptr);
  EXPECT_EQ(gate->members().size(), 2u);
  EXPECT_EQ(gate->vote(), "weighted");
  ExtraData extra;
  extra.set("lsr", Json{{"ratio", 1.0}});
  EXPECT_TRUE(gate->passes(0, Bars(), extra));
  extra.set("lsr", Json{{"ratio", 9.0}});  // the required condition scores 0: veto
  EXPECT_FALSE(gate->passes(0, Bars(), extra));

  // A lone filter block passes from a score of 0.3: threshold 0.3, not 0.5.
  SequentialPipeline single = build_pipeline("one", Json::array({step("rsi_filter", "filter")}));
  EXPECT_EQ(single.gate(0)->threshold(), 0.3);
  SequentialPipeline none = build_pipeline(
      "none",
      Json::array({step("x", "filter", {{"conditions", Json::array({Json{{"block", "nope"}}})}})}));
  EXPECT_EQ(none.gate(0), nullptr);
}

}  // namespace
}  // namespace orvex::strategy
