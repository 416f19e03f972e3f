// The health monitor against a local stand-in signing service and a local
// alert webhook (real HTTP on 127.0.0.1), with the market data's beat set by
// hand: the signing path by mode, the probe's answers, and the transition
// rule with its events and alerts.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "alerts/alert_notifier.hpp"
#include "engine/health_monitor.hpp"
#include "fake_http.hpp"
#include "monitor_fixture.hpp"
#include "test_support.hpp"

namespace orvex::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orvex::testing::CapturedStdout;
using orvex::testing::FakeHttpServer;
using orvex::testing::FakeRequest;
using orvex::testing::FakeResponse;
using orvex::testing::ScopedEnv;

// Nothing listens there (the discard port): the connection is refused.
constexpr const char* kDeadUrl = "http://127.0.0.1:9";

// A signing service whose /health answer the test sets.
class FakeSigningService {
 public:
  // Tests HealthMonitor passes against a FakeSigningService that answers the health probe with a
  // body set by the test, and against a local webhook server whose requests become the alerts
  // list. The fixture wires the monitor to the store, an AlertNotifier on a thread pool, a
  // recorder of signing health and a hand-set MarketDataBeat. Each pass() records health, journals
  // events only on transitions, sends alerts and pushes a status. Tests change MODE, the signing
  // service URL, the environment keys and the beat between passes, then compare the new events and
  // alerts.
  FakeSigningService()
      : server_([this](const FakeRequest&, std::size_t) {
          std::lock_guard lock(mu_);
          return answer_;
        }) {
    answer({{"ok", true}, {"mode", "live"}});
  }
  // The server thread reads answer_ under the same mutex, so a test may change the reply while a
  // request is being served.
  void answer(const Json& body, int status = 200) {
    std::lock_guard lock(mu_);
    answer_.status = status;
    answer_.body = dump_json(body);
  }
  // Unlike answer(), this also sets a reply delay, which is how the probe's timeout case is
  // produced.
  void answer_raw(std::string body, int status = 200, std::chrono::milliseconds delay = 0ms) {
    std::lock_guard lock(mu_);
    answer_.status = status;
    answer_.body = std::move(body);
    answer_.delay = delay;
  }
  std::string url(std::string_view path = "") const { return server_.url(path); }
  std::vector<FakeRequest> requests() const { return server_.requests(); }

 private:
  std::mutex mu_;
  FakeResponse answer_;
  FakeHttpServer server_;  // last: its thread may call the handler until it is gone
};

// Builds the exact text the webhook must receive: the level tag, then the title, then the detail
// on a second line only when it is not empty.
std::string webhook_text(const std::string& level, const std::string& title, const std::string& detail = "") {
  std::string text = "[Orvex量化·" + level + "] " + title;
  if (!detail.empty()) text += "\n" + detail;
  return text;
}

class HealthMonitorTest : public fixture::MonitorTest {
 protected:
  // The notifier reads time from alert_clock_s_, so tests can move past alert cooldowns. Its
  // webhook channel points at the hook_ server, and no other channel is set.
  void SetUp() override {
    MonitorTest::SetUp();
    alerts::AlertOptions options;
    options.clock = [this] { return alert_clock_s_; };
    const std::string hook_url = hook_.url("/hook");
    notifier_ = std::make_unique<alerts::AlertNotifier>(
        pool_.get_executor(), [hook_url] { return alerts::AlertChannels{"", "", hook_url}; }, options);

    HealthMonitorDeps deps;
    deps.store = store_.get();
    deps.alerts = notifier_.get();
    deps.set_signing_health = [this](const ServiceHealth& h) { signing_.push_back(h); };
    // Each pass reads market_, so a test sets the beat before calling pass().
    deps.market_data = [this] { return market_; };
    deps.build_status = [](const std::string& mode) { return Json{{"mode", mode}}; };
    deps.push = recorder();
    deps.blocking = pool_.get_executor();
    monitor_ = std::make_unique<HealthMonitor>(ctx_.get_executor(), std::move(deps));
  }

