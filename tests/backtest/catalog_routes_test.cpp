// The strategy catalog routes through the real server: state moves, the
// route order, updates, bad bodies, live performance and the block list.
#include <gtest/gtest.h>

#include <algorithm>

#include "catalog/strategy_catalog.hpp"
#include "persistence/state_repo.hpp"
#include "strategy/factory.hpp"
#include "strategy/strategy_params.hpp"
#include "server_harness.hpp"

namespace orvex::catalog {
namespace {

using testing::HttpResult;
using testing::ServerHarness;

// A server whose start sequence (which creates the database) has finished.
class Server : public ServerHarness {
 public:
  // Waits until the list route answers 200, so each test starts only after the start sequence has
  // created the database. The wait sits inside EXPECT_TRUE, so a timeout fails the test but the
  // server is still built.
  Server() {
    EXPECT_TRUE(testing::eventually([&] { return get("/api/strategies").status == 200; }));
  }
};

// Posts to the create route and flags any status other than 200 with the reply body, without
// stopping the test. It returns the parsed reply so callers can read the new id and the stored
// fields.
Json create(Server& s, const Json& body) {
  HttpResult r = s.post_json("/api/strategies", body);
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json();
}

// Sets the JSON content-type header itself, because request takes raw text, and the create test
// shows a body not declared as JSON is refused. It returns the raw result so callers can check
// error statuses.
HttpResult patch(Server& s, const std::string& id, const Json& body) {
  return s.request("PATCH", "/api/strategies/" + id, dump_json(body),
                   {{"content-type", "application/json"}});
}

TEST(StrategyRoutes, StateMovesAndTheirRefusals) {
  Server s;
  // A create with only a name and params gets status lab, type momentum_breakout and an empty
  // steps list. The stored params_json field is not exposed in the reply.
  const Json item = create(s, Json{{"name", "突破 A"}, {"params", Json{{"swing_n", 5}}}});
  const std::string id = item["id"];
  EXPECT_EQ(item["status"], "lab");
  EXPECT_EQ(item["strategy_type"], "momentum_breakout");
  EXPECT_EQ(item["params"], (Json{{"swing_n", 5}}));
  EXPECT_EQ(item["steps"], Json::array());
  EXPECT_FALSE(item.contains("params_json"));

  // The new record comes last in the lab list.
  EXPECT_EQ(s.get("/api/strategies/lab/list").json().back()["id"], id);
  struct Move {
    const char* path;
    int status;
    const char* detail_or_state;
  };
  // Each move is tried twice. The second approve finds the record active rather than lab, and the
  // second archive finds it archived, so both repeats get 404. A 200 reply carries the new status
  // and a 404 reply carries a detail text, and the check below picks the field by status.
  for (const Move& m : {Move{"/approve", 200, "active"},
                        Move{"/approve", 404, "策略不存在或非 lab 状态"},
                        Move{"/archive", 200, "archived"},
                        Move{"/archive", 404, "策略不存在或非 active/lab 状态"}}) {
    const HttpResult r = s.post_json("/api/strategies/" + id + m.path, Json::object());
    ASSERT_EQ(r.status, m.status) << m.path << r.body;
    EXPECT_EQ(r.json()[m.status == 200 ? "status" : "detail"], m.detail_or_state) << m.path;
  }
  // The archived filter holds only this record and the active filter holds the seeded default. The
  // unfiltered list holds both, so it includes archived records.
  const Json archived = s.get("/api/strategies?status=archived").json();
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived[0]["id"], id);
  // The seeded default strategy is active.
  EXPECT_EQ(s.get("/api/strategies?status=active").json().size(), 1u);
  EXPECT_EQ(s.get("/api/strategies").json().size(), 2u);

  // The delete reply is compared as exact text.
  EXPECT_EQ(s.request("DELETE", "/api/strategies/" + id).body, R"({"ok":true})");
  // Once the record is deleted, a second delete, a get and an approve on an unknown id all answer
  // 404.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"DELETE", "/api/strategies/" + id},
                                                        {"GET", "/api/strategies/" + id},
                                                        {"POST", "/api/strategies/nope/approve"}}) {
    const HttpResult r = s.request(method, path);
    EXPECT_EQ(r.status, 404) << path;
  }
  EXPECT_EQ(s.get("/api/strategies/nope").json()["detail"], "策略不存在");
}

