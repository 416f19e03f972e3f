// The live loop end to end, offline: orvex-replay serves the fixture candles
// as the exchange; the workbench starts fresh (no candle files, empty
// database with its seeded strategy), fills its buffers from the replay's
// history, proposes on candle closes, executes in dryrun through the global
// auto-approval and closes positions at their stop or target as prices move.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "replay_process.hpp"
#include "server_harness.hpp"

namespace orvex::engine {
namespace {

using namespace std::chrono_literals;
using orvex::testing::eventually;
using orvex::testing::ReplayProcess;
using orvex::testing::ServerHarness;
using orvex::testing::WsClient;

// Reads every push of /ws on its own thread (the hub drops a client that
// falls 256 pushes behind) and keeps the first of each type.
class PushLog {
 public:
  PushLog(std::uint16_t port) : ws_(port, "/ws"), reader_([this] { read(); }) {}
  ~PushLog() {
    stop_ = true;
    reader_.join();
  }
  bool seen(const std::string& type) const {
    std::lock_guard<std::mutex> lock(mu_);
    return first_.count(type) != 0;
  }
  Json first(const std::string& type) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = first_.find(type);
    return it == first_.end() ? Json(nullptr) : it->second;
  }

 private:
  void read() {
    while (!stop_) {
      std::optional<std::string> text = ws_.read_text(200ms);
      if (!text) continue;
      Json envelope = Json::parse(*text, nullptr, false);
      if (envelope.is_discarded() || !envelope.is_object()) continue;
      std::lock_guard<std::mutex> lock(mu_);
      first_.emplace(envelope.value("type", ""), envelope.value("data", Json(nullptr)));
    }
  }

  WsClient ws_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<std::string, Json> first_;
  std::thread reader_;
};

std::set<std::string> titles(const Json& events) {
  std::set<std::string> out;
  for (const Json& e : events) out.insert(e.value("title", ""));
  return out;
}

bool any_title_starts(const std::set<std::string>& titles, const std::string& prefix) {
  for (const std::string& t : titles)
    if (t.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST(LiveLoopEndToEnd, ProposesOnReplayedCandlesAndClosesAtStopOrTarget) {
  const auto fixtures = orvex::testing::shared_fixtures_dir();
  if (!fixtures) GTEST_SKIP() << "../shared/fixtures is absent: the end-to-end run needs its candle files";
  const auto dir = *fixtures / "parquet";
  // 20 candles a second: a signal, its position and the stop or target
  // that ends it all come within a minute of replayed history.
  ReplayProcess replay({"--data", "BTC=" + (dir / "BTC_5m.parquet").string(), "--data",
                        "ETH=" + (dir / "ETH_5m.parquet").string(), "--speed", "20", "--start", "600"});
  const auto port = orvex::testing::port_of(replay.first_line());
  ASSERT_TRUE(port) << replay.err();
  const std::string base = "127.0.0.1:" + std::to_string(*port);

  ServerHarness::Options options;
  options.env = {{"MODE", "dryrun"},
                 {"ORVEX_INPROCESS", "true"},
                 {"HL_WS_URL", "ws://" + base + "/ws"},
                 {"HL_INFO_URL", "http://" + base + "/info"}};
  ServerHarness server(options);
  PushLog pushes(server.port());

  // A pipeline beside the seeded strategy, so its step status is kept too.
  const Json pipeline = {{"name", "e2e 扫低入场"},
                         {"strategy_type", "pipeline"},
                         {"status", "active"},
                         {"params", {{"market", "BTC"}}},
                         {"steps", Json::array({Json{{"block", "sweep_low"}, {"role", "trigger"}},
                                                Json{{"block", "entry_market"}, {"role", "execute"}}})}};
  const auto created = server.post_json("/api/strategies", pipeline);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string pipeline_id = Json::parse(created.body)["id"];
  // Every proposal is executed at once (dryrun: simulated fills at the mark).
  ASSERT_EQ(server.post_json("/api/auto_approve", Json{{"enabled", true}, {"confidence", "low"}, {"max_amount", 1000}})
                .status,
            200);

  // A proposal is executed, its position opened and, as the replayed prices
  // move, closed at its stop or target.
  Json trades;
  const bool closed = eventually(
      [&] {
        trades = Json::parse(server.get("/api/closed-trades").body, nullptr, false);
        return trades.is_array() && !trades.empty();
      },
      150s, 1s);
  ASSERT_TRUE(closed) << "no trade closed; replay: " << replay.err();
  const Json& trade = trades[0];
  const std::string reason = trade["close_reason"];
  EXPECT_TRUE(reason == "stop_loss" || reason == "take_profit" || reason.rfind("止损", 0) == 0 ||
              reason.rfind("止盈", 0) == 0)
      << trade;
  EXPECT_TRUE(trade["auto_approved"].get<bool>());

  // The signal log and today's count.
  const Json signals = Json::parse(server.get("/api/signals?limit=50").body);
  ASSERT_FALSE(signals.empty());
  EXPECT_EQ(signals[0]["status"], "logged");
  EXPECT_GE(Json::parse(server.get("/api/signals/today").body)["count"].get<int>(), 1);

  // The pipeline's step status, written on every close it was evaluated on.
  const Json status = Json::parse(server.get("/api/pipeline/status?strategy_id=" + pipeline_id).body);
  ASSERT_EQ(status.size(), 1u) << status;
  EXPECT_EQ(status[0]["markets"], Json::array({"BTC"}));
  EXPECT_TRUE(status[0]["steps"].is_array());

  // The decision and the events of the run.
  const Json decisions = Json::parse(server.get("/api/decisions").body);
  bool executed = false;
  for (const Json& d : decisions) executed = executed || (d["result"] == "executed" && d["reason"] == "dryrun");
  EXPECT_TRUE(executed) << decisions;
  const std::set<std::string> seen = titles(Json::parse(server.get("/api/events?limit=0").body));
  EXPECT_TRUE(any_title_starts(seen, "[")) << "no proposal event";
  EXPECT_TRUE(any_title_starts(seen, "平仓 ")) << "no close event";

  // The pushes the front end follows.
  for (const char* type : {"pnl.update", "equity.update", "status", "proposal.update", "position.update",
                           "position.close"}) {
    EXPECT_TRUE(pushes.seen(type)) << type;
  }
  EXPECT_EQ(pushes.first("proposal.update")["status"], "executed");

  // The engine's heartbeat shows in the status record.
  const Json services = pushes.first("status")["services"];
  EXPECT_TRUE(services.contains("orvex"));
}

}  // namespace
}  // namespace orvex::engine
