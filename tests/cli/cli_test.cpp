// orvex-cli, run as the built program: help, command-line errors, and its
// output checked line by line against the same computation done in-process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "backtest/backtester.hpp"
#include "market/aggregate.hpp"
#include "parquet/candles.hpp"
#include "strategy/block_registry.hpp"
#include "strategy/factory.hpp"
#include "strategy/trend/momentum_breakout.hpp"
#include "test_support.hpp"

namespace {

using orvex::Json;
namespace fs = std::filesystem;
namespace strategy = orvex::strategy;

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string quote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

CliRun run_cli(const std::vector<std::string>& args) {
  orvex::testing::TempDir dir;
  std::string command = quote(ORVEX_CLI_PATH);
  for (const std::string& a : args) command += " " + quote(a);
  command += " 2>" + quote((dir / "stderr").string());
  CliRun r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, got);
  const int raw = ::pclose(pipe);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.err = orvex::testing::read_file(dir / "stderr");
  return r;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::optional<fs::path> btc_5m() {
  auto dir = orvex::testing::shared_fixtures_dir();
  if (!dir) return std::nullopt;
  fs::path p = *dir / "parquet" / "BTC_5m.parquet";
  if (!fs::is_regular_file(p)) return std::nullopt;
  return p;
}

#define REQUIRE_FIXTURE(var)                                              \
  const auto var = btc_5m();                                              \
  if (!var)                                                               \
  GTEST_SKIP() << "shared fixture parquet/BTC_5m.parquet not found (set " \
                  "ORVEX_SHARED_DIR to the folder holding fixtures/)"

// Ten bars of a small file, for errors that need a readable one.
fs::path small_file(const orvex::testing::TempDir& dir) {
  orvex::parquet::Candles c;
  for (int k = 0; k < 10; ++k) {
    c.t.push_back(1'700'000'000'000 + k * 300'000);
    c.o.push_back(100.0 + k);
    c.h.push_back(101.0 + k);
    c.l.push_back(99.0 + k);
    c.c.push_back(100.5 + k);
    c.v.push_back(1.0);
  }
  const fs::path p = dir / "small.parquet";
  orvex::parquet::write_candles(p, c);
  return p;
}

TEST(CliHelp, DescribesCommandsAndOptions) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> mentions;
  };
  for (const Case& c : std::vector<Case>{
           {{"--help"}, {"score", "signals", "Exit status"}},
           {{"score", "--help"}, {"--block", "--params", "--data", "--from", "--to"}},
           {{"signals", "--help"}, {"--type", "--steps", "--prefix", "iter_signals"}},
           {{"backtest", "--help"},
            {"--type", "--params", "--steps", "--data", "--funding", "--leverage", "--margin",
             "--fee-pct", "--slippage-pct", "--oos-frac", "--trades", "0.00125 %"}}}) {
    const CliRun r = run_cli(c.args);
    EXPECT_EQ(r.status, 0) << c.args.front();
    for (const std::string& m : c.mentions) EXPECT_NE(r.out.find(m), std::string::npos) << m;
  }
}