TEST(StrategyRoutes, UpdatesReplaceWholeMapsAndRefuseEmptyOrBadBodies) {
  Server s;
  const std::string id =
      create(s, Json{{"name", "B"}, {"params", Json{{"a", 1}, {"b", 2}}}})["id"];
  // PATCH replaces params whole rather than merging them. A null field counts as absent, so name
  // stays "B".
  HttpResult r = patch(s, id, Json{{"params", Json{{"c", 3}}}, {"enabled", false},
                                   {"auto_confidence", "high"}, {"name", nullptr}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["params"], (Json{{"c", 3}}));  // a and b are gone
  EXPECT_EQ(r.json()["enabled"], false);
  EXPECT_EQ(r.json()["auto_confidence"], "high");
  EXPECT_EQ(r.json()["name"], "B");
  // steps is replaced as well, and a list of block objects is accepted.
  r = patch(s, id, Json{{"steps", Json::array({Json{{"block", "sweep_low"}}})}});
  EXPECT_EQ(r.json()["steps"], Json::array({Json{{"block", "sweep_low"}}}));

  // A body whose fields are all null leaves nothing to update, which gives 400 rather than 422. A
  // valid body for an unknown id gives 404.
  r = patch(s, id, Json{{"name", nullptr}, {"params", nullptr}, {"enabled", nullptr}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "无有效更新字段");
  EXPECT_EQ(patch(s, "nope", Json{{"enabled", true}}).status, 404);

  // Each body has one field of the wrong kind or value: a string for a bool, an unlisted
  // confidence level, an array for params, a number as a step, a string for an amount, and a
  // status field. All are refused with 422.
  for (const Json& bad : {Json{{"enabled", "yes"}}, Json{{"auto_confidence", "extreme"}},
                          Json{{"params", Json::array()}}, Json{{"steps", Json::array({1})}},
                          Json{{"auto_max_amount", "lots"}}, Json{{"status", "paused"}}}) {
    EXPECT_EQ(patch(s, id, bad).status, 422) << bad.dump();
  }
}

TEST(StrategyRoutes, CreateRefusesBadBodiesAndDuplicateNames) {
  Server s;
  // This first create of C sets up the duplicate-name check at the end.
  create(s, Json{{"name", "C"}});
  // A missing name, a number as the name, params given as a string, steps given as bare strings
  // and a status field each give 422. A name clash gives 409 instead.
  for (const Json& bad : {Json::object(), Json{{"name", 5}}, Json{{"name", "D"}, {"params", "x"}},
                          Json{{"name", "D"}, {"steps", Json::array({"sweep_low"})}},
                          Json{{"name", "D"}, {"status", "running"}}}) {
    const HttpResult r = s.post_json("/api/strategies", bad);
    EXPECT_EQ(r.status, 422) << bad.dump() << r.body;
  }
  // Not declared as JSON: no body at all.
  EXPECT_EQ(s.request("POST", "/api/strategies", R"({"name":"E"})", {{"content-type", "text/plain"}})
                .status,
            422);
  const HttpResult dup = s.post_json("/api/strategies", Json{{"name", "C"}});
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.json()["detail"], "策略名称已存在: C");
}

TEST(StrategyRoutes, PerformanceIsItsOwnRouteAndGroupsClosedTrades) {
  Server s;
  // Trades are grouped by strategy_id, then by the strategy field, then under unknown. For s-a the
  // trades are t1 (0), t2 (-5) and t6 (1.25): 3 trades with net -3.75 and winrate 66.7, so 2 of 3
  // are wins and a zero pnl counts as a win. For unknown, t4 (null) and t5 (1.0) give a 100.0
  // winrate and net 1.0, so a null pnl counts as zero.
  const std::vector<Json> trades = {
      Json{{"id", "t1"}, {"closed_at", 1}, {"strategy_id", "s-a"}, {"realized_pnl", 0.0}},
      Json{{"id", "t2"}, {"closed_at", 2}, {"strategy_id", "s-a"}, {"realized_pnl", -5.0}},
      Json{{"id", "t3"}, {"closed_at", 3}, {"strategy", "legacy"}, {"realized_pnl", 2.5}},
      Json{{"id", "t4"}, {"closed_at", 4}, {"realized_pnl", nullptr}},
      Json{{"id", "t5"}, {"closed_at", 5}, {"realized_pnl", 1.0}},
      Json{{"id", "t6"}, {"closed_at", 6}, {"strategy_id", "s-a"}, {"realized_pnl", 1.25}},
  };
  // The trades are written through the persistence layer rather than a route, so the performance
  // route reads what is stored.
  for (const Json& t : trades) persistence::save_closed_trade(t);
  // The path segment performance must be answered as its own route rather than looked up as a
  // strategy id.
  const HttpResult r = s.get("/api/strategies/performance");
  ASSERT_EQ(r.status, 200) << r.body;
  // Newest trades are read first: unknown (t5, t4) is met before legacy.
  EXPECT_EQ(r.json(), Json::array({
                          Json{{"strategy_id", "s-a"}, {"trades", 3}, {"winrate", 66.7}, {"net_pnl", -3.75}},
                          Json{{"strategy_id", "unknown"}, {"trades", 2}, {"winrate", 100.0}, {"net_pnl", 1.0}},
                          Json{{"strategy_id", "legacy"}, {"trades", 1}, {"winrate", 100.0}, {"net_pnl", 2.5}},
                      }));
}

TEST(StrategyRoutes, ConfigStepsAndBlocks) {
  Server s;
  // The config is compared as exact text, so the key order and the 3.0 float spelling both matter.
  EXPECT_EQ(s.get("/api/strategy/config").body,
            R"({"name":"momentum_breakout_5m","params":{"swing_n":4,"rr_target":3.0,"max_hold_bars":48,"ema_period":50}})");
  const Json steps = s.get("/api/pipeline/steps").json();
  // There are 24 steps and 24 blocks, and the first step is sweep_low.
  EXPECT_EQ(steps.size(), 24u);
  EXPECT_EQ(steps[0]["block"], "sweep_low");
  const Json blocks = s.get("/api/blocks").json();
  EXPECT_EQ(blocks.size(), 24u);
  std::vector<std::string> keys;
  // The keys of the first block are checked in order, not just as a set.
  for (const auto& item : blocks[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"block", "label", "category", "role",
                                            "produces_direction", "params_schema"}));
  // The role listed for each block must match what block_role gives for its name.
  for (const Json& b : blocks) EXPECT_EQ(b["role"], block_role(b["block"].get<std::string>()));
}