  // Runs one full pass on the fixture's loop until it finishes.
  void pass() { run(monitor_->pass()); }

  // The webhook texts received so far.
  std::vector<std::string> alerts() const {
    std::vector<std::string> out;
    for (const FakeRequest& r : hook_.requests()) out.push_back(Json::parse(r.body).at("text").get<std::string>());
    return out;
  }
  std::vector<std::string> event_titles() const {
    std::vector<std::string> out;
    for (const trading::Event& e : store_->events()) out.push_back(e.title);
    return out;
  }

  boost::asio::thread_pool pool_{2};
  FakeHttpServer hook_{[](const FakeRequest&, std::size_t) {
    FakeResponse r;
    r.body = "{}";
    return r;
  }};
  // Notifier time is in seconds, unlike the millisecond beats.
  double alert_clock_s_ = 1'800'000'000.0;
  std::unique_ptr<alerts::AlertNotifier> notifier_;
  std::unique_ptr<HealthMonitor> monitor_;
  std::vector<ServiceHealth> signing_;
  // The beat starts at 100 ms and connected, which market_data_status counts as ok.
  MarketDataBeat market_{100, true};
  // No local key unless a test sets one.
  ScopedEnv env_{{"HL_PRIVATE_KEY", std::nullopt}, {"HL_ACCOUNT_ADDRESS", std::nullopt}};
};

TEST_F(HealthMonitorTest, DryrunToLiveWithTheServiceUnreachableRecordsAndAlertsOnce) {
  // The discard-port URL fails to connect. In dryrun it is never probed.
  config::settings().SIGNING_SERVICE_URL.set(kDeadUrl);
  pass();  // dryrun: the simulated path
  EXPECT_EQ(signing_.back(), (ServiceHealth{"ok", 0, "模拟撮合 (dryrun)"}));
  EXPECT_TRUE(store_->events().empty());

  config::settings().MODE.set("live");
  // In live mode the unreachable service is down, with beat kNeverBeatMs. This is the first
  // transition, so it journals one event and sends one alert.
  pass();
  EXPECT_EQ(signing_.back(), (ServiceHealth{"down", kNeverBeatMs, "不可达：连接失败"}));
  ASSERT_EQ(store_->events().size(), 1u);
  const trading::Event& down = store_->events().back();
  EXPECT_EQ(down.level, "danger");
  EXPECT_EQ(down.category, "system");
  EXPECT_EQ(down.title, "签名/执行服务 不可达");
  EXPECT_EQ(down.detail, "fail-closed：相关动作将被拒绝");
  EXPECT_EQ(alerts(), (std::vector<std::string>{
                          webhook_text("DANGER", "签名/执行服务 宕机", "fail-closed：相关动作将被拒绝，请尽快检查。")}));

  alert_clock_s_ += 3600;  // past any cooldown: only the rule keeps it quiet
  // Still down, so the pass adds no event and no alert, even with the cooldown passed.
  pass();
  EXPECT_EQ(store_->events().size(), 1u);
  EXPECT_EQ(hook_.request_count(), 1u);

  // The service comes up: recovered, once.
  FakeSigningService service;
  // Even though the URL ends in slashes, the single request below went to /health.
  config::settings().SIGNING_SERVICE_URL.set(service.url("//"));
  pass();
  EXPECT_EQ(signing_.back().status, "ok");
  EXPECT_EQ(signing_.back().detail, "live 模式");
  EXPECT_LT(signing_.back().last_beat_ms, kNeverBeatMs);
  EXPECT_EQ(store_->events().back().level, "success");
  EXPECT_EQ(store_->events().back().title, "签名/执行服务 已恢复");
  EXPECT_EQ(store_->events().back().detail, std::nullopt);
  EXPECT_EQ(alerts().back(), webhook_text("INFO", "签名/执行服务 已恢复"));
  // The probe is a single GET to /health.
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].method, "GET");
  EXPECT_EQ(service.requests()[0].path, "/health");

  // Every pass pushed the status of its mode.
  EXPECT_EQ(pushed("status"), (std::vector<Json>{Json{{"mode", "dryrun"}}, Json{{"mode", "live"}},
                                                 Json{{"mode", "live"}}, Json{{"mode", "live"}}}));
}

