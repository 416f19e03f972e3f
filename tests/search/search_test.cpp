// The strategy search component: the column path against the live composite,
// repeatability, the held-out part kept out of scoring, a planted pattern,
// the fitness and verdict rules, configuration checks, task keeping,
// cancellation, errors and the save lookup.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "backtest/backtester.hpp"
#include "search/column_composite.hpp"
#include "search/fitness.hpp"
#include "search/genetic_search.hpp"
#include "search/genome.hpp"
#include "search/strategy_search.hpp"
#include "strategy/composite.hpp"
#include "test_support.hpp"

namespace orvex::search {
namespace {

using testing::eventually;

constexpr std::int64_t kStep = 300'000;
// Integer division aligns the start time to a 5-minute boundary, matching the bar spacing.
constexpr std::int64_t kT0 = 1'700'000'000'000 / kStep * kStep;

// A random walk; `plant_every` > 0 adds, every that many bars, a one-bar 3 %
// fall followed by a steady 20-bar rally of the same size (net flat): a move
// that a fast/slow moving-average golden cross reliably precedes, and that a
// short after the fall or a long at any time does not catch.
market::BarSeries series(std::size_t n, std::uint64_t seed, std::size_t plant_every = 0,
                         std::size_t plant_from = 0) {
  // A fixed seed makes every call with the same arguments return identical bars, which the
  // repeatability tests rely on.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, 0.001);
  std::uniform_real_distribution<double> wick(0.0, 0.0008);
  market::BarSeries s;
  double close = 60'000.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double open = close;
    double step = noise(rng);
    if (plant_every > 0 && k >= plant_from) {
      const std::size_t phase = (k - plant_from) % plant_every;
      // A log step of -0.03 multiplies the close by about 0.970, which is the 3 % fall.
      if (phase == 40) step = -0.03;
      // Twenty steps of 0.0015 add up to +0.03 and undo the fall. The noise here is scaled down to
      // a fifth so it barely disturbs the rally.
      if (phase > 40 && phase <= 60) step = 0.0015 + noise(rng) * 0.2;
    }
    close = open * std::exp(step);
    // High and low sit up to 0.08 % beyond the bar body, so they always bracket open and close.
    s.push_back(std::max(open, close) * (1.0 + wick(rng)), std::min(open, close) * (1.0 - wick(rng)), close,
                kT0 + static_cast<std::int64_t>(k) * kStep);
  }
  return s;
}

// Wraps bars into search input under a fixed symbol; no other fields are set.
SearchData data_of(market::BarSeries bars) {
  SearchData d;
  d.symbol = "BTC-PERP";
  d.bars = std::move(bars);
  return d;
}

// Small enough to finish in moments. It mixes the block that catches the planted move with others.
SearchConfig small_config(std::uint64_t seed) {
  SearchConfig c;
  c.days = 10;
  c.generations = 3;
  c.population_size = 8;
  c.min_blocks = 1;
  c.max_blocks = 3;
  c.enabled_block_names =
      std::vector<std::string>{"ma_cross_bullish", "ma_cross_bearish", "rsi_filter", "discount_premium", "entry_market",
                               "sweep_high"};
  c.random_seed = seed;
  return c;
}

// Two threads pulling indexes, finishing in whatever order they happen to.
void threaded(std::size_t count, const std::function<void(std::size_t)>& body) {
  // The shared counter hands out each index once, and a thread stops at its first draw at or past
  // count.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) body(i);
  };
  std::thread a(work);
  std::thread b(work);
  a.join();
  b.join();
}

// --- the column path ---------------------------------------------------------------

