// The search routes through the real server against a local stand-in market:
// the block list, configuration refusals, a search from start to saving its
// second-ranked candidate in the lab, saving and cancelling while one runs,
// and unknown task ids.
#include <gtest/gtest.h>

#include <regex>

#include "core/clock.hpp"
#include "fake_market.hpp"
#include "server_harness.hpp"

namespace orvex::search {
namespace {

using testing::eventually;
using testing::FakeMarket;
using testing::HttpResult;
using testing::ServerHarness;

// Polled at a pace the API's rate limit allows (120 a minute per path).
constexpr std::chrono::milliseconds kPoll{250};
// Five minutes in milliseconds, the spacing of the fake market's 5m bars.
constexpr std::int64_t kStep = 300'000;

// Integer division floors now to the open of the still-forming bar, and one step back gives the
// last closed one. For example, now = 1,000,450,000 floors to 1,000,200,000 and yields
// 999,900,000.
std::int64_t last_closed_5m() { return now_ms() / kStep * kStep - kStep; }

class SearchRoutes : public ::testing::Test {
 protected:
  SearchRoutes() {
    // Seeds 2880 bars of BTCUSDT 5m data, which is ten days at 288 bars a day. That is what a
    // search with "days" = 10 asks for.
    market_.set_klines("BTCUSDT", "5m", testing::walk_bars(last_closed_5m(), 2880, kStep, 5));
    ServerHarness::Options o;
    o.env = market_.env();
    server_ = std::make_unique<ServerHarness>(o);
    // The server starts in the background, so every test first waits until a plain route answers
    // 200.
    EXPECT_TRUE(eventually([&] { return server_->get("/api/strategies").status == 200; }));
  }

  // Polls the task every kPoll, for up to 120 s, until its status leaves "running". On a timeout
  // the last view is printed and still returned, so the caller's status check fails with it in
  // view.
  Json wait_task(const std::string& id) {
    Json view;
    EXPECT_TRUE(eventually(
        [&] {
          view = server_->get("/api/search/" + id).json();
          return view["status"] != "running";
        },
        std::chrono::seconds(120), kPoll))
        << view.dump();
    return view;
  }

  FakeMarket market_;
  std::unique_ptr<ServerHarness> server_;
};

// The order of keys in a block entry is fixed, so it is compared as an ordered list. An unknown
// task id gets HTTP 200 with a "not_found" or error body, not an HTTP error code.
TEST_F(SearchRoutes, BlockListAndUnknownTasks) {
  const Json blocks = server_->get("/api/search/blocks").json();
  ASSERT_EQ(blocks.size(), 24u);
  std::vector<std::string> keys;
  for (const auto& item : blocks[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "label", "category", "params_schema", "requires",
                                            "produces_direction"}));
  EXPECT_EQ(blocks[0]["name"], "fvg_bullish");
  EXPECT_EQ(blocks[23]["name"], "lsr_whale_divergence");
  EXPECT_EQ(blocks[23]["requires"], Json::array({"lsr"}));

  const HttpResult unknown = server_->get("/api/search/unknown-id");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.json(), (Json{{"status", "not_found"}}));
  // Saving goes through the same refusal as an unfinished task, with the same message.
  const HttpResult save = server_->post_json("/api/search/unknown-id/save", Json::object());
  EXPECT_EQ(save.status, 200);
  EXPECT_EQ(save.json(), (Json{{"ok", false}, {"error", "任务未完成或不存在"}}));
  EXPECT_EQ(server_->post_json("/api/search/unknown-id/cancel", Json::object()).json(),
            (Json{{"status", "not_found"}}));
}

// One body with three bad fields yields a single 422 that has one error per field, and loc[1]
// holds the field name.
TEST_F(SearchRoutes, RefusesBadConfigurationsNamingEachField) {
  const HttpResult r = server_->post_json(
      "/api/search", Json{{"generations", 0}, {"population_size", "50"}, {"enabled_block_names", {"sl_anchor"}}});
  ASSERT_EQ(r.status, 422) << r.body;
  std::set<std::string> fields;
  const Json answer = r.json();
  for (const Json& e : answer["errors"]) fields.insert(e["loc"][1].get<std::string>());
  EXPECT_EQ(fields, (std::set<std::string>{"generations", "population_size", "enabled_block_names"}));
  EXPECT_NE(r.body.find("未知积木: sl_anchor"), std::string::npos) << r.body;
  // A JSON array instead of an object, and a rank sent as a string, are refused the same way.
  EXPECT_EQ(server_->request("POST", "/api/search", "[]", {{"content-type", "application/json"}}).status, 422);
  EXPECT_EQ(server_->post_json("/api/search/x/save", Json{{"rank", "2"}}).status, 422);
}

