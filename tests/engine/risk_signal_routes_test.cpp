// The risk, signal and pipeline-status routes on the real server.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "core/clock.hpp"
#include "persistence/db.hpp"
#include "persistence/signal_repo.hpp"
#include "persistence/state_repo.hpp"
#include "persistence/strategy_repo.hpp"
#include "server_harness.hpp"
#include "trading/store.hpp"

namespace orvex::app {
namespace {

namespace db = orvex::persistence;
using testing::ServerHarness;

// Tests the risk-limit, kill-switch, signal-log and pipeline-status HTTP routes against a server
// started by ServerHarness. Each test checks the HTTP reply and also the state behind it: the
// stored risk_limits meta, the database tables, or the store's "risk" event journal. Small helpers
// do the setup and reading: empty alert settings, a count of risk events, a sqlite_master check
// for a table, a fixed signal record, and a list of created_at values. Case tables run in order,
// and each expected state builds on the rows before it, so reordering or removing a row changes
// what later rows must expect.
ServerHarness::Options quiet_alerts() {
  ServerHarness::Options opts;
  // No alert channel: a trip must not reach anything outside the test.
  opts.env = {{"ALERT_WEBHOOK_URL", ""}, {"TELEGRAM_BOT_TOKEN", ""}, {"TELEGRAM_CHAT_ID", ""}};
  return opts;
}

// Reads the store's event journal through on_loop, which returns the lambda's count of events
// whose category is "risk". The kill-switch test compares this count before and after each
// request.
std::size_t risk_events() {
  return context().store->on_loop([](trading::Store& s) {
    std::size_t n = 0;
    for (const trading::Event& e : s.events()) n += e.category == "risk" ? 1 : 0;
    return n;
  });
}

// Asks sqlite_master with a bound name, so only a table (not an index or view) of exactly that
// name gives a count of 1.
bool table_exists(const std::string& name) {
  SQLite::Database conn = db::get_conn();
  SQLite::Statement q(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
  q.bind(1, name);
  q.executeStep();
  return q.getColumn(0).getInt64() == 1;
}

// Every row is the same BTC-PERP long with entry 60000, stop 59000 and target 63000. Only the
// strategy id and created_at differ, so list results can be told apart by their times alone. The
// name is the id plus a fixed suffix, which the exact dump check depends on.
db::SignalRecord signal_row(const std::string& strategy_id, std::int64_t created_at) {
  db::SignalRecord s;
  s.strategy_id = strategy_id;
  s.strategy_name = strategy_id + " 名称";
  s.symbol = "BTC-PERP";
  s.side = "long";
  s.entry = 60000.0;
  s.stop_loss = 59000.0;
  s.take_profit = 63000.0;
  s.confidence = "medium";
  s.reason = "测试";
  s.created_at = created_at;
  return s;
}

// Keeps the response order, so comparing the result against an expected vector checks the sort as
// well as the filtering.
std::vector<std::int64_t> created_times(const Json& rows) {
  std::vector<std::int64_t> out;
  for (const Json& r : rows) out.push_back(r["created_at"].get<std::int64_t>());
  return out;
}

// The key check compares an ordered vector, so the route's key order (as_of, kill_switch, limits,
// config) is part of the contract under test, not just the set of keys.
TEST(RiskRoutes, StatusAndLimitUpdates) {
  ServerHarness server(quiet_alerts());
  const testing::HttpResult status = server.get("/api/risk");
  ASSERT_EQ(status.status, 200) << status.body;
  const Json s = status.json();
  std::vector<std::string> keys;
  for (const auto& item : s.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"as_of", "kill_switch", "limits", "config"}));
  EXPECT_EQ(s["kill_switch"], "armed");

  // An exact text dump, so number kinds matter too: max_leverage and max_positions serialize as
  // integers, the amounts as floats.
  const Json defaults = server.get("/api/risk/config").json()["config"];
  EXPECT_EQ(dump_json(defaults),
            R"({"max_symbol_exposure_usd":2000.0,"max_leverage":10,"max_daily_drawdown_pct":5.0,"max_positions":3})");