TEST(ColumnComposite, GivesTheLiveCompositesTrades) {
  // 900 bars with the pattern planted every 100 bars, so the block sets below do trade.
  const market::BarSeries bars = series(900, 3, 100, 0);
  const backtest::History h{bars.h, bars.l, bars.c, bars.t};
  const backtest::Backtester bt(backtest::CostModel(0.045, 0.02));
  const backtest::RunSettings settings{10, 100.0, 48, 0.0};
  const std::vector<Json> sets = {
      Json::parse(R"([{"name":"ma_cross_bullish","params":{}}])"),
      Json::parse(R"([{"name":"entry_market"},{"name":"rsi_filter","params":{"period":7}}])"),
      Json::parse(R"([{"name":"mss_bullish"},{"name":"ema_trend","params":{"period":20}},{"name":"macd_filter"}])"),
      Json::parse(R"([{"name":"sweep_low"},{"name":"fvg_bearish"},{"name":"discount_premium","params":{"zone":"either"}}])"),
      Json::parse(R"([{"name":"ob_bullish"},{"name":"atr_volatility","params":{"median_lookback":50}},{"name":"ma_cross_bearish"}])"),
  };
  // The ATR column is computed once and shared by every column composite.
  const std::vector<double> atr = atr_column(bars.h, bars.l, bars.c);
  for (const Json& set : sets) {
    // Both strategies get the same rr_target 1.5 and max_hold_bars 30, and both runs use identical
    // settings. Any difference in trades can then only come from the column path itself.
    strategy::CompositeStrategy live =
        strategy::build_composite(set, Json{{"rr_target", 1.5}, {"max_hold_bars", 30}});
    std::vector<std::shared_ptr<const ScoreColumn>> cols;
    for (const Json& b : set) {
      cols.push_back(std::make_shared<const ScoreColumn>(
          compute_column(b["name"], b.value("params", Json::object()), bars.h, bars.l, bars.c)));
    }
    CompositeShape shape;
    shape.rr_target = 1.5;
    shape.max_hold_bars = 30;
    ColumnComposite fast(cols, atr, bars.c, shape);
    const auto expected = bt.run(h, live, {10, 100.0, 30, 0.0}).trades;
    const auto got = bt.run(h, fast, {10, 100.0, 30, 0.0}).trades;
    // Requiring at least one trade keeps the equality check from passing on two empty lists.
    EXPECT_GT(expected.size(), 0u) << set.dump();
    EXPECT_EQ(got, expected) << set.dump();
  }
  (void)settings;
}

// --- repeatability and the held-out part --------------------------------------------

TEST(GeneticSearch, SameSeedSameRankingWhateverTheThreads) {
  const SearchData data = data_of(series(2880, 11, 100));
  // The first run evaluates in sequence. The second spreads the work over two threads that finish
  // in any order, yet the whole JSON must match byte for byte.
  const Json a = run_search(small_config(5), 5, data);
  SearchHooks parallel;
  parallel.parallel = threaded;
  const Json b = run_search(small_config(5), 5, data, parallel);
  EXPECT_EQ(a.dump(), b.dump());
  const Json other = run_search(small_config(6), 6, data);
  EXPECT_NE(a["top_strategies"].dump(), other["top_strategies"].dump());
  EXPECT_EQ(a["seed"], 5);
  // More candidates than one population of 8, so later generations were scored too.
  EXPECT_GT(a["candidates_tried"].get<int>(), 8);
}