TEST(CliErrors, ClearMessageAndExitStatus) {
  orvex::testing::TempDir dir;
  const std::string file = small_file(dir).string();
  const std::string missing = (dir / "missing.parquet").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, 2, "missing command"},
      {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
      {{"score", "--data", file}, 2, "missing required option '--block'"},
      {{"score", "--block"}, 2, "option '--block' needs a value"},
      {{"score", "--block", "rsi_filter", "--data", file, "--bogus"},
       2,
       "unknown option '--bogus'"},
      {{"score", "--block", "rsi_filter", "--block", "x", "--data", file}, 2, "given twice"},
      {{"score", "--block", "rsi_filter", "stray", "--data", file}, 2, "unexpected argument"},
      {{"score", "--block", "rsi_filter", "--params", "{x", "--data", file}, 2, "not valid JSON"},
      {{"score", "--block", "rsi_filter", "--params", "[1]", "--data", file}, 2, "JSON object"},
      {{"score", "--block", "rsi_filter", "--data", file, "--from", "-1"},
       2,
       "non-negative integer"},
      {{"score", "--block", "nope", "--data", file}, 1, "未知积木: nope"},
      {{"score", "--block", "rsi_filter", "--params", R"({"bogus": 1})", "--data", file},
       1,
       "没有参数 'bogus'"},
      {{"score", "--block", "rsi_filter", "--data", missing}, 1, "cannot read candles"},
      {{"score", "--block", "rsi_filter", "--data", file, "--to", "11"}, 1, "beyond the 10 bars"},
      {{"score", "--block", "rsi_filter", "--data", file, "--from", "5", "--to", "4"},
       1,
       "is after --to"},
      {{"signals", "--type", "nope", "--data", file}, 1, "未知策略类型: nope（已知: "},
      {{"signals", "--type", "pipeline", "--data", file}, 1, "needs --steps"},
      {{"signals", "--type", "ema_trend", "--steps", "[]", "--data", file},
       2,
       "--steps is for --type pipeline only"},
      {{"signals", "--type", "momentum_breakout", "--params", R"({"swing_n": "4"})", "--data",
        file},
       1,
       "swing_n"},
      {{"signals", "--type", "momentum_breakout", "--prefix=yes", "--data", file},
       2,
       "takes no value"},
      {{"backtest", "--data", file}, 2, "missing required option '--type'"},
      {{"backtest", "--type", "momentum_breakout", "--data", file, "--margin", "lots"},
       2,
       "'--margin' needs a number"},
      {{"backtest", "--type", "momentum_breakout", "--data", file, "--leverage", "2.5"},
       2,
       "'--leverage' needs an integer"},
      {{"backtest", "--type", "ema_trend", "--steps", "[]", "--data", file},
       2,
       "--steps is for --type pipeline only"},
      {{"backtest", "--type", "pipeline", "--data", file}, 1, "needs --steps"},
      {{"backtest", "--type", "nope", "--data", file}, 1, "未知策略类型: nope"},
      {{"backtest", "--type", "momentum_breakout", "--data", missing}, 1, "cannot read candles"},
      {{"backtest", "--type", "momentum_breakout", "--data", file, "--funding", missing},
       1,
       "cannot read funding rates"},
      {{"backtest", "--type", "momentum_breakout", "--data", file, "--leverage", "0"},
       1,
       "leverage"},
      {{"backtest", "--type", "momentum_breakout", "--data", file, "--oos-frac", "1"},
       1,
       "oos_frac"},
      {{"backtest", "--type", "momentum_breakout", "--data", file, "--fee-pct", "-1"},
       1,
       "taker_fee_pct"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    const CliRun r = run_cli(c.args);
    EXPECT_EQ(r.status, c.status) << shown << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << "\n" << r.err;
    EXPECT_TRUE(r.out.empty()) << shown;
  }
}