  // Applied in order; each row gives the configuration after it.
  struct Case {
    std::string name;
    std::optional<std::string> body;  // none: no body at all
    int status;
    Json config;
  };
  // Expected configurations are built cumulatively: five is the defaults with max_positions 5, and
  // five_and_exposure adds exposure 1500.0.
  Json five = defaults;
  five["max_positions"] = 5;
  Json five_and_exposure = five;
  five_and_exposure["max_symbol_exposure_usd"] = 1500.0;
  // A refused row leaves the previous config intact. For example, "one bad field refuses all"
  // keeps exposure at 2000 even though its 1500 is valid. An integer 1500 is accepted for an
  // amount, but the text "1500" is not. A null field is skipped rather than cleared.
  const std::vector<Case> cases = {
      {"only max_positions", R"({"max_positions": 5})", 200, five},
      {"a text for a count", R"({"max_positions": "3"})", 422, five},
      {"a fraction for a count", R"({"max_leverage": 2.5})", 422, five},
      {"a text for an amount", R"({"max_symbol_exposure_usd": "1500"})", 422, five},
      {"a value the gate refuses", R"({"max_positions": 0})", 422, five},
      {"one bad field refuses all", R"({"max_symbol_exposure_usd": 1500, "max_leverage": -1})", 422, five},
      {"null leaves a limit alone", R"({"max_positions": null, "max_symbol_exposure_usd": 1500})", 200,
       five_and_exposure},
      {"an empty object stores it as it is", "{}", 200, five_and_exposure},
      {"no body", std::nullopt, 422, five_and_exposure},
      {"not an object", "[1]", 422, five_and_exposure},
  };
  for (const Case& c : cases) {
    // Only cases that have a body send a JSON content-type; the no-body case sends a bare PATCH.
    const testing::HttpResult r =
        c.body ? server.request("PATCH", "/api/risk/config", *c.body, {{"content-type", "application/json"}})
               : server.request("PATCH", "/api/risk/config");
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // Only an accepted request returns a config to compare; refused ones are judged by the reads
    // below.
    if (r.status == 200) {
      EXPECT_EQ(r.json()["config"], c.config) << c.name;
    }
    // After every case, both the route and the stored risk_limits meta must equal the expected
    // config. This proves a 422 writes nothing, not even part of a request.
    EXPECT_EQ(server.get("/api/risk/config").json()["config"], c.config) << c.name;
    EXPECT_EQ(db::get_meta("risk_limits"), c.config) << c.name;
  }
  // A refused value names its field.
  const testing::HttpResult refused =
      server.request("PATCH", "/api/risk/config", R"({"max_positions": 0})", {{"content-type", "application/json"}});
  // The error's loc is a path of ["body", field], so a client can point at the refused field.
  ASSERT_EQ(refused.status, 422);
  EXPECT_EQ(refused.json()["errors"][0]["loc"], (Json::array({"body", "max_positions"})));
}

// The action must match "activate" or "deactivate" exactly: case changes, a trailing space, a
// number or null are all refused. Only a missing field falls back to deactivation, which re-arms
// the switch.
TEST(RiskRoutes, KillSwitchTakesExactlyActivateOrDeactivate) {
  ServerHarness server(quiet_alerts());
  struct Case {
    std::string body;
    int status;
    std::string state;  // the switch after the request
  };
  // Applied in order.
  const std::vector<Case> cases = {
      {R"({"action": "activate"})", 200, "tripped"},
      {R"({"action": "Activate"})", 422, "tripped"},
      {R"({"action": "deactivate "})", 422, "tripped"},
      {R"({"action": 1})", 422, "tripped"},
      {R"({"action": null})", 422, "tripped"},  // only a missing field is the default
      {"{}", 200, "armed"},
      {R"({"action": "activate"})", 200, "tripped"},
      {R"({"action": "deactivate"})", 200, "armed"},
      {R"({"action": "deactivate"})", 200, "armed"},  // again: its event again
  };
  // The baseline is counted, not assumed to be zero, and then advanced by one for each accepted
  // request.
  std::size_t events = risk_events();
  for (const Case& c : cases) {
    const testing::HttpResult r = server.post_json("/api/risk/kill_switch", Json::parse(c.body));
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    // Every accepted action journals one event, even a deactivate when the switch is already armed
    // (the last two rows).
    if (r.status == 200) {
      EXPECT_EQ(r.json(), (Json{{"kill_switch", c.state}})) << c.body;
      ++events;
    }
    EXPECT_EQ(server.get("/api/risk").json()["kill_switch"], c.state) << c.body;
    EXPECT_EQ(risk_events(), events) << c.body;  // a refused action journals nothing
  }
  // A POST with no body at all is refused, unlike "{}", which is accepted as a deactivate.
  EXPECT_EQ(server.request("POST", "/api/risk/kill_switch").status, 422);  // no body
}

TEST(SignalRoutes, SignalLogListAndTodayCount) {
  ServerHarness server;
  // Waiting for /health first makes sure the table check below runs after the start sequence, not
  // before it.
  ASSERT_EQ(server.get("/health").status, 200);  // the start sequence has run
  // The table does not exist before the first request creates it.
  EXPECT_FALSE(table_exists("signals"));
  // The first list request creates the signals table and, with no rows, returns an empty array
  // rather than an error.
  const testing::HttpResult empty = server.get("/api/signals?limit=5");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.json(), Json::array());
  EXPECT_TRUE(table_exists("signals"));