TEST(GeneticSearch, HeldOutBarsNeverReachTheScoring) {
  // The same in-sample bars; held-out bars of a different walk, with the
  // pattern planted only there. The search must rank exactly as before.
  const std::size_t n = 2880;
  const std::size_t is = in_sample_bars(n);
  market::BarSeries plain = series(n, 21);
  // Here the pattern starts at the split, so its first fall lands at bar is + 40, inside the
  // held-out part.
  market::BarSeries changed = series(n, 22, 100, is);
  // Times already match because both series start at kT0. Copying high, low and close makes the
  // in-sample parts identical.
  for (std::size_t k = 0; k < is; ++k) {
    changed.h[k] = plain.h[k];
    changed.l[k] = plain.l[k];
    changed.c[k] = plain.c[k];
  }
  const Json a = run_search(small_config(9), 9, data_of(plain));
  const Json b = run_search(small_config(9), 9, data_of(changed));
  // Count, best fitness, blocks and in-sample results all match, so nothing after the split
  // reached the scoring.
  EXPECT_EQ(a["candidates_tried"], b["candidates_tried"]);
  EXPECT_EQ(a["best_fitness"], b["best_fitness"]);
  ASSERT_EQ(a["top_strategies"].size(), b["top_strategies"].size());
  bool oos_differs = false;
  for (std::size_t k = 0; k < a["top_strategies"].size(); ++k) {
    const Json& x = a["top_strategies"][k];
    const Json& y = b["top_strategies"][k];
    EXPECT_EQ(x["blocks"], y["blocks"]);
    EXPECT_EQ(x["fitness"], y["fitness"]);
    EXPECT_EQ(x["in_sample"], y["in_sample"]);
    oos_differs = oos_differs || x["out_of_sample"] != y["out_of_sample"];
  }
  // The held-out results do differ, which shows those bars were still evaluated, just only
  // afterwards.
  EXPECT_TRUE(oos_differs);
  EXPECT_EQ(a["data"]["in_sample_bars"], is);
  EXPECT_EQ(a["data"]["out_of_sample_bars"], n - is);
  EXPECT_EQ(a["top_strategies"][0]["in_sample"]["bars"], is);
}

TEST(GeneticSearch, FindsThePlantedPattern) {
  // The one block whose condition precedes the planted move, among blocks
  // that carry no information here or point the wrong way.
  SearchConfig c = small_config(3);
  // More generations and a larger population than the small config give the search room to find
  // the one useful block.
  c.generations = 6;
  c.population_size = 12;
  c.enabled_block_names = std::vector<std::string>{"ma_cross_bullish", "ma_cross_bearish", "entry_market", "tp_liquidity", "lsr_filter", "funding_anomaly"};
  const Json r = run_search(c, 3, data_of(series(2880, 31, 100)));
  const Json& best = r["top_strategies"][0];
  bool has = false;
  for (const Json& b : best["blocks"]) has = has || b["name"] == "ma_cross_bullish";
  EXPECT_TRUE(has) << best.dump();
  // The pattern repeats after the split, so the best candidate must also earn with trades on the
  // held-out bars.
  EXPECT_GT(best["out_of_sample"]["return_pct"].get<double>(), 0.0) << best.dump();
  EXPECT_GT(best["out_of_sample"]["trades"].get<int>(), 0);
  EXPECT_NE(best["verdict"], "overfit");
  // Ranks are 1.. in order, fitness never rises down the list.
  for (std::size_t k = 0; k < r["top_strategies"].size(); ++k) {
    EXPECT_EQ(r["top_strategies"][k]["rank"], k + 1);
    if (k > 0) {
      EXPECT_LE(r["top_strategies"][k]["fitness"].get<double>(), r["top_strategies"][k - 1]["fitness"].get<double>());
    }
  }
  const Json& dsr = r["deflated_sharpe"];
  // The deflation counts every candidate tried as a trial.
  EXPECT_EQ(dsr["trials"], r["candidates_tried"]);
  EXPECT_GE(dsr["probability"].get<double>(), 0.0);
  EXPECT_LE(dsr["probability"].get<double>(), 1.0);
}

TEST(GeneticSearch, RefusesTooFewBars) {
  try {
    (void)run_search(small_config(1), 1, data_of(series(299, 1)));
    FAIL();
  } catch (const std::invalid_argument& e) {
    // The message names the actual bar count.
    EXPECT_NE(std::string(e.what()).find("K线数据不足：299 根"), std::string::npos) << e.what();
  }
}

// --- genome -----------------------------------------------------------------------

