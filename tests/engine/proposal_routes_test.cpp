// The proposal routes on the real server (127.0.0.1, ephemeral port), with a
// slow fake signing service standing in for the exchange side in live mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/context.hpp"
#include "async/loop.hpp"
#include "fake_http.hpp"
#include "market/feed.hpp"
#include "server_harness.hpp"
#include "trading/store.hpp"

namespace orvex::engine {
namespace {

using namespace std::chrono_literals;
using orvex::testing::eventually;
using orvex::testing::FakeHttpServer;
using orvex::testing::FakeRequest;
using orvex::testing::FakeResponse;
using orvex::testing::HttpResult;
using orvex::testing::ServerHarness;
using orvex::testing::WsClient;

// The body POST /api/proposals takes: strategy, symbol, side, signal, sizing, est_cost and bounds.
// The tests change only the symbol and, for ETH, the price bound.
Json payload(const std::string& symbol = "BTC-PERP") {
  return Json{
      {"strategy_id", "route_strategy_01"},
      {"symbol", symbol},
      {"side", "long"},
      {"signal",
       {{"entry", 60000.0}, {"stop_loss", 59000.0}, {"take_profit", 63000.0}, {"rr", 3.0}, {"confidence", "medium"}}},
      {"sizing", {{"margin_usd", 100.0}, {"leverage", 10}, {"notional_usd", 1000.0}}},
      {"est_cost", {{"round_trip_fee_usd", 0.9}}},
      {"bounds", {{"max_price", 61000.0}, {"max_slippage_pct", 0.1}, {"valid_for_ms", 60000}}},
  };
}

// Each test starts its own server through start() and talks to it over HTTP and WebSocket. State
// inside the app is read on the server's loop through on_loop.
class ProposalRoutesTest : public ::testing::Test {
 protected:
  // A server in `mode`; in live mode orders go to `signing_url`.
  void start(const std::string& mode, const std::string& signing_url = "http://127.0.0.1:9") {
    ServerHarness::Options options;
    // No local signer: live orders go to the signing service.
    options.env = {{"MODE", mode},
                   {"SIGNING_SERVICE_URL", signing_url},
                   {"HL_PRIVATE_KEY", std::nullopt},
                   {"HL_ACCOUNT_ADDRESS", std::nullopt}};
    // Building the harness brings the server up; the poll below waits until the routes answer.
    server_.emplace(std::move(options));
    // Routes answer once the start sequence has run; polled at a pace the
    // rate limit allows.
    ASSERT_TRUE(eventually([&] { return server_->get("/api/proposals").status == 200; }, 10s, 100ms));
  }

  template <typename F>
  auto on_loop(F fn) {
    return async::run_on_loop_sync(server_->app().loop(), std::move(fn));
  }
  void set_mid(const std::string& coin, const std::string& price) {
    // Hands the feed one allMids message with a single coin. The price goes in as text, and the
    // coin is the bare name ("BTC"), not the symbol.
    on_loop([&] {
      app::context().feed->handle_message(R"({"channel":"allMids","data":{"mids":{")" + coin + R"(":")" + price +
                                          R"("}}})");
    });
  }
  std::size_t positions() {
    // Both counts are read on the loop; see on_loop.
    return on_loop([] { return app::context().store->positions().size(); });
  }
  std::size_t proposals() {
    return on_loop([] { return app::context().store->proposals().size(); });
  }
  HttpResult approve(const std::string& id) {
    // A plain approval with client_ts 1 and no bounds_override.
    return server_->post_json("/api/proposals/" + id + "/decision", Json{{"decision", "approve"}, {"client_ts", 1}});
  }

  // Empty until start(). Holding it in an optional lets each test choose the mode and signing URL
  // before the server is built.
  std::optional<ServerHarness> server_;
};

// The next push of `type` (others are skipped), or null.
Json next_push(WsClient& ws, const std::string& type) {
  // Reads at most 20 messages and waits up to 5 s for each. Returns the data of the first envelope
  // of the wanted type, or null on a timeout or after 20 other messages.
  for (int i = 0; i < 20; ++i) {
    std::optional<std::string> text = ws.read_text(5s);
    if (!text) return nullptr;
    Json envelope = Json::parse(*text);
    if (envelope["type"] == type) return envelope["data"];
  }
  return nullptr;
}