TEST(CliScore, PrintsEveryPositionOfTheRangeOnTheRealFile) {
  REQUIRE_FIXTURE(path);
  const orvex::parquet::Candles candles = orvex::parquet::read_candles(*path);
  const strategy::Bars bars(candles.h, candles.l, candles.c, candles.t);
  struct Case {
    std::string block;
    Json params;
  };
  for (const Case& c : std::vector<Case>{{"sweep_low", Json::object()},
                                         {"ema_trend", Json{{"period", 20}}},
                                         {"discount_premium", Json{{"zone", "premium"}}}}) {
    const CliRun r = run_cli({"score", "--block", c.block, "--params", c.params.dump(), "--data",
                              path->string(), "--from", "3000", "--to", "3040"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto block = strategy::build_block(c.block, c.params);
    std::vector<std::string> expected;
    for (std::size_t i = 3000; i < 3040; ++i) {
      const strategy::SignalScore s = block->evaluate(i, bars);
      Json line = Json::object();
      line["i"] = i;
      line["t"] = candles.t[i];
      line["score"] = s.score;
      line["direction"] = s.direction ? Json(*s.direction) : Json(nullptr);
      line["explanation"] = s.explanation;
      line["metadata"] = s.metadata;
      expected.push_back(orvex::dump_json(line));
    }
    EXPECT_EQ(lines_of(r.out), expected) << c.block;
  }
  // Without a range: one line per bar.
  const CliRun all = run_cli({"score", "--block", "rsi_filter", "--data", path->string()});
  ASSERT_EQ(all.status, 0);
  EXPECT_EQ(lines_of(all.out).size(), candles.size());
}

std::string signal_line(std::size_t i, std::int64_t t, const strategy::StrategySignal& s) {
  Json line = Json::object();
  line["i"] = i;
  line["t"] = t;
  const Json fields = strategy::to_json(s);
  for (const auto& item : fields.items()) line[item.key()] = item.value();
  return orvex::dump_json(line);
}

TEST(CliSignals, ClassicStrategiesMatchTheFactoryOnTheRealFile) {
  REQUIRE_FIXTURE(path);
  const orvex::parquet::Candles candles = orvex::parquet::read_candles(*path);
  struct Case {
    std::string type;
    Json params;
  };
  // The first is the default strategy the database seeds.
  for (const Case& c : std::vector<Case>{
           {"momentum_breakout",
            Json{{"swing_n", 4}, {"rr_target", 3.0}, {"max_hold_bars", 48}, {"ema_period", 50}}},
           {"trend_follow", Json{{"ema_period", 50}}}}) {
    strategy::BuiltStrategy built = strategy::build_strategy(c.type, c.params);
    orvex::market::BarSeries series;
    series.h = candles.h;
    series.l = candles.l;
    series.c = candles.c;
    series.t = candles.t;
    if (built.interval == "1h") series = orvex::market::aggregate_5m_to_1h(series);
    std::vector<std::string> expected;
    built.strategy->iter_signals(series.h, series.l, series.c,
                                 [&](std::size_t i, const strategy::StrategySignal& s) {
                                   expected.push_back(signal_line(i, series.t[i], s));
                                   return true;
                                 });
    ASSERT_FALSE(expected.empty()) << c.type;

    const CliRun iterated = run_cli(
        {"signals", "--type", c.type, "--params", c.params.dump(), "--data", path->string()});
    ASSERT_EQ(iterated.status, 0) << iterated.err;
    EXPECT_EQ(lines_of(iterated.out), expected) << c.type;
    const CliRun prefixed = run_cli({"signals", "--type", c.type, "--params", c.params.dump(),
                                     "--data", path->string(), "--prefix"});
    ASSERT_EQ(prefixed.status, 0) << prefixed.err;
    EXPECT_EQ(prefixed.out, iterated.out) << c.type;
    if (built.interval == "1h") {
      for (const std::string& line : expected) {
        EXPECT_EQ(Json::parse(line).at("t").get<std::int64_t>() % 3'600'000, 0);
      }
    }
  }
}

TEST(CliSignals, PipelineRunsBarByBarWithHigherTimeframes) {
  REQUIRE_FIXTURE(path);
  const orvex::parquet::Candles candles = orvex::parquet::read_candles(*path);
  const Json steps = Json::array(
      {Json{{"block", "sweep_low"}, {"role", "trigger"}},
       Json{{"block", "mss_bullish"}, {"role", "confirm"}},
       Json{{"block", "ema_trend"}, {"role", "filter"}, {"timeframe", "1h"}, {"required", false}},
       Json{{"block", "entry_market"}, {"role", "execute"}}});
  const Json params = Json{{"cooldown_bars", 6}, {"max_hold_bars", 24}};

  orvex::market::BarSeries base;
  base.h = candles.h;
  base.l = candles.l;
  base.c = candles.c;
  base.t = candles.t;
  const auto hours = orvex::market::aggregate_5m_to_1h(base);
  const auto days = orvex::market::aggregate_5m_to_1d(base);
  strategy::SequentialPipeline p =
      strategy::build_pipeline("pipeline", steps, strategy::pipeline_options_from_json(params));
  const strategy::Bars bars(base.h, base.l, base.c, base.t);
  p.set_multi_tf_bars(bars, strategy::Bars(hours.h, hours.l, hours.c, hours.t),
                      strategy::Bars(days.h, days.l, days.c, days.t));
  std::vector<std::string> expected;
  for (std::size_t i = 1; i < bars.size(); ++i) {
    if (auto s = p.generate(bars.prefix(i + 1))) expected.push_back(signal_line(i, base.t[i], *s));
  }
  ASSERT_FALSE(expected.empty());

  for (const bool prefix : {false, true}) {
    std::vector<std::string> args = {"signals",     "--type",     "pipeline",
                                     "--steps",     steps.dump(), "--params",
                                     params.dump(), "--data",     path->string()};
    if (prefix) args.push_back("--prefix");
    const CliRun r = run_cli(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out), expected) << (prefix ? "--prefix" : "iter_signals");
  }
}

// --- backtest ----------------------------------------------------------------

// The backtester run in-process as the CLI's defaults describe it.
orvex::backtest::BacktestRun in_process_backtest(const orvex::parquet::Candles& c,
                                                 orvex::backtest::FundingRates funding) {
  strategy::MomentumBreakout strat;
  const orvex::backtest::Backtester bt(orvex::backtest::CostModel(0.045, 0.02), std::move(funding));
  orvex::backtest::RunSettings rs;
  rs.leverage = 10;
  rs.margin_usd = 200.0;
  rs.max_hold_bars = 48;
  rs.oos_frac = 0.3;
  return bt.run(orvex::backtest::History{c.h, c.l, c.c, c.t}, strat, rs);
}

TEST(CliBacktest, TheSeededStrategyOnTheRealFileMatchesTheBacktester) {
  REQUIRE_FIXTURE(path);
  const orvex::parquet::Candles candles = orvex::parquet::read_candles(*path);
  const orvex::backtest::BacktestRun expected = in_process_backtest(candles, {});
  ASSERT_GT(expected.trades.size(), 50u);

  const CliRun r = run_cli({"backtest", "--type", "momentum_breakout", "--data", path->string()});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(lines_of(r.out).size(), 1u);
  const Json j = Json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"summary", "equity_curve", "oos"}));
  EXPECT_EQ(j["summary"], orvex::backtest::to_json(expected.summary));
  EXPECT_EQ(j["equity_curve"], orvex::backtest::to_json(expected.equity_curve));
  EXPECT_EQ(j["oos"], orvex::backtest::to_json(expected.oos));

  // --trades adds every trade, its indexes being the file's rows.
  const CliRun t = run_cli(
      {"backtest", "--type", "momentum_breakout", "--data", path->string(), "--trades"});
  ASSERT_EQ(t.status, 0) << t.err;
  const Json trades = Json::parse(t.out).at("trades_detail");
  EXPECT_EQ(trades, orvex::backtest::to_json(expected.trades));
  for (const Json& trade : trades) {
    EXPECT_EQ(trade["entry_ts"], candles.t[trade["entry_i"].get<std::size_t>()]);
    EXPECT_EQ(trade["exit_ts"], candles.t[trade["exit_i"].get<std::size_t>()]);
  }
}