// Every type a record can take is listed; its defaults build it, and each
// listed key is really read: a value of the wrong kind under it is refused.
TEST(StrategyRoutes, TypesDescribeWhatTheFactoryReads) {
  Server s;
  // The listed types are the known types except composite, in the order known_types returns them.
  const Json types = s.get("/api/strategy/types").json();
  std::vector<std::string> listed;
  for (const Json& t : types) listed.push_back(t["type"]);
  std::vector<std::string> expected;
  for (const std::string& t : strategy::known_types()) {
    if (t != "composite") expected.push_back(t);
  }
  EXPECT_EQ(listed, expected);

  for (const Json& t : types) {
    const std::string type = t["type"];
    SCOPED_TRACE(type);
    EXPECT_EQ(t["interval"], strategy::interval_for(type));
    EXPECT_TRUE(t["label"].is_string() && !t["label"].get<std::string>().empty());
    const Json& schema = t["params_schema"];
    ASSERT_TRUE(schema.is_object() && !schema.empty());
    Json defaults = Json::object();
    for (const auto& [key, spec] : schema.items()) {
      const std::string kind = spec["type"];
      const Json& def = spec["default"];
      // The default must fit the kind named in the schema. For example, a float default of 3 fails
      // where 3.0 passes, and a choice default must be one of its choices. Any kind not listed
      // here fails.
      const bool fits = kind == "int"      ? def.is_number_integer()
                        : kind == "float"  ? def.is_number_float()
                        : kind == "bool"   ? def.is_boolean()
                        : kind == "string" ? def.is_string()
                        : kind == "choice" ? spec["choices"].is_array() &&
                                                 std::find(spec["choices"].begin(), spec["choices"].end(),
                                                           def) != spec["choices"].end()
                                           : false;
      EXPECT_TRUE(fits) << key << ": " << kind;
      defaults[key] = def;
    }
    // The defaults, sent back as a record's params, build the strategy.
    const Json created = create(s, Json{{"name", "类型 " + type}, {"strategy_type", type}, {"params", defaults}});
    EXPECT_EQ(created["params"], defaults);
    const bool pipeline = type == "pipeline";
    // Pipeline params are read by pipeline_options_from_json, and with the defaults they must
    // equal a default-constructed PipelineOptions. max_hold_bars is checked on the pipeline that
    // build_pipeline returns.
    if (pipeline) {
      const strategy::PipelineOptions o = strategy::pipeline_options_from_json(created["params"]);
      const strategy::PipelineOptions d;
      EXPECT_EQ(o.direction, d.direction);
      EXPECT_EQ(o.pipeline_window, d.pipeline_window);
      EXPECT_EQ(o.rr_target, d.rr_target);
      EXPECT_EQ(o.sl_atr_mult, d.sl_atr_mult);
      EXPECT_EQ(o.cooldown_bars, d.cooldown_bars);
      EXPECT_EQ(strategy::build_pipeline("p", Json::array(), o).max_hold_bars(),
                defaults["max_hold_bars"].get<int>());
    } else {
      // Other types go through build_strategy. It must return a strategy with the listed interval
      // and the schema's default max_hold_bars.
      const strategy::BuiltStrategy built = strategy::build_strategy(type, created["params"]);
      ASSERT_NE(built.strategy, nullptr);
      EXPECT_EQ(built.interval, t["interval"]);
      EXPECT_EQ(built.strategy->max_hold_bars(), defaults["max_hold_bars"].get<int>());
    }
    for (const auto& [key, spec] : schema.items()) {
      // The engine, not the pipeline options, reads these two.
      if (pipeline && (key == "market" || key == "max_hold_bars")) continue;
      // Each key in turn gets a value of the wrong kind: 7 for strings and choices, "x" for every
      // other kind. A StrategyParamError proves that the builder reads that key.
      Json bad = defaults;
      bad[key] = spec["type"] == "string" || spec["type"] == "choice" ? Json(7) : Json("x");
      if (pipeline) {
        EXPECT_THROW(strategy::pipeline_options_from_json(bad), strategy::StrategyParamError) << key;
      } else {
        EXPECT_THROW(strategy::build_strategy(type, bad), strategy::StrategyParamError) << key;
      }
    }
  }
}