TEST_F(ProposalRoutesTest, DecisionBodiesAreValidatedAndUnknownIdsAnswer404) {
  start("dryrun");
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    std::vector<std::string> bad_fields;  // last part of each error's loc
  };
  // Each row lists the fields the 422 must name, in order. Body-level faults (no body, bad JSON, a
  // non-object, a form content type) all report "body". Field faults list decision, client_ts and
  // bounds_override as they occur.
  const std::vector<Case> cases = {
      {"no body", "", "application/json", {"body"}},
      {"not JSON", "{decision", "application/json", {"body"}},
      {"a list", "[]", "application/json", {"body"}},
      {"form post", R"({"decision":"approve","client_ts":1})", "application/x-www-form-urlencoded", {"body"}},
      {"empty object: both required fields", "{}", "application/json", {"decision", "client_ts"}},
      {"unknown decision", R"({"decision":"maybe","client_ts":1})", "application/json", {"decision"}},
      {"client_ts as text", R"({"decision":"approve","client_ts":"1"})", "application/json", {"client_ts"}},
      {"client_ts with a fraction", R"({"decision":"reject","client_ts":1.5})", "application/json", {"client_ts"}},
      {"bounds_override not an object", R"({"decision":"approve","client_ts":1,"bounds_override":[1]})",
       "application/json", {"bounds_override"}},
      {"every field wrong", R"({"decision":1,"client_ts":true,"bounds_override":"x"})", "application/json",
       {"decision", "client_ts", "bounds_override"}},
  };
  // prop_1 does not exist, yet every row answers 422, not 404, because the body is checked before
  // the id is looked up.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResult r = server_->request("POST", "/api/proposals/prop_1/decision", c.body,
                                          {{"content-type", c.content_type}});
    ASSERT_EQ(r.status, 422) << r.body;
    const Json body = r.json();
    std::vector<std::string> fields;
    // The field name is the last element of each error's loc path.
    for (const Json& e : body["errors"]) fields.push_back(e["loc"].back());
    EXPECT_EQ(fields, c.bad_fields);
  }
  // A body that passes validation reaches the lookup, and the unknown id answers 404.
  const HttpResult unknown = server_->post_json("/api/proposals/prop_1/decision",
                                                Json{{"decision", "reject"}, {"client_ts", 1}, {"bounds_override", {}}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json(), (Json{{"detail", "提案不存在"}}));
}

TEST_F(ProposalRoutesTest, PostedPayloads) {
  start("dryrun");
  // POST /api/proposals allows 20 requests a minute: few cases per rule.
  const std::vector<std::pair<const char*, Json>> missing = {
      {"strategy_id", nullptr}, {"symbol", ""}, {"strategy_id", 12}};  // null: left out
  // A null value drops the key. An empty symbol and a number as strategy_id get the same 400 as a
  // missing key. The ten POSTs in this test stay under the per-minute limit.
  for (const auto& [key, value] : missing) {
    Json p = payload();
    if (value.is_null()) {
      p.erase(key);
    } else {
      p[key] = value;
    }
    const HttpResult r = server_->post_json("/api/proposals", p);
    EXPECT_EQ(r.status, 400) << key << " " << value;
    EXPECT_EQ(r.json(), (Json{{"detail", "缺少 strategy_id / symbol"}}));
  }
  // A JSON array as the whole body is refused with 422.
  EXPECT_EQ(server_->post_json("/api/proposals", Json::array({payload()})).status, 422);
  // Without side, signal, sizing or est_cost: a server error, nothing stored.
  for (const char* key : {"side", "signal", "sizing", "est_cost"}) {
    Json p = payload();
    p.erase(key);
    EXPECT_EQ(server_->post_json("/api/proposals", p).status, 500) << key;
  }
  // None of the refused posts above stored a proposal.
  EXPECT_EQ(proposals(), 0u);

  const HttpResult created = server_->post_json("/api/proposals", payload());
  ASSERT_EQ(created.status, 200) << created.body;
  const Json answer = created.json();
  EXPECT_EQ(answer["status"], "pending");
  // The id ends with the first 12 characters of route_strategy_01, which are "route_strate".
  EXPECT_TRUE(answer["id"].get<std::string>().ends_with("_route_strate")) << answer;
  // The same payload again while the first is pending returns the first's id, marked duplicate.
  EXPECT_EQ(server_->post_json("/api/proposals", payload()).json(),
            (Json{{"id", answer["id"]}, {"status", "duplicate"}}));
  // Without a status filter, the list holds the one pending proposal.
  const Json listed = server_->get("/api/proposals").json();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], answer["id"]);
  EXPECT_EQ(listed[0]["signal"], payload()["signal"]);
  // A status filter with no matches returns an empty array.
  EXPECT_EQ(server_->get("/api/proposals?status=executed").json(), Json::array());
}