TEST(Genome, CandidatesStayWithinTheBoundsAndTheSchemas) {
  // Candidates are bounded to between 2 and 5 genes.
  const Genome g(block_choices({}), 2, 5);
  Rng rng(4);
  std::vector<Candidate> pool;
  // 40 random candidates, then 400 offspring from any pool member, offspring included, alternating
  // crossover and mutation.
  for (int k = 0; k < 40; ++k) pool.push_back(g.random(rng));
  for (int k = 0; k < 400; ++k) {
    const Candidate& a = pool[draw(rng, 0, pool.size() - 1)];
    const Candidate& b = pool[draw(rng, 0, pool.size() - 1)];
    pool.push_back(k % 2 == 0 ? g.crossover(a, b, rng) : g.mutate(a, rng));
  }
  for (const Candidate& c : pool) {
    ASSERT_GE(c.genes.size(), 2u);
    ASSERT_LE(c.genes.size(), 5u);
    std::set<std::size_t> blocks;
    for (const Gene& gene : c.genes) blocks.insert(gene.block);
    // Each block appears at most once per candidate.
    ASSERT_EQ(blocks.size(), c.genes.size()) << g.key(c);
    // Every drawn configuration builds, with every schema key set.
    const Json cfg = g.blocks_json(c);
    // Building the composite must not throw and must keep one block per gene.
    EXPECT_EQ(strategy::build_composite(cfg).blocks().size(), c.genes.size()) << cfg.dump();
  }
}

TEST(Genome, UnknownBlockNameIsRefused) {
  // A known name mixed with an unknown one still throws. The next call checks the exact text.
  EXPECT_THROW(block_choices({"rsi_filter", "sl_anchor"}), std::invalid_argument);
  try {
    (void)block_choices({"sl_anchor"});
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "未知积木: sl_anchor");
  }
}

// --- fitness, verdicts, deflation -------------------------------------------------

std::vector<backtest::TradeDetail> trades_of(const std::vector<double>& nets, std::size_t bars) {
  std::vector<backtest::TradeDetail> out;
  for (std::size_t k = 0; k < nets.size(); ++k) {
    backtest::TradeDetail t;
    // Entries are spread evenly: 40 trades over 4000 bars enter at 0, 100, …, 3900. Only entry_i
    // and net are set.
    t.entry_i = k * bars / nets.size();
    t.net = nets[k];
    out.push_back(t);
  }
  return out;
}

TEST(Fitness, PunishesFewTradesAndUnevenPeriods) {
  // Steady: the same small edge in every quarter.
  std::vector<double> steady;
  // The pattern -1, 1.5, 1.5 gives 14 losses and 26 wins, a net of 25.
  for (int k = 0; k < 40; ++k) steady.push_back(k % 3 == 0 ? -1.0 : 1.5);
  // Lumpy: the same trades, but every win in the first quarter.
  std::vector<double> lumpy = steady;
  // Sorting only reorders the same nets, so the Sharpe is unchanged and only the spread across
  // periods differs.
  std::sort(lumpy.begin(), lumpy.end(), std::greater<>());
  const Fitness s = fitness_of(trades_of(steady, 4000), 4000, 100.0, 5.0, 30);
  const Fitness l = fitness_of(trades_of(lumpy, 4000), 4000, 100.0, 5.0, 30);
  EXPECT_DOUBLE_EQ(s.sharpe, l.sharpe);
  EXPECT_GT(s.value, l.value);
  EXPECT_TRUE(s.enough_trades);
  // A few excellent trades stay far below any candidate with enough trades.
  const Fitness few = fitness_of(trades_of({5.0, 4.0, 6.0}, 4000), 4000, 100.0, 0.0, 30);
  EXPECT_FALSE(few.enough_trades);
  EXPECT_LT(few.value, -1.0);
  EXPECT_LT(few.value, s.value);
  // Drawdown costs 0.25 per 100 %.
  const Fitness deep = fitness_of(trades_of(steady, 4000), 4000, 100.0, 45.0, 30);
  // The fourth argument rises from 5 to 45, i.e. 40 points, and the value falls by 0.25 × 0.40 =
  // 0.10.
  EXPECT_NEAR(s.value - deep.value, 0.25 * 0.40, 1e-12);
}