  const std::int64_t t = 1'781'568'000'000;
  // Four "a" signals at t, t+1000, t+2000 and t+3000, plus one "b" at t+1500, give ids 1 to 4 to
  // "a" and 5 to "b" in a fresh table.
  for (int k = 0; k < 4; ++k) db::insert_signal(signal_row("a", t + k * 1000));
  db::insert_signal(signal_row("b", t + 1500));

  struct Case {
    std::string target;
    std::vector<std::int64_t> times;
  };
  // Rows come newest first, and the limit applies after the strategy filter. For "a" with limit 3
  // that gives t+3000, t+2000, t+1000. An unknown strategy gives an empty list, not an error.
  const std::vector<Case> cases = {
      {"/api/signals", {t + 3000, t + 2000, t + 1500, t + 1000, t}},
      {"/api/signals?limit=2", {t + 3000, t + 2000}},
      {"/api/signals?strategy_id=b", {t + 1500}},
      {"/api/signals?strategy_id=a&limit=3", {t + 3000, t + 2000, t + 1000}},
      {"/api/signals?strategy_id=gone", {}},
  };
  for (const Case& c : cases) {
    const testing::HttpResult r = server.get(c.target);
    ASSERT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(created_times(r.json()), c.times) << c.target;
  }
  // The newest row is the fourth insert ("a" at t+3000), hence id 4. Its status "logged" comes
  // back in the response although signal_row never sets it.
  const Json first = server.get("/api/signals?limit=1").json()[0];
  EXPECT_EQ(dump_json(first), R"({"id":4,"strategy_id":"a","strategy_name":"a 名称","symbol":"BTC-PERP",)"
                              R"("side":"long","entry":60000.0,"stop_loss":59000.0,"take_profit":63000.0,)"
                              R"("confidence":"medium","reason":"测试","created_at":)" +
                                  std::to_string(t + 3000) + R"(,"status":"logged"})");
  // A limit that is not an integer is refused with 422 before any query.
  EXPECT_EQ(server.get("/api/signals?limit=many").status, 422);

  // Today starts at 00:00:00 UTC: a signal one second before is yesterday's.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Floors the current time to the UTC day. For example, 1781570000000 becomes 1781568000000,
    // the same value as t.
    const std::int64_t today = now_ms() / 86'400'000 * 86'400'000;
    SQLite::Database conn = db::get_conn();
    // Earlier rows are cleared so that only the two boundary rows, one second apart, can be
    // counted.
    conn.exec("DELETE FROM signals");
    db::insert_signal(signal_row("a", today - 1000));
    db::insert_signal(signal_row("a", today));
    const testing::HttpResult r = server.get("/api/signals/today");
    // If the day changed between computing today and the request, the boundary rows are stale and
    // the loop tries once more.
    if (now_ms() / 86'400'000 * 86'400'000 != today) continue;  // midnight passed meanwhile
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), (Json{{"count", 1}}));
    break;
  }
}