TEST_F(ProposalRoutesTest, DebugProposalApprovedInDryrunOpensAPosition) {
  start("dryrun");
  WsClient ws(server_->port(), "/ws");
  // Waits until the hub counts this client, so the proposal.new push cannot go out before the
  // socket is registered.
  ASSERT_TRUE(eventually([&] { return on_loop([&] { return server_->app().hub().client_count(); }) == 1; }));

  // Sent with no body here; the restart test sends an empty object.
  const HttpResult created = server_->request("POST", "/api/debug/proposal");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = created.json()["id"];
  EXPECT_EQ(created.json(), (Json{{"id", id}, {"status", "pending"}}));
  const Json announced = next_push(ws, "proposal.new");
  EXPECT_EQ(announced["id"], id);
  // The debug proposal's entry of 66000 comes back as an integer.
  EXPECT_EQ(announced["signal"]["entry"], 66000);
  // Another one at once never takes the first's id.
  const std::string other = server_->request("POST", "/api/debug/proposal").json()["id"];
  EXPECT_NE(other, id);

  // A BTC mid of 60,000. The dryrun approval fills there, not at the proposal's entry of 66,000.
  set_mid("BTC", "60000");
  const HttpResult approved = approve(id);
  ASSERT_EQ(approved.status, 200) << approved.body;
  const Json answer = approved.json();
  // The answer says approved, while the push and the executed list say executed.
  EXPECT_EQ(answer["status"], "approved");
  EXPECT_TRUE(answer["order_id"].get<std::string>().starts_with("dry_")) << answer;
  EXPECT_TRUE(answer["reason"].is_null());
  EXPECT_EQ(next_push(ws, "proposal.update"), (Json{{"id", id}, {"status", "executed"}}));
  const Json view = next_push(ws, "position.update");
  EXPECT_EQ(view["symbol"], "BTC-PERP");
  EXPECT_EQ(view["entry"], 60000.0);
  // 1,000 USD at 60,000 is 0.0166666…, cut to the 0.00001 lot: 0.01666.
  EXPECT_EQ(view["size_contracts"], 0.01666);
  // The same liquidation price that the position-building test expects for a 10x long at 60,000.
  EXPECT_EQ(view["liq_price"], 54300.0);

  EXPECT_EQ(positions(), 1u);
  const Json executed = server_->get("/api/proposals?status=executed").json();
  ASSERT_EQ(executed.size(), 1u);
  EXPECT_EQ(executed[0]["id"], id);
  // Approving again: already executed.
  const HttpResult again = approve(id);
  // A second approval of an executed proposal answers 409 and opens nothing.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json(), (Json{{"detail", "提案已执行"}}));
  EXPECT_EQ(positions(), 1u);
}

// Orders the signing service received (the health monitor's probes aside).
std::size_t orders(const FakeHttpServer& svc) {
  std::size_t n = 0;
  // Counts by path alone, over every request the fake has recorded so far.
  for (const FakeRequest& r : svc.requests()) n += r.path == "/sign_and_send" ? 1 : 0;
  return n;
}

// The signing service: every order fills after `delay`; probes answer at once.
FakeResponse slow_fill(const FakeRequest& req, std::chrono::milliseconds delay) {
  FakeResponse r;
  if (req.path == "/health") {
    r.body = R"({"mode":"live"})";
    return r;
  }
  // Every order is answered as filled at 60010 with 0.01666 contracts under id svc_1. The delay
  // holds the order open so another request can arrive meanwhile.
  r.body = R"({"order_id":"svc_1","price":60010.0,"fee_usd":0.45,"ok":true,"reason":"","size":0.01666})";
  r.delay = delay;
  return r;
}