TEST(Fitness, VerdictRules) {
  struct Case {
    std::vector<double> is, oos;
    std::size_t min_oos;
    const char* code;
    const char* label;
  };
  const std::vector<Case> cases = {
      {{0.02, 0.01, 0.03}, {0.02}, 3, "insufficient_trades", "样本不足"},
      {{0.02, 0.01, 0.03}, {0.02, -0.03, -0.01}, 3, "overfit", "过拟合"},
      {{0.02, 0.01, 0.03}, {0.02, 0.01, 0.0}, 3, "robust", "稳健"},
      {{0.02, 0.01, 0.03}, {0.005, 0.001, 0.002}, 3, "degraded", "衰减"},
      {{-0.02, -0.01}, {0.01, 0.02, 0.01}, 3, "degraded", "衰减"},
  };
  for (const Case& c : cases) {
    double net = 0.0;
    // Each return is scaled by 100 into a net. For example, 0.02, -0.03 and -0.01 give -2, a loss
    // on unseen bars, hence "overfit".
    for (double r : c.oos) net += r * 100.0;
    // Case by case: one held-out trade is below the minimum of 3. A net of +3 is "robust", while a
    // small +0.8 is "degraded". A loss in sample followed by a gain afterwards also counts as
    // "degraded".
    const Verdict v = verdict_of(c.is, c.oos, net, c.min_oos);
    EXPECT_EQ(v.code, c.code);
    EXPECT_EQ(v.label, c.label);
  }
}

TEST(Fitness, DeflatedSharpeFallsWithTrials) {
  // These are the standard normal quantiles 1.95996… and -3.09023….
  EXPECT_NEAR(normal_quantile(0.975), 1.959963985, 1e-8);
  EXPECT_NEAR(normal_quantile(0.001), -3.090232306, 1e-8);
  std::vector<double> best;
  for (int k = 0; k < 60; ++k) best.push_back(k % 2 == 0 ? 0.03 : -0.01);
  const std::vector<double> trials = {0.05, -0.1, 0.2, 0.0, 0.12, -0.05, 0.3, 0.08};
  // With one trial the expected maximum Sharpe of noise is zero. With 1000 trials it is positive,
  // so the same trades pass with a lower probability.
  const DeflatedSharpe one = deflated_sharpe(best, trials, 1);
  const DeflatedSharpe many = deflated_sharpe(best, trials, 1000);
  EXPECT_DOUBLE_EQ(one.expected_max_sharpe, 0.0);
  EXPECT_GT(many.expected_max_sharpe, 0.0);
  EXPECT_GT(one.probability, many.probability);
  EXPECT_GT(one.probability, 0.9);  // SR 0.5 over 60 trades, one trial
  EXPECT_EQ(many.trades, 60u);
}

// --- configuration ------------------------------------------------------------------