TEST(SignalRoutes, PipelineStatusWithStepsAndMarkets) {
  ServerHarness server;
  ASSERT_EQ(server.get("/health").status, 200);  // the start sequence has run
  // Creates a pipeline strategy in the library and returns its generated id for the status rows.
  auto add = [](const std::string& name, const Json& params) {
    db::NewStrategy s;
    s.name = name;
    s.strategy_type = "pipeline";
    s.params = params;
    return db::create_strategy(s)["id"].get<std::string>();
  };
  const std::string eth = add("以太管道", Json{{"market", "ETH"}});
  // This strategy has both a markets list and a market; the expectations show the list wins
  // ("BTC", "ETH"), not "SOL".
  const std::string both = add("双币管道", Json{{"markets", Json::array({"BTC", "ETH"})}, {"market", "SOL"}});
  const std::string none = add("无市场", Json{{"markets", Json::array()}});

  // Like the signal log, the status table is created by the first read, which returns an empty
  // array.
  EXPECT_EQ(server.get("/api/pipeline/status").json(), Json::array());  // creates the table

  // The steps text is stored verbatim as steps_json; the route also returns it parsed as steps
  // when it is valid JSON.
  const std::string steps = R"([{"block":"sweep_low","role":"StepRole.TRIGGER","status":"StepStatus.HIT","hit_at":79}])";
  auto status_row = [&](const std::string& id, std::int64_t at, const std::string& steps_json) {
    db::PipelineStatusRecord r;
    r.strategy_id = id;
    r.strategy_name = id + " 名称";
    r.symbol = "BTC-PERP";
    r.phase = "PipelinePhase.BUILDING";
    r.steps_json = steps_json;
    r.created_at = at;
    return r;
  };
  const std::int64_t t = 1'781'568'000'000;
  db::replace_pipeline_status(status_row(eth, t + 1, steps));
  // Rows are keyed by strategy, so this replaces the t+1 row and only t+3 remains for eth.
  db::replace_pipeline_status(status_row(eth, t + 3, steps));  // replaces the first
  db::replace_pipeline_status(status_row(both, t + 2, "not json"));
  db::replace_pipeline_status(status_row(none, t + 4, "[]"));
  // The id "gone" has no library entry, yet its row is still listed.
  db::replace_pipeline_status(status_row("gone", t, steps));

  struct Case {
    std::string target;
    std::vector<std::int64_t> times;
    std::vector<Json> markets;
  };
  const Json btc = Json::array({"BTC"});
  // Without a filter the rows come newest first: t+4, t+3, t+2, t, with t+1 gone because it was
  // replaced. The strategy missing from the library and the one with an empty markets list are
  // both reported as ["BTC"].
  const std::vector<Case> cases = {
      {"/api/pipeline/status?strategy_id=" + eth, {t + 3}, {Json::array({"ETH"})}},
      {"/api/pipeline/status?strategy_id=gone", {t}, {btc}},  // no longer in the library
      {"/api/pipeline/status?strategy_id=unknown", {}, {}},
      {"/api/pipeline/status",
       {t + 4, t + 3, t + 2, t},
       {btc, Json::array({"ETH"}), Json::array({"BTC", "ETH"}), btc}},
  };
  for (const Case& c : cases) {
    const testing::HttpResult r = server.get(c.target);
    ASSERT_EQ(r.status, 200) << c.target;
    const Json rows = r.json();
    EXPECT_EQ(created_times(rows), c.times) << c.target;
    std::vector<Json> markets;
    for (const Json& row : rows) markets.push_back(row["markets"]);
    EXPECT_EQ(markets, c.markets) << c.target;
  }

  const Json one = server.get("/api/pipeline/status?strategy_id=" + eth).json()[0];
  EXPECT_EQ(one["steps_json"], steps);
  EXPECT_EQ(one["steps"], Json::parse(steps));
  EXPECT_EQ(one["phase"], "PipelinePhase.BUILDING");
  // Text that is not JSON gives no steps.
  const Json bad = server.get("/api/pipeline/status?strategy_id=" + both).json()[0];
  // Unparseable steps text drops the steps key entirely rather than setting it to null, and the
  // raw text is still returned.
  EXPECT_FALSE(bad.contains("steps"));
  EXPECT_EQ(bad["steps_json"], "not json");

  const testing::HttpResult history = server.get("/api/pipeline/status/" + eth + "/history");
  ASSERT_EQ(history.status, 200);
  const Json h = history.json();
  // History is read from the same replaced rows, so there is only one entry, and it carries steps
  // but no markets.
  ASSERT_EQ(h.size(), 1u);  // the engine keeps one row per strategy
  EXPECT_EQ(h[0]["steps"], Json::parse(steps));
  EXPECT_FALSE(h[0].contains("markets"));
  // A limit of 0 returns an empty array rather than being refused, while a non-integer limit is a
  // 422.
  EXPECT_EQ(server.get("/api/pipeline/status/" + eth + "/history?limit=0").json(), Json::array());
  EXPECT_EQ(server.get("/api/pipeline/status/" + eth + "/history?limit=x").status, 422);
}

}  // namespace
}  // namespace orvex::app