TEST_F(ProposalRoutesTest, TwoApprovalsAtOncePlaceOneOrderInLiveMode) {
  // Each order takes 800 ms, long enough for both approvals to be in the server at once.
  FakeHttpServer signing([](const FakeRequest& req, std::size_t) { return slow_fill(req, 800ms); });
  start("live", signing.url());
  set_mid("BTC", "60000");
  const HttpResult created = server_->post_json("/api/proposals", payload());
  ASSERT_EQ(created.json()["status"], "pending") << created.body;
  const std::string id = created.json()["id"];

  // std::launch::async runs each approval on its own thread, so both requests are sent together.
  auto first = std::async(std::launch::async, [&] { return approve(id); });
  auto second = std::async(std::launch::async, [&] { return approve(id); });
  std::vector<HttpResult> results{first.get(), second.get()};
  // Sorted by status so the 200 comes first, whichever thread won.
  std::sort(results.begin(), results.end(), [](const HttpResult& a, const HttpResult& b) { return a.status < b.status; });
  ASSERT_EQ(results[0].status, 200) << results[0].body;
  EXPECT_EQ(results[0].json()["status"], "approved");
  EXPECT_EQ(results[0].json()["order_id"], "svc_1");
  // The other approval is refused with 409.
  EXPECT_EQ(results[1].status, 409) << results[1].body;

  // Exactly one order reached the signing service, and one position was opened with its size.
  EXPECT_EQ(orders(signing), 1u);
  ASSERT_EQ(positions(), 1u);
  const double size = on_loop([] { return app::context().store->positions()[0].size_contracts; });
  EXPECT_DOUBLE_EQ(size, 0.01666);
}

TEST_F(ProposalRoutesTest, AnApprovalDuringTheAutomaticAttemptIsRefusedInLiveMode) {
  FakeHttpServer signing([](const FakeRequest& req, std::size_t) { return slow_fill(req, 1500ms); });
  start("live", signing.url());
  set_mid("BTC", "60000");
  // Turns on the global auto-approve rule with a low floor and a 1,000 USD ceiling, so the
  // payload's medium confidence and 100 USD margin qualify.
  const HttpResult global = server_->post_json(
      "/api/settings/auto-approve", Json{{"enabled", true}, {"confidence", "low"}, {"max_amount", 1000.0}});
  ASSERT_EQ(global.status, 200) << global.body;

  // The POST runs on its own thread because its answer waits for the automatic attempt, whose
  // order takes 1.5 s at the signing service.
  auto ingest = std::async(std::launch::async, [&] { return server_->post_json("/api/proposals", payload()); });
  // The automatic attempt is placing its order now.
  ASSERT_TRUE(eventually([&] { return orders(signing) == 1; }, 5s, 10ms));
  const Json pending = server_->get("/api/proposals").json();
  ASSERT_EQ(pending.size(), 1u);
  const std::string id = pending[0]["id"];
  // While the automatic order is open, a manual approval is refused with 409.
  const HttpResult during = approve(id);
  EXPECT_EQ(during.status, 409);
  EXPECT_EQ(during.json(), (Json{{"detail", "提案正在执行中"}}));

  // Once the fill arrives, the ingest answers executed under the same id, with one order and one
  // position.
  const HttpResult created = ingest.get();
  EXPECT_EQ(created.json(), (Json{{"id", id}, {"status", "executed"}}));
  EXPECT_EQ(orders(signing), 1u);
  EXPECT_EQ(positions(), 1u);
  // Afterwards the proposal reads as executed.
  EXPECT_EQ(approve(id).json(), (Json{{"detail", "提案已执行"}}));
}

}  // namespace
}  // namespace orvex::engine