TEST(SearchConfigBody, DefaultsAndRefusals) {
  std::vector<ConfigError> errors;
  // An empty body gives every default and no errors. Options that are not set serialize as null,
  // and fields keep a fixed order.
  const SearchConfig d = config_from_json(Json::object(), errors);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(to_json(d).dump(),
            R"({"symbol":"BTC-PERP","days":90,"generations":20,"population_size":50,"min_blocks":2,"max_blocks":8,)"
            R"("rr_target":2.0,"max_hold_bars":48,"leverage":10,"margin":100.0,"enabled_block_names":null,"random_seed":null})");

  struct Case {
    const char* body;
    const char* field;
    const char* message_part;
  };
  // Each body has exactly one bad field. Messages are checked by substring.
  const std::vector<Case> cases = {
      {R"({"generations":0})", "generations", "generations 需为 1 到 200 之间的整数，收到 0"},
      {R"({"generations":201})", "generations", "收到 201"},
      {R"({"population_size":"50"})", "population_size", "population_size 需为整数"},
      {R"({"population_size":3})", "population_size", "4 到 500"},
      {R"({"days":366})", "days", "2 到 365"},
      {R"({"days":1})", "days", "2 到 365"},
      {R"({"days":2.5})", "days", "需为整数"},
      {R"({"min_blocks":0})", "min_blocks", "min_blocks 需为"},
      {R"({"min_blocks":4,"max_blocks":3})", "max_blocks", "max_blocks 需在 min_blocks（4）到 24 之间"},
      {R"({"rr_target":0})", "rr_target", "(0, 20]"},
      {R"({"rr_target":true})", "rr_target", "需为数字"},
      {R"({"leverage":0})", "leverage", "1 到 100"},
      {R"({"margin":-5})", "margin", "(0, 10000000]"},
      {R"({"max_hold_bars":0})", "max_hold_bars", "1 到 2000"},
      {R"({"symbol":"../etc"})", "symbol", "字母、数字"},
      {R"({"symbol":5})", "symbol", "需为文本"},
      {R"({"enabled_block_names":["rsi_filter","nope"]})", "enabled_block_names", "未知积木: nope"},
      {R"({"enabled_block_names":[]})", "enabled_block_names", "不能为空"},
      {R"({"enabled_block_names":"rsi_filter"})", "enabled_block_names", "列表"},
      {R"({"enabled_block_names":["rsi_filter"],"min_blocks":2,"max_blocks":3})", "enabled_block_names", "少于 min_blocks"},
      {R"({"random_seed":-1})", "random_seed", "非负整数"},
      {R"({"random_seed":9007199254740992})", "random_seed", "9007199254740991"},
  };
  for (const Case& c : cases) {
    std::vector<ConfigError> e;
    (void)config_from_json(Json::parse(c.body), e);
    ASSERT_EQ(e.size(), 1u) << c.body;
    EXPECT_EQ(e[0].field, c.field) << c.body;
    EXPECT_NE(e[0].message.find(c.message_part), std::string::npos) << c.body << " -> " << e[0].message;
  }
  // Every bad field is named, and repeats in the block list are dropped.
  std::vector<ConfigError> e;
  // days and generations are both wrong and both reported. The repeated rsi_filter is dropped in
  // first-seen order and raises no error.
  const SearchConfig c = config_from_json(
      Json::parse(R"({"days":0,"generations":0,"enabled_block_names":["rsi_filter","rsi_filter","ema_trend"],"random_seed":7})"), e);
  EXPECT_EQ(e.size(), 2u);
  EXPECT_EQ(*c.enabled_block_names, (std::vector<std::string>{"rsi_filter", "ema_trend"}));
}

// --- tasks --------------------------------------------------------------------------

SearchConfig tiny_config() {
  SearchConfig c;
  c.days = 2;
  c.generations = 1;
  c.population_size = 4;
  c.min_blocks = 1;
  c.max_blocks = 2;
  c.enabled_block_names = std::vector<std::string>{"entry_market", "rsi_filter", "ema_trend"};
  c.random_seed = 1;
  return c;
}

// Assumes the task exists, since it dereferences the lookup. The wait gives up after 60 s.
Json wait_finished(StrategySearch& s, const std::string& id) {
  Json view;
  EXPECT_TRUE(eventually(
      [&] {
        view = *s.get(id);
        return view["status"] != "running";
      },
      std::chrono::seconds(60)))
      << view.dump();
  return view;
}

