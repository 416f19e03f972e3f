// The backtest service and routes through the real server against a local
// stand-in market: single and multi-symbol runs, per-symbol errors, pipeline
// and short-history refusals, stored runs, jobs with progress and cancel,
// and the seeded strategy over the shared BTC fixture, checked against
// orvex-cli on the same data.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "backtest/request.hpp"
#include "catalog/backtest_service.hpp"
#include "cli/cli.hpp"
#include "core/clock.hpp"
#include "fake_market.hpp"
#include "parquet/candles.hpp"
#include "server_harness.hpp"

namespace orvex::catalog {
namespace {

// Job views are polled at a pace the API's rate limit allows (120 a minute
// per path), as the front end does.
constexpr std::chrono::milliseconds kPoll{250};

namespace fs = std::filesystem;
using testing::eventually;
using testing::FakeMarket;
using testing::HttpResult;
using testing::ServerHarness;

constexpr std::int64_t kStep = 300'000;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 86'400'000;

std::int64_t last_closed_5m() { return now_ms() / kStep * kStep - kStep; }

// A stand-in market with ten days of BTC 5-minute bars up to now; ETH has
// nothing.
class BacktestRoutes : public ::testing::Test {
 protected:
  BacktestRoutes() {
    market_.set_klines("BTCUSDT", "5m", testing::walk_bars(last_closed_5m(), 2880, kStep, 5));
    ServerHarness::Options o;
    o.env = market_.env();
    server_ = std::make_unique<ServerHarness>(o);
    // The database is created by the start sequence, which runs while the
    // socket already accepts.
    EXPECT_TRUE(eventually([&] { return server_->get("/api/strategies").status == 200; }));
  }

  HttpResult sync(const Json& body) { return server_->post_json("/api/backtests/sync", body); }

  Json wait_job(const std::string& id, std::vector<Json>* seen = nullptr) {
    Json view;
    EXPECT_TRUE(eventually(
        [&] {
          view = server_->get("/api/backtests/jobs/" + id).json();
          if (seen) seen->push_back(view);
          return view["status"] != "running";
        },
        std::chrono::seconds(60), kPoll))
        << view.dump();
    return view;
  }