TEST_F(HealthMonitorTest, ALocalKeySignsWithoutAskingTheService) {
  FakeSigningService service;
  config::settings().SIGNING_SERVICE_URL.set(service.url());
  config::settings().MODE.set("live");
  // With a private key and account address in the environment, signing counts as ok without any
  // request to the service.
  ScopedEnv key{{"HL_PRIVATE_KEY", std::string("0x") + std::string(64, '1')},
                {"HL_ACCOUNT_ADDRESS", std::string("0x1719884eb866cb12b2287399b15f7db5e7d775ea")}};
  pass();
  EXPECT_EQ(signing_.back(), (ServiceHealth{"ok", 0, "本地签名 (HL_PRIVATE_KEY)"}));
  EXPECT_TRUE(service.requests().empty());

  // The key removed and the service down: the label of the service path.
  key.set("HL_PRIVATE_KEY", std::nullopt);
  // Once the key is gone the service path is used, and a 503 reply makes it down. Only one event
  // is journaled, the unreachable one.
  service.answer_raw("busy", 503);
  pass();
  EXPECT_EQ(signing_.back(), (ServiceHealth{"down", kNeverBeatMs, "不可达：HTTP 503"}));
  EXPECT_EQ(event_titles(), (std::vector<std::string>{"签名/执行服务 不可达"}));
}

TEST_F(HealthMonitorTest, ProbeAnswersAndFailures) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::chrono::milliseconds delay;
    ServiceHealth expected;  // last_beat_ms checked only for "down"
  };
  // Each case sets the service's reply, then probes with a 200 ms timeout. The 600 ms reply delay
  // exceeds it, and any non-2xx status, non-JSON body or JSON that is not an object reads as down.
  const std::vector<Case> cases{
      {"mode given", R"({"mode":"live"})", 200, 0ms, {"ok", 0, "live 模式"}},
      {"no mode", R"({"ok":true})", 200, 0ms, {"ok", 0, "? 模式"}},
      {"error status", R"({"mode":"live"})", 500, 0ms, {"down", kNeverBeatMs, "不可达：HTTP 500"}},
      {"not JSON", "<html>ok</html>", 200, 0ms, {"down", kNeverBeatMs, "不可达：应答不是 JSON"}},
      {"JSON but no object", "[1]", 200, 0ms, {"down", kNeverBeatMs, "不可达：应答不是 JSON 对象"}},
      {"too slow", R"({"mode":"live"})", 200, 600ms, {"down", kNeverBeatMs, "不可达：超时"}},
  };
  FakeSigningService service;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.answer_raw(c.body, c.status, c.delay);
    // On success last_beat_ms is the measured round trip.
    const ServiceHealth h = probe_signing_service(service.url("/"), 200ms);
    EXPECT_EQ(h.status, c.expected.status);
    EXPECT_EQ(h.detail, c.expected.detail);
    if (c.expected.status == "down") {
      EXPECT_EQ(h.last_beat_ms, kNeverBeatMs);
    } else {
      EXPECT_GE(h.last_beat_ms, 0);
      EXPECT_LT(h.last_beat_ms, 200);  // the round trip, under the time-out
    }
  }
  // The default timeout is used here, and a refused connection gives its own detail.
  EXPECT_EQ(probe_signing_service(kDeadUrl).detail, "不可达：连接失败");
}