TEST(StrategySearchTasks, RunsReportsAndKeepsFinishedTasksForAnHourAtMostTwenty) {
  // The test drives the store's clock by hand, so expiry can be stepped to the millisecond.
  std::atomic<std::int64_t> clock{kT0};
  StrategySearch::Options o;
  // The loader ignores its arguments and returns 576 bars, two days.
  o.load = [](const std::string&, std::int64_t, std::int64_t) { return data_of(series(576, 2)); };
  o.clock_ms = [&clock] { return clock.load(); };
  StrategySearch s(std::move(o));

  const std::string first = s.start(tiny_config(), kT0);
  const Json done = wait_finished(s, first);
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["phase"], "完成");
  EXPECT_EQ(done["progress"]["generation"], 1);
  EXPECT_EQ(done["progress"]["generations"], 1);
  // Progress counts the same evaluations as the result.
  EXPECT_EQ(done["progress"]["evaluated"], done["result"]["candidates_tried"]);
  EXPECT_EQ(done["config"]["random_seed"], 1);
  EXPECT_TRUE(done["error"].is_null());

  for (int k = 0; k < 20; ++k) {
    // Twenty more tasks, each started one second later. Each finishes before the clock moves, so
    // its finish time equals its start time.
    clock += 1000;
    ASSERT_EQ(wait_finished(s, s.start(tiny_config(), clock.load()))["status"], "done");
  }
  // 21 finished: the oldest went.
  EXPECT_FALSE(s.get(first).has_value());
  EXPECT_EQ(s.size(), 20u);
  // A task stays an hour after it finished, then goes.
  clock = kT0 + 1000 + StrategySearch::kKeepMs;
  (void)s.get("x");
  // The second task finished at kT0 + 1000 and is now exactly kKeepMs old, so it stays. One
  // millisecond later it goes. The lookup of an unknown id is made only to let the store drop
  // expired tasks.
  EXPECT_EQ(s.size(), 20u);
  clock += 1;
  (void)s.get("x");
  EXPECT_EQ(s.size(), 19u);
  // The last task finished at kT0 + 20,000, so after another 20 s every task is past its keep
  // time.
  clock += 20'000;
  (void)s.get("x");
  EXPECT_EQ(s.size(), 0u);
}

TEST(StrategySearchTasks, CancelStopsARunningSearchSoon) {
  StrategySearch::Options o;
  // 8640 bars are thirty days, enough for a long run.
  o.load = [](const std::string&, std::int64_t, std::int64_t) { return data_of(series(8640, 4)); };
  StrategySearch s(std::move(o));
  SearchConfig big;
  big.days = 30;
  big.generations = 200;
  big.population_size = 500;
  big.random_seed = 2;
  const std::string id = s.start(big, kT0);
  // Waits for the search phase, so the cancel stops the generation loop and not the data load.
  ASSERT_TRUE(eventually([&] { return (*s.get(id))["phase"] == "搜索中"; }, std::chrono::seconds(30)));
  const auto asked = std::chrono::steady_clock::now();
  // Cancelling only asks for a stop. The view still says "running" until the loop notices.
  EXPECT_EQ((*s.cancel(id))["status"], "running");
  const Json view = wait_finished(s, id);
  EXPECT_EQ(view["status"], "cancelled");
  EXPECT_EQ(view["phase"], "已取消");
  EXPECT_TRUE(view["result"].is_null());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
  // Cancelling a finished task leaves it as it is; an unknown id is nothing.
  EXPECT_EQ((*s.cancel(id))["status"], "cancelled");
  EXPECT_FALSE(s.cancel("nope").has_value());
}

TEST(StrategySearchTasks, FailuresBecomeErrorTasksAndQueuesAreBounded) {
  StrategySearch::Options o;
  std::atomic<bool> release{false};
  // ETH-PERP fails at once. Any other symbol blocks in the loader until release is set, which
  // holds the worker busy.
  o.load = [&release](const std::string& symbol, std::int64_t, std::int64_t) -> SearchData {
    if (symbol == "ETH-PERP") throw std::runtime_error("ETH-PERP: 无数据");
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return data_of(series(100, 1));
  };
  StrategySearch s(std::move(o));
  SearchConfig eth = tiny_config();
  eth.symbol = "ETH-PERP";
  const std::string failing = s.start(eth, kT0);
  const Json failed = wait_finished(s, failing);
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["phase"], "失败");
  EXPECT_EQ(failed["error"], "ETH-PERP: 无数据");

  // One loading, two queued: a fourth is refused; a queued one cancels at once.
  const std::string a = s.start(tiny_config(), kT0);
  const std::string b = s.start(tiny_config(), kT0);
  const std::string c = s.start(tiny_config(), kT0);
  EXPECT_THROW(s.start(tiny_config(), kT0), SearchBusy);
  const Json queued = *s.cancel(c);
  EXPECT_EQ(queued["status"], "cancelled");
  release = true;
  // 100 bars are too few: the text says so.
  const Json short_data = wait_finished(s, a);
  EXPECT_EQ(short_data["status"], "error");
  EXPECT_NE(short_data["error"].get<std::string>().find("K线数据不足：100 根"), std::string::npos);
  EXPECT_EQ(wait_finished(s, b)["status"], "error");
  SearchConfig invalid = tiny_config();
  invalid.generations = 0;
  // A config that breaks the rules is refused by start itself rather than becoming an error task.
  EXPECT_THROW(s.start(invalid, kT0), std::invalid_argument);
}