  FakeMarket market_;
  std::unique_ptr<ServerHarness> server_;
};

TEST_F(BacktestRoutes, OneSymbolAnswersItsRunWhichIsStored) {
  const HttpResult r = sync(Json{{"days", 5}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json answer = r.json();
  std::vector<std::string> keys;
  for (const auto& item : answer.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "status", "symbol", "strategy_id",
                                            "strategy_name", "summary"}));
  EXPECT_EQ(answer["status"], "done");
  EXPECT_EQ(answer["symbol"], "BTC-PERP");
  EXPECT_EQ(answer["strategy_id"], "standalone");
  EXPECT_EQ(answer["strategy_name"], "独立回测");
  EXPECT_GT(answer["summary"]["trades"].get<int>(), 0);

  const Json run = server_->get("/api/backtests/" + answer["id"].get<std::string>()).json();
  EXPECT_EQ(run["strategy_name"], "独立回测 · BTC-PERP");
  EXPECT_EQ(run["status"], "done");
  EXPECT_EQ(run["summary"], answer["summary"]);
  // The request as submitted, defaults included.
  EXPECT_EQ(run["params"]["days"], 5);
  EXPECT_EQ(run["params"]["rr_target"], 3.0);
  EXPECT_TRUE(run["params"]["breakout_bars"].is_null());
  EXPECT_EQ(run["params"], backtest::to_json([] {
              backtest::BacktestRequest q;
              q.days = 5;
              return q;
            }()));
  // 1,440 bars: every second one charted.
  EXPECT_EQ(run["candles"].size(), 720u);
  EXPECT_EQ(run["trades_detail"].size(), answer["summary"]["trades"].get<std::size_t>());
  EXPECT_EQ(run["oos"]["verdict"].is_string(), true);

  const HttpResult missing = server_->get("/api/backtests/bt_nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["detail"], "未找到回测结果");
}

TEST_F(BacktestRoutes, MultiSymbolRunsCollectPerSymbolErrors) {
  HttpResult r = sync(Json{{"symbols", Json::array({"BTC-PERP", "ETH-PERP"})}, {"days", 3}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json answer = r.json();
  ASSERT_EQ(answer["results"].size(), 1u);
  EXPECT_EQ(answer["results"][0]["symbol"], "BTC-PERP");
  ASSERT_EQ(answer["errors"].size(), 1u);
  EXPECT_EQ(answer["errors"][0]["symbol"], "ETH-PERP");
  const std::string eth_error = answer["errors"][0]["error"];
  EXPECT_EQ(eth_error.rfind("ETH-PERP: Binance 未返回 ETHUSDT 5m 数据", 0), 0u) << eth_error;

  // Both symbols succeeding: a list without errors.
  r = sync(Json{{"symbols", Json::array({"BTC-PERP", "BTC-PERP"})}, {"days", 3}});
  answer = r.json();
  EXPECT_EQ(answer["results"].size(), 2u);
  EXPECT_FALSE(answer.contains("errors"));

  // Every symbol failing: 502 with the texts joined.
  r = sync(Json{{"symbols", Json::array({"ETH-PERP", "SOL-PERP"})}, {"days", 3}});
  EXPECT_EQ(r.status, 502);
  const std::string detail = r.json()["detail"];
  EXPECT_TRUE(std::regex_match(detail, std::regex("HL 数据拉取失败：ETH-PERP: Binance 未返回 "
                                                  "ETHUSDT 5m 数据（.*）; SOL-PERP: Binance 未返回 "
                                                  "SOLUSDT 5m 数据（.*）")))
      << detail;
}

TEST_F(BacktestRoutes, RequestsThatCannotRun) {
  HttpResult r = sync(Json{{"strategy_type", "pipeline"}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.json()["detail"], "HL 数据拉取失败：管道策略需要 steps 数据（来自策略配置或 ad-hoc 传入）");

  // A 1-hour strategy over 3 days has about 72 hourly bars.
  market_.set_klines("BTCUSDT", "1h",
                     testing::walk_bars(now_ms() / kHour * kHour - kHour, 240, kHour, 9));
  r = sync(Json{{"strategy_type", "ema_trend"}, {"days", 3}});
  EXPECT_EQ(r.status, 502);
  const std::string detail = r.json()["detail"];
  EXPECT_TRUE(std::regex_match(detail, std::regex("HL 数据拉取失败：BTC-PERP 1h 数据不足（7[0-3] 根）")))
      << detail;

  r = sync(Json{{"strategy_type", "nope"}, {"days", 3}});
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.json()["detail"].get<std::string>().find("未知策略类型: nope"), std::string::npos);
  r = sync(Json{{"leverage", 0}, {"days", 3}});
  EXPECT_EQ(r.status, 502);

  for (const Json& bad : {Json{{"days", "x"}}, Json{{"symbols", Json::array({1})}},
                          Json{{"steps", Json::array({"sweep_low"})}}, Json{{"params", 3}},
                          Json{{"trend_filter", "yes"}}}) {
    EXPECT_EQ(sync(bad).status, 422) << bad.dump();
    EXPECT_EQ(server_->post_json("/api/backtests", bad).status, 422) << bad.dump();
  }
}

TEST_F(BacktestRoutes, PipelineWithAdHocStepsRuns) {
  const Json steps = Json::array({Json{{"block", "sweep_low"}, {"role", "trigger"}},
                                  Json{{"block", "entry_market"}, {"role", "execute"}}});
  const HttpResult r = sync(Json{{"strategy_type", "pipeline"}, {"steps", steps}, {"days", 5}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["status"], "done");
}

TEST_F(BacktestRoutes, JobReportsProgressAndCanBeCancelled) {
  // The second symbol's history answers slowly.
  market_.set_klines("XBTUSDT", "5m", testing::walk_bars(last_closed_5m(), 2880, kStep, 6));
  market_.set_delay("XBTUSDT", std::chrono::milliseconds(1500));
  const HttpResult submitted =
      server_->post_json("/api/backtests", Json{{"symbols", Json::array({"BTC-PERP", "XBT-PERP"})},
                                                {"days", 5}});
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  const std::string id = submitted.json()["job_id"];
  EXPECT_EQ(id.rfind("job_", 0), 0u);

  Json view;
  ASSERT_TRUE(eventually(
      [&] {
        view = server_->get("/api/backtests/jobs/" + id).json();
        return view["phase"] == "回测 XBT-PERP（2/2）";
      },
      std::chrono::seconds(20), kPoll))
      << view.dump();
  EXPECT_EQ(view["completed"], 1);
  EXPECT_GE(view["progress"].get<double>(), 0.5);
  EXPECT_LT(view["progress"].get<double>(), 1.0);

  const HttpResult cancelled = server_->request("DELETE", "/api/backtests/jobs/" + id);
  ASSERT_EQ(cancelled.status, 200);
  view = wait_job(id);
  EXPECT_EQ(view["status"], "cancelled");
  EXPECT_EQ(view["phase"], "已取消");
  ASSERT_EQ(view["results"].size(), 1u);  // BTC finished before the cancel and stays
  EXPECT_EQ(view["results"][0]["symbol"], "BTC-PERP");
  EXPECT_TRUE(server_->get("/api/backtests/" + view["results"][0]["id"].get<std::string>()).status == 200);

  EXPECT_EQ(server_->get("/api/backtests/jobs/job_nope").status, 404);
  EXPECT_EQ(server_->get("/api/backtests/jobs/job_nope").json()["detail"], "未找到回测任务");
  EXPECT_EQ(server_->request("DELETE", "/api/backtests/jobs/job_nope").status, 404);
}

TEST_F(BacktestRoutes, AJobWhoseOnlySymbolLacksDataFails) {
  const HttpResult submitted =
      server_->post_json("/api/backtests", Json{{"symbol", "ETH-PERP"}, {"days", 3}});
  const Json view = wait_job(submitted.json()["job_id"]);
  EXPECT_EQ(view["status"], "error");
  EXPECT_EQ(view["phase"], "失败");
  EXPECT_EQ(view["message"].get<std::string>().rfind("ETH-PERP: Binance 未返回 ETHUSDT", 0), 0u);
}

TEST_F(BacktestRoutes, StrategyRunsAreListedNewestFirstWithoutBulkyParts) {
  const Json seeded = server_->get("/api/strategies").json()[0];
  const std::string sid = seeded["id"];
  const std::string name = seeded["name"];
  EXPECT_EQ(server_->get("/api/strategies/" + sid + "/backtests/latest").status, 404);
  EXPECT_EQ(server_->get("/api/strategies/" + sid + "/backtests/latest").json()["detail"],
            "该策略暂无回测记录");
  std::vector<std::string> ids;
  for (int k = 0; k < 3; ++k) {
    const HttpResult r = sync(Json{{"strategy_id", sid}, {"days", 2 + k}});
    ASSERT_EQ(r.status, 200) << r.body;
    ids.push_back(r.json()["id"]);
    EXPECT_EQ(r.json()["strategy_name"], name);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  const Json list = server_->get("/api/strategies/" + sid + "/backtests?limit=2").json();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], ids[2]);
  EXPECT_EQ(list[1]["id"], ids[1]);
  for (const Json& run : list) {
    for (const char* gone : {"equity_curve", "trades_detail", "candles"}) EXPECT_FALSE(run.contains(gone));
    EXPECT_TRUE(run.contains("summary"));
    EXPECT_EQ(run["strategy_name"], name + " · BTC-PERP");
  }
  EXPECT_EQ(server_->get("/api/strategies/" + sid + "/backtests").json().size(), 3u);
  const Json latest = server_->get("/api/strategies/" + sid + "/backtests/latest").json();
  EXPECT_EQ(latest["id"], ids[2]);
  EXPECT_TRUE(latest["equity_curve"].is_array());
}

// ----------------------------------------------------------- service pieces

TEST(BacktestService, ChartThinning) {
  struct Case {
    std::size_t bars, step, candles;
  };
  for (const Case& c : {Case{1499, 2, 750}, Case{1500, 3, 500}, Case{10, 1, 10}, Case{999, 1, 999}}) {
    const market::BarSeries bars = testing::walk_bars(1'700'000'000'000, c.bars, kStep, 3);
    const Json candles = thin_candles(bars);
    ASSERT_EQ(candles.size(), c.candles) << c.bars;
    EXPECT_EQ(candles[0]["o"], bars.c[0]);
    EXPECT_EQ(candles[1]["t"], bars.t[c.step]);
    EXPECT_EQ(candles[1]["o"], bars.c[0]);  // the close one step earlier
    EXPECT_EQ(candles[1]["h"], bars.h[c.step]);
    EXPECT_EQ(candles[1]["c"], bars.c[c.step]);
  }
}

TEST(BacktestService, EffectiveParameters) {
  backtest::BacktestRequest r;
  r.sl_atr_mult = 1.2;
  r.params = Json{{"rr_target", nullptr}, {"ema_period", 20}, {"extra", "x"}};
  EXPECT_EQ(backtest::effective_params(r),
            (Json{{"swing_n", 4}, {"rr_target", 3.0}, {"max_hold_bars", 48}, {"ema_period", 20},
                  {"sl_atr_mult", 1.2}, {"extra", "x"}}));
}

// --------------------------------------------- the seeded strategy, API and CLI

std::optional<fs::path> btc_fixture() {
  auto dir = testing::shared_fixtures_dir();
  if (!dir) return std::nullopt;
  const fs::path p = *dir / "parquet" / "BTC_5m.parquet";
  if (!fs::is_regular_file(p)) return std::nullopt;
  return p;
}

TEST(BacktestFixture, SeededStrategyRunsAsAJobAndTheCliAgrees) {
  const auto fixture = btc_fixture();
  if (!fixture) GTEST_SKIP() << "shared fixture parquet/BTC_5m.parquet not found";
  // The fixture's 45 days moved along the 5-minute grid to end with the last
  // closed bar, and an hourly funding history over the last 18 days (fewer
  // entries than one page of the exchange's answer; older hours are charged
  // the constant rate).
  parquet::Candles c = parquet::read_candles(*fixture);
  const std::int64_t shift = last_closed_5m() - c.t.back();
  for (std::int64_t& t : c.t) t += shift;
  market::BarSeries bars;
  for (std::size_t k = 0; k < c.size(); ++k) bars.push_back(c.h[k], c.l[k], c.c[k], c.t[k]);
  std::vector<std::int64_t> ft;
  std::vector<double> fr;
  for (std::int64_t t = now_ms() / kHour * kHour - 18 * kDay; t <= now_ms(); t += kHour) {
    ft.push_back(t + 17);
    fr.push_back((t / kHour) % 5 == 0 ? -0.00002 : 0.00003);
  }
  FakeMarket market;
  market.set_klines("BTCUSDT", "5m", bars);
  market.set_funding("BTC", ft, fr);
  ServerHarness::Options o;
  o.env = market.env();
  ServerHarness server(o);
  ASSERT_TRUE(eventually([&] { return server.get("/api/strategies").status == 200; }));

  const Json seeded = server.get("/api/strategies").json()[0];
  const std::string sid = seeded["id"];
  // 46 days back reach before the first bar: the run gets every bar.
  const HttpResult submitted =
      server.post_json("/api/backtests", Json{{"strategy_id", sid}, {"days", 46}});
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  std::set<double> progress;
  Json view;
  ASSERT_TRUE(eventually(
      [&] {
        view = server.get("/api/backtests/jobs/" + submitted.json()["job_id"].get<std::string>()).json();
        progress.insert(view["progress"].get<double>());
        return view["status"] != "running";
      },
      std::chrono::seconds(90), std::chrono::milliseconds(100)))
      << view.dump();
  ASSERT_EQ(view["status"], "done") << view.dump();
  EXPECT_EQ(view["progress"], 1.0);
  EXPECT_GE(progress.size(), 2u);  // something between queued and done was seen
  ASSERT_EQ(view["results"].size(), 1u);
  const Json summary = view["results"][0]["summary"];
  EXPECT_GT(summary["trades"].get<int>(), 50);

  const Json stored = server.get("/api/strategies/" + sid + "/backtests/latest").json();
  EXPECT_EQ(stored["id"], view["results"][0]["id"]);
  EXPECT_EQ(stored["strategy_name"], seeded["name"].get<std::string>() + " · BTC-PERP");
  EXPECT_EQ(stored["summary"], summary);
  EXPECT_EQ(stored["candles"].size(), 12959u / 25 + 1);
  EXPECT_EQ(stored["trades_detail"].size(), summary["trades"].get<std::size_t>());

  // orvex-cli on the same bars and funding, from files.
  testing::TempDir dir;
  const fs::path data = dir / "BTC_5m.parquet";
  parquet::write_candles(data, c);
  parquet::Table table;
  table.add(parquet::Column::of_int64("t", ft));
  table.add(parquet::Column::of_double("r", fr));
  const fs::path funding = dir / "BTC_funding.parquet";
  parquet::write_table(funding, table);
  const std::vector<std::string> args = {"backtest", "--type",    "momentum_breakout",
                                         "--data",   data.string(), "--funding",
                                         funding.string()};
  std::ostringstream out, err;
  ASSERT_EQ(cli::run(args, out, err), 0) << err.str();
  const Json cli = Json::parse(out.str());
  EXPECT_EQ(cli["summary"], summary);
  EXPECT_EQ(cli["equity_curve"], stored["equity_curve"]);
  EXPECT_EQ(cli["oos"], stored["oos"]);
  EXPECT_NE(summary["funding_usd"], 0.0);
}

}  // namespace
}  // namespace orvex::catalog