TEST(StrategyCatalog, BlockRoles) {
  // ifvg_x is not among the 24 listed blocks, yet it still gets the confirm role.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tp_liquidity", "manage"}, {"lsr_filter", "filter"},  {"sweep_low", "trigger"},
      {"entry_market", "execute"}, {"mss_bullish", "confirm"}, {"ifvg_x", "confirm"},
      {"sl_anchor", "manage"},     {"ema_trend", "filter"},    {"macd_filter", "filter"},
      {"fvg_bullish", "trigger"},  {"entry_fvg_retrace", "execute"},
  };
  for (const auto& [name, role] : cases) EXPECT_EQ(block_role(name), role) << name;
}

TEST(StrategyCatalog, RecordsBecomeItems) {
  // to_item parses params_json and steps_json into params and steps and drops the raw fields. When
  // neither is present, it adds an empty steps list and an empty params object.
  EXPECT_EQ(to_item(Json{{"id", "x"}, {"params_json", R"({"a":1})"}, {"steps_json", "[]"}}),
            (Json{{"id", "x"}, {"params", Json{{"a", 1}}}, {"steps", Json::array()}}));
  EXPECT_EQ(to_item(Json{{"id", "x"}}),
            (Json{{"id", "x"}, {"steps", Json::array()}, {"params", Json::object()}}));
}

}  // namespace
}  // namespace orvex::catalog
