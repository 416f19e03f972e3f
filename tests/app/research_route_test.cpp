// The research view: its keys in order, each key-bound section empty
// without a Coinglass key, and with a stand-in gateway the top of the
// futures snapshot, the LSR signals and the indicators.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/api/research_routes.hpp"
#include "app/application.hpp"
#include "derivatives/futures_snapshot.hpp"
#include "fake_gateway.hpp"
#include "server_harness.hpp"

namespace orvex::app {
namespace {

using testing::eventually;
using testing::FakeGateway;
using testing::ServerHarness;

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}



TEST(ResearchTopCoins, LargestOpenInterestFirstAbsentAsZeroTiesInOrder) {
  const Json coins = Json::parse(R"([
    {"symbol": "A", "open_interest_usd": null},
    {"symbol": "B", "open_interest_usd": 5.0},
    {"symbol": "C"},
    {"symbol": "D", "open_interest_usd": 9.0},
    {"symbol": "E", "open_interest_usd": 5.0},
    {"symbol": "F", "open_interest_usd": "7"}
  ])");
  std::vector<std::string> order;
  for (const Json& c : api::top_coins(coins)) order.push_back(c["symbol"]);
  EXPECT_EQ(order, (std::vector<std::string>{"D", "B", "E", "A", "C", "F"}));
  EXPECT_EQ(api::top_coins(coins, 2).size(), 2u);
  EXPECT_EQ(api::top_coins(Json::object()), Json::array());
}

TEST(ResearchRoute, WithoutAKeyTheKeyBoundSectionsAreEmpty) {
  ServerHarness server;
  const auto r = server.get("/api/orvex/research");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = r.json();
  std::vector<std::string> want{"market", "briefing", "ict_structures", "options", "events", "lsr", "coinglass",
                                "indicators"};
  EXPECT_EQ(keys_of(j), want);
  EXPECT_TRUE(j["market"].is_array());
  EXPECT_TRUE(j["briefing"].is_object());
  EXPECT_TRUE(j["ict_structures"].is_array());
  EXPECT_TRUE(j["options"].contains("BTC"));
  EXPECT_TRUE(j["events"].is_array());
  EXPECT_LE(j["events"].size(), 12u);
  for (const char* k : {"lsr", "coinglass", "indicators"}) EXPECT_EQ(j[k], Json::object()) << k;
}

TEST(ResearchRoute, WithTheGatewayItShowsTheTopCoinsAndTheSignals) {
  FakeGateway gateway;
  ServerHarness::Options opts;
  opts.env = {{"COINGLASS_API_KEY", gateway.api_key()}, {"COINGLASS_BASE", gateway.url()}};
  ServerHarness server(opts);
  Json j;
  ASSERT_TRUE(eventually(
      [&] {
        j = server.get("/api/orvex/research").json();
        return !j["coinglass"].empty() && j["lsr"].contains("signals") && !j["lsr"]["signals"].empty();
      },
      std::chrono::seconds(15), std::chrono::milliseconds(600)));
  const Json& cg = j["coinglass"];
  EXPECT_EQ(keys_of(cg), (std::vector<std::string>{"coins", "full_count", "fetched_at"}));
  const Json held = *server.app().cg_snapshot().coins();
  EXPECT_EQ(cg["full_count"], held.size());
  EXPECT_EQ(cg["coins"], api::top_coins(held));
  EXPECT_GT(cg["fetched_at"].get<double>(), 0.0);
  EXPECT_EQ(keys_of(j["lsr"]), (std::vector<std::string>{"signals", "ranking", "ranking_updated_at"}));
  // The indicators appear only once their first pass has ended (about 30 s
  // of gaps between calls), so they are still {} here.
  EXPECT_EQ(j["indicators"], Json::object());
}

}  // namespace
}  // namespace orvex::app