// --- the save lookup ------------------------------------------------------------------

Json finished_task(double fitness_of_rank1) {
  Json top = Json::array();
  // Five ranks. Rank 1 gets the given fitness and the others get 0.5 / rank, so rank 2 has 0.25,
  // shown as "0.250".
  for (int rank = 1; rank <= 5; ++rank) {
    top.push_back(Json{{"rank", rank},
                       {"blocks", Json::parse(R"([{"name":"mss_bullish","params":{"lookback":48}},{"name":"rsi_filter"}])")},
                       {"fitness", rank == 1 ? fitness_of_rank1 : 0.5 / rank}});
  }
  return Json{{"task_id", "t"}, {"status", "done"}, {"result", Json{{"top_strategies", top}}}};
}

TEST(SavePlan, LooksUpTheRankAndDescribesIt) {
  SaveRequest two;
  two.rank = 2;
  const SavePlan p = plan_save(finished_task(0.9), two);
  ASSERT_FALSE(p.error);
  EXPECT_EQ(p.name, "GA搜索结果 #2");
  EXPECT_EQ(p.description, "GA搜索排名#2，适应度 0.250");
  // The request set only a rank, so the threshold 0.4, the "majority" rule, rr_target 2.0 and
  // max_hold_bars 48 are filled in.
  EXPECT_EQ(p.params.dump(),
            R"({"blocks":[{"name":"mss_bullish","params":{"lookback":48}},{"name":"rsi_filter"}],)"
            R"("threshold":0.4,"direction_rule":"majority","rr_target":2.0,"max_hold_bars":48})");

  SaveRequest one;
  one.name = "我的组合";
  one.threshold = 0.6;
  // The rank is left unset and defaults to 1. A fitness of 1.23456 is rounded to three decimals,
  // giving 1.235.
  const SavePlan q = plan_save(finished_task(1.23456), one);
  EXPECT_EQ(q.description, "GA搜索排名#1，适应度 1.235");
  EXPECT_EQ(q.name, "我的组合");
  EXPECT_EQ(q.params["threshold"], 0.6);

  Json no_fitness = finished_task(1.0);
  no_fitness["result"]["top_strategies"][0].erase("fitness");
  // A missing fitness is described as 0.000.
  EXPECT_EQ(plan_save(no_fitness, SaveRequest{}).description, "GA搜索排名#1，适应度 0.000");

  struct Case {
    std::optional<Json> task;
    std::int64_t rank;
    const char* error;
  };
  Json running = finished_task(1.0);
  running["status"] = "running";
  Json empty_blocks = finished_task(1.0);
  empty_blocks["result"]["top_strategies"][2]["blocks"] = Json::array();
  Json no_blocks = finished_task(1.0);
  no_blocks["result"]["top_strategies"][2].erase("blocks");
  // Refusals come in order: no task, an unfinished one, or not_found all get one message. A rank
  // outside the list is named. Empty or missing blocks get their own error.
  const std::vector<Case> cases = {
      {std::nullopt, 1, "任务未完成或不存在"},
      {running, 1, "任务未完成或不存在"},
      {Json{{"status", "not_found"}}, 1, "任务未完成或不存在"},
      {finished_task(1.0), 9, "未找到排名 #9 的策略"},
      {empty_blocks, 3, "策略无积木配置"},
      {no_blocks, 3, "策略无积木配置"},
  };
  for (const Case& c : cases) {
    SaveRequest r;
    r.rank = c.rank;
    const SavePlan plan = plan_save(c.task, r);
    ASSERT_TRUE(plan.error) << c.error;
    EXPECT_EQ(*plan.error, c.error);
  }
}

}  // namespace
}  // namespace orvex::search