TEST_F(SearchRoutes, SearchRunsAndItsSecondCandidateIsSavedInTheLab) {
  // A fixed seed, two generations and a population of ten keep the run short and its ranking
  // repeatable.
  const Json config = {{"days", 10},        {"generations", 2},    {"population_size", 10},
                       {"min_blocks", 1},   {"max_blocks", 3},     {"random_seed", 42},
                       {"enabled_block_names", {"ma_cross_bullish", "ma_cross_bearish", "rsi_filter", "ema_trend",
                                                "entry_market", "discount_premium", "macd_filter"}}};
  const HttpResult started = server_->post_json("/api/search", config);
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = started.json()["task_id"];
  EXPECT_EQ(started.json()["status"], "running");
  const Json done = wait_task(id);
  ASSERT_EQ(done["status"], "done") << done.dump();
  const Json& top = done["result"]["top_strategies"];
  ASSERT_GE(top.size(), 2u) << done.dump();
  // Ten days of closed 5-minute bars (the forming one left out).
  EXPECT_NEAR(done["result"]["data"]["bars"].get<double>(), 2880, 2);

  // Only the rank is sent, so the threshold 0.4 and the "majority" rule checked below are the
  // defaults the save fills in.
  const HttpResult saved = server_->post_json("/api/search/" + id + "/save", Json{{"rank", 2}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  const Json answer = saved.json();
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const Json& s = answer["strategy"];
  EXPECT_EQ(s["name"], "GA搜索结果 #2");
  EXPECT_EQ(s["strategy_type"], "composite");
  EXPECT_EQ(s["status"], "lab");
  // The saved blocks are those of the second entry in the list (index 1), which is rank 2.
  EXPECT_EQ(s["params"]["blocks"], top[1]["blocks"]);
  EXPECT_EQ(s["params"]["threshold"], 0.4);
  EXPECT_EQ(s["params"]["direction_rule"], "majority");
  const std::string description = s["description"];
  // The fitness is written with exactly three decimals and may be negative.
  EXPECT_TRUE(std::regex_match(description, std::regex("GA搜索排名#2，适应度 -?[0-9]+\\.[0-9]{3}"))) << description;

  const Json lab = server_->get("/api/strategies?status=lab").json();
  ASSERT_EQ(lab.size(), 1u);
  EXPECT_EQ(lab[0]["id"], s["id"]);
  // The same name again is refused, and nothing is saved twice.
  EXPECT_EQ(server_->post_json("/api/search/" + id + "/save", Json{{"rank", 2}}).status, 409);
  // Rank 7 is outside the returned list, so the save is refused by name.
  EXPECT_EQ(server_->post_json("/api/search/" + id + "/save", Json{{"rank", 7}}).json()["error"],
            "未找到排名 #7 的策略");
}

TEST_F(SearchRoutes, SaveWhileRunningIsRefusedAndCancelStopsIt) {
  const HttpResult started =
      server_->post_json("/api/search", Json{{"days", 10}, {"generations", 200}, {"population_size", 500}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = started.json()["task_id"];
  const Json running = server_->get("/api/search/" + id).json();
  EXPECT_EQ(running["status"], "running");
  // No result exists while the task runs, but the progress already reports the requested
  // generation count.
  EXPECT_TRUE(running["result"].is_null());
  EXPECT_EQ(running["progress"]["generations"], 200);
  EXPECT_EQ(server_->post_json("/api/search/" + id + "/save", Json::object()).json(),
            (Json{{"ok", false}, {"error", "任务未完成或不存在"}}));
  // The cancel answer carries the task id. The status only turns to "cancelled" later, so it is
  // polled for.
  EXPECT_EQ(server_->post_json("/api/search/" + id + "/cancel", Json::object()).json()["task_id"], id);
  EXPECT_EQ(wait_task(id)["status"], "cancelled");
}

}  // namespace
}  // namespace orvex::search