TEST(CliBacktest, FundingFileAndCostOptions) {
  REQUIRE_FIXTURE(path);
  const orvex::parquet::Candles candles = orvex::parquet::read_candles(*path);
  // A funding file in the market-data cache format: a high rate every hour.
  orvex::testing::TempDir dir;
  std::vector<std::int64_t> t;
  std::vector<double> rate;
  for (std::int64_t h = candles.t.front() / 3'600'000; h <= candles.t.back() / 3'600'000 + 1; ++h) {
    t.push_back(h * 3'600'000 + 30);
    rate.push_back(h % 2 == 0 ? 0.0004 : -0.0001);
  }
  orvex::parquet::Table table;
  table.add(orvex::parquet::Column::of_int64("t", t));
  table.add(orvex::parquet::Column::of_double("r", rate));
  const fs::path funding = dir / "BTC_funding.parquet";
  orvex::parquet::write_table(funding, table);

  const orvex::backtest::BacktestRun expected =
      in_process_backtest(candles, orvex::backtest::FundingRates(t, rate));
  const CliRun r = run_cli({"backtest", "--type", "momentum_breakout", "--data", path->string(),
                            "--funding", funding.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json j = Json::parse(r.out);
  EXPECT_EQ(j["summary"], orvex::backtest::to_json(expected.summary));
  const orvex::backtest::BacktestRun constant = in_process_backtest(candles, {});
  EXPECT_NE(j["summary"]["funding_usd"], orvex::backtest::to_json(constant.summary)["funding_usd"]);

  // Costs, leverage, margin and the split reach the backtester.
  const CliRun free = run_cli({"backtest", "--type", "momentum_breakout", "--data", path->string(),
                               "--fee-pct", "0", "--slippage-pct", "0", "--leverage", "5",
                               "--margin", "100", "--oos-frac", "0.5"});
  ASSERT_EQ(free.status, 0) << free.err;
  const Json f = Json::parse(free.out);
  EXPECT_EQ(f["summary"]["fees_usd"], 0.0);
  EXPECT_EQ(f["equity_curve"][0]["equity"], 100.0);
  EXPECT_EQ(f["oos"]["oos_frac"], 0.5);
  EXPECT_EQ(f["oos"]["split_at_ts"], candles.t[candles.size() - candles.size() / 2]);
}

}  // namespace