TEST_F(HealthMonitorTest, MarketDataRecordsOnlyGoingDownAndComingBack) {
  struct Step {
    MarketDataBeat beat;
    std::vector<std::string> new_events;
    std::vector<std::string> new_alerts;
  };
  const std::string label = "行情数据(HL)";
  // ok and degraded move in both directions without events or alerts. Only entering down journals
  // and alerts, staying down adds nothing, and leaving down records the recovery once.
  const std::vector<Step> steps{
      {{100, true}, {}, {}},          // first pass: nothing to compare with
      {{20000, false}, {}, {}},       // ok -> degraded
      {{200, true}, {}, {}},          // degraded -> ok
      {{30000, true}, {}, {}},        // ok -> degraded
      {{kNeverBeatMs, false}, {label + " 不可达"},
       {webhook_text("DANGER", label + " 宕机", "fail-closed：相关动作将被拒绝，请尽快检查。")}},
      {{kNeverBeatMs, false}, {}, {}},  // still down
      {{50, true}, {label + " 已恢复"}, {webhook_text("INFO", label + " 已恢复")}},
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(++n);
    const std::vector<std::string> events_before = event_titles();
    const std::vector<std::string> alerts_before = alerts();
    market_ = s.beat;
    pass();
    const std::vector<std::string> events_after = event_titles();
    const std::vector<std::string> alerts_after = alerts();
    EXPECT_EQ(std::vector<std::string>(events_after.begin() + events_before.size(), events_after.end()),
              s.new_events);
    EXPECT_EQ(std::vector<std::string>(alerts_after.begin() + alerts_before.size(), alerts_after.end()),
              s.new_alerts);
  }
  EXPECT_EQ(monitor_->last_statuses().at("market_data"), "ok");
  EXPECT_EQ(monitor_->last_statuses().at("signing"), "ok");
}

TEST(MarketDataStatus, ConnectedAndFreshIsOkThenByAgeAlone) {
  struct Case {
    MarketDataBeat beat;
    std::string status;
  };
  // Connected with a beat under 15000 ms is ok. Under 60000 ms, being disconnected or stale is
  // degraded, and from 60000 ms on it is down whether or not the feed is connected.
  const std::vector<Case> cases{
      {{14999, true}, "ok"},        {{15000, true}, "degraded"}, {{100, false}, "degraded"},
      {{59999, false}, "degraded"}, {{60000, true}, "down"},     {{kNeverBeatMs, false}, "down"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(market_data_status(c.beat), c.status) << c.beat.beat_ms << " " << c.beat.connected;
  }
  // With no feed, the beat source reports a beat that reads as down.
  EXPECT_EQ(market_data_status(feed_market_data(nullptr)()), "down");
}

TEST_F(HealthMonitorTest, AnErrorInAPassIsLoggedAndTheNextPassRuns) {
  HealthMonitorDeps deps;
  deps.store = store_.get();
  deps.set_signing_health = [this](const ServiceHealth& h) { signing_.push_back(h); };
  deps.market_data = [this] { return market_; };
  // The status builder throws on every pass. The error is logged once per pass, and the next pass
  // still runs.
  deps.build_status = [](const std::string&) -> Json { throw std::runtime_error("status unavailable"); };
  deps.blocking = pool_.get_executor();
  deps.push = recorder();
  HealthMonitor monitor(ctx_.get_executor(), std::move(deps));
  CapturedStdout out;
  run(monitor.pass());
  run(monitor.pass());
  EXPECT_EQ(out.take(), "[health] 巡检异常: status unavailable\n[health] 巡检异常: status unavailable\n");
  // Signing health was recorded in both passes, so the throw comes after that step.
  EXPECT_EQ(signing_.size(), 2u);
}

TEST_F(HealthMonitorTest, TheTaskPassesAtOnceThenSleepsUntilStopped) {
  // run() passes at once and then sleeps. drain() runs everything ready, which here is one pass,
  // because the dryrun mode sends no probe.
  auto done = asio::co_spawn(ctx_, monitor_->run(), asio::use_future);
  drain();  // the first pass (dryrun: no probe), then the sleep
  EXPECT_EQ(signing_.size(), 1u);
  // The task is still sleeping, not finished.
  EXPECT_NE(done.wait_for(0s), std::future_status::ready);
  monitor_->stop();
  drain();
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  // After stop, the task ends without an exception and without another pass.
  EXPECT_NO_THROW(done.get());
  EXPECT_EQ(signing_.size(), 1u);
}

}  // namespace
}  // namespace orvex::engine