namespace orvex::engine {
namespace {

TEST_F(ProposalRoutesTest, TwoProposalsApprovedAtOnceStayWithinThePositionLimit) {
  FakeHttpServer signing([](const FakeRequest& req, std::size_t) { return slow_fill(req, 800ms); });
  start("live", signing.url());
  set_mid("BTC", "60000");
  set_mid("ETH", "3000");
  // Limits open positions to one before either proposal exists.
  ASSERT_EQ(server_->request("PATCH", "/api/risk/config", R"({"max_positions":1})",
                             {{"content-type", "application/json"}})
                .status,
            200);
  const std::string btc = server_->post_json("/api/proposals", payload("BTC-PERP")).json()["id"];
  Json eth_payload = payload("ETH-PERP");
  // ETH is marked at 3,000, so its price bound is lowered from the BTC payload's 61,000.
  eth_payload["bounds"]["max_price"] = 3100.0;
  const std::string eth = server_->post_json("/api/proposals", eth_payload).json()["id"];

  // Both orders would pass the gate on their own; run together, the second
  // is checked only once the first has opened its position.
  auto first = std::async(std::launch::async, [&] { return approve(btc); });
  auto second = std::async(std::launch::async, [&] { return approve(eth); });
  // Either approval may win. The other is rejected with 超过 in its reason, rather than refused with
  // 409.
  std::vector<Json> answers{first.get().json(), second.get().json()};
  std::size_t approved = 0;
  for (const Json& a : answers) {
    if (a["status"] == "approved") {
      ++approved;
    } else {
      EXPECT_EQ(a["status"], "rejected") << a;
      EXPECT_NE(a["reason"].get<std::string>().find("超过"), std::string::npos) << a;
    }
  }
  EXPECT_EQ(approved, 1u);
  // Only the winner's order reached the signing service.
  EXPECT_EQ(orders(signing), 1u);
  EXPECT_EQ(positions(), 1u);
}

}  // namespace
}  // namespace orvex::engine

namespace orvex::engine {
namespace {

// Through the HTTP API alone: a debug proposal approved in dryrun, its
// position with live PnL, a manual close, and what survives a restart.
TEST(ProposalFlow, DebugProposalToClosedTradeSurvivesARestart) {
  // A temporary data directory shared by the two server runs below. The first runs in its own
  // scope, so it shuts down before the second starts on the same data.
  orvex::testing::TempDir data;
  std::string id;
  {
    ServerHarness::Options options;
    options.env = {{"MODE", "dryrun"}};
    options.data_dir = data.path();
    ServerHarness server(options);
    // The approval below fills at this mid of 66,000.
    async::run_on_loop_sync(server.app().loop(), [] {
      app::context().feed->handle_message(R"({"channel":"allMids","data":{"mids":{"BTC":"66000"}}})");
    });
    id = server.post_json("/api/debug/proposal", Json::object()).json()["id"];
    const HttpResult approved =
        server.post_json("/api/proposals/" + id + "/decision", Json{{"decision", "approve"}, {"client_ts", 1}});
    ASSERT_EQ(approved.json()["status"], "approved") << approved.body;
    // Marks BTC 1 % above the entry.
    async::run_on_loop_sync(server.app().loop(), [] {
      app::context().feed->handle_message(R"({"channel":"allMids","data":{"mids":{"BTC":"66660"}}})");
    });
    const Json positions = server.get("/api/positions").json();
    ASSERT_EQ(positions.size(), 1u);
    // 1,000 USD long from 66,000 marked at 66,660: +1 %, 10 USD.
    EXPECT_DOUBLE_EQ(positions[0]["unrealized_pnl_usd"].get<double>(), 10.0);
    const std::string pos = positions[0]["id"];
    // A manual close at the current mark of 66,660.
    ASSERT_EQ(server.post_json("/api/positions/" + pos + "/close", Json::object()).status, 200);
    EXPECT_TRUE(server.get("/api/positions").json().empty());
  }
  ServerHarness::Options options;
  options.data_dir = data.path();
  // Started without MODE; only the data directory carries over.
  ServerHarness restarted(options);
  const Json trades = restarted.get("/api/closed-trades").json();
  ASSERT_EQ(trades.size(), 1u);
  // The closed trade, the decision and the events were stored and are read back after the restart.
  EXPECT_EQ(trades[0]["close_reason"], "manual");
  EXPECT_DOUBLE_EQ(trades[0]["close_price"].get<double>(), 66660.0);
  const Json decisions = restarted.get("/api/decisions").json();
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0]["proposal_id"], id);
  EXPECT_EQ(decisions[0]["result"], "executed");
  std::set<std::string> titles;
  // Titles go into a set, so the check ignores order and any other events.
  for (const Json& e : restarted.get("/api/events?limit=0").json()) titles.insert(e["title"]);
  // The debug event title shows the entry as 66000, with no decimals.
  EXPECT_TRUE(titles.count("测试提案：BTC-PERP 做多 @ 66000，RR 3.0")) << restarted.get("/api/events").body;
  // Proposals live in memory only: gone after the restart.
  EXPECT_TRUE(restarted.get("/api/proposals?status=executed").json().empty());
}

}  // namespace
}  // namespace orvex::engine
