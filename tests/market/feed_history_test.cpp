// Fresh candle history for the live feed: the candleSnapshot fetch, the
// backfill after the preload, and the candle files the feed appends to.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <utility>

#include "core/json.hpp"
#include "core/pyfmt.hpp"
#include "fake_exchange.hpp"
#include "fake_http.hpp"
#include "feed_rig.hpp"
#include "market/candle_file.hpp"
#include "market/feed.hpp"
#include "market/history.hpp"
#include "parquet/candles.hpp"
#include "parquet/parquet.hpp"
#include "test_support.hpp"

namespace orvex::market {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvex::testing::CapturedStdout;
using orvex::testing::eventually;
using orvex::testing::FakeExchange;
using orvex::testing::FakeHttpServer;
using orvex::testing::FakeRequest;
using orvex::testing::FakeResponse;
using orvex::testing::TempDir;

constexpr std::int64_t k5 = 300'000;
constexpr std::int64_t kBase = 1'700'000'100'000;  // a 5-minute boundary
// Open time of candle n.
constexpr std::int64_t at(std::int64_t n) { return kBase + n * k5; }
// "Now" in these tests: halfway through candle 100, so 99 is the newest closed.
constexpr std::int64_t kNow = at(100) + 150'000;

// Prices of candle n, the same everywhere: o = 100 + n, c = o + 0.5.
double open_of(std::int64_t t) { return 100.0 + static_cast<double>((t - kBase) / k5); }

Json hl_candle(std::int64_t t, const std::string& coin = "BTC", double shift = 0.0) {
  const double p = open_of(t) + shift;
  return Json{{"t", t},
              {"T", t + k5 - 1},
              {"s", coin},
              {"i", "5m"},
              {"o", pyfmt::repr(p)},
              {"c", pyfmt::repr(p + 0.5)},
              {"h", pyfmt::repr(p + 1)},
              {"l", pyfmt::repr(p - 1)},
              {"v", "2.5"},
              {"n", 7}};
}

// The exchange's side of candleSnapshot: the candles of [first, forming]
// (candle numbers) from startTime, at most `limit` per answer.
struct SnapshotExchange {
  std::int64_t first = 0;
  std::int64_t forming = 100;
  std::size_t limit = 5000;

  Json answer(const Json& body) const {
    const Json& req = body.at("req");
    const std::int64_t start = req.at("startTime").get<std::int64_t>();
    const std::int64_t end = req.at("endTime").get<std::int64_t>();
    Json out = Json::array();
    for (std::int64_t n = first; n <= forming && out.size() < limit; ++n) {
      if (at(n) >= start && at(n) <= end) out.push_back(hl_candle(at(n), req.at("coin").get<std::string>()));
    }
    return out;
  }
};

Json body_of(const FakeRequest& r) { return Json::parse(r.body); }

FakeResponse reply(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

parquet::Candles file_rows(std::int64_t from, std::int64_t to) {
  parquet::Candles k;
  for (std::int64_t n = from; n <= to; ++n) {
    const double p = open_of(at(n));
    k.t.push_back(at(n));
    k.o.push_back(p);
    k.h.push_back(p + 1);
    k.l.push_back(p - 1);
    k.c.push_back(p + 0.5);
    k.v.push_back(1.0);
  }
  return k;
}

std::vector<std::int64_t> times(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (std::int64_t n = from; n <= to; ++n) out.push_back(at(n));
  return out;
}

// ------------------------------------------------------ candleSnapshot fetch

TEST(HlCandlesTest, PagesForwardKeepingClosedCandlesOnce) {
  // 30 candles per answer, each answer repeating its first candle with other
  // prices, plus an unreadable entry: three pages cover candles 10..99.
  SnapshotExchange ex{.first = 0, .forming = 100, .limit = 30};
  FakeHttpServer server([&](const FakeRequest& r, std::size_t) {
    Json page = ex.answer(body_of(r));
    if (!page.empty()) page.push_back(hl_candle(page.front().at("t").get<std::int64_t>(), "BTC", 50.0));
    page.push_back(Json{{"t", "soon"}});
    return reply(200, dump_json(page));
  });
  const HlCandlePages pages = fetch_hl_candles(server.url("/info"), "BTC", at(10), kNow, 5000);
  EXPECT_EQ(pages.error, "");
  EXPECT_EQ(pages.requests, 3u);
  EXPECT_EQ(pages.skipped, 3u);
  EXPECT_EQ(pages.rows.t, times(10, 99));
  EXPECT_EQ(pages.rows.o.front(), 110.0);  // the first of a repeated time wins
  EXPECT_EQ(pages.rows.v.front(), 2.5);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::vector<std::int64_t> starts = {at(10), at(40), at(70)};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Json body = body_of(requests[i]);
    EXPECT_EQ(body.at("type"), "candleSnapshot");
    EXPECT_EQ(body.at("req").at("coin"), "BTC");
    EXPECT_EQ(body.at("req").at("interval"), "5m");
    EXPECT_EQ(body.at("req").at("startTime"), starts[i]);
    EXPECT_EQ(body.at("req").at("endTime"), kNow);
  }

  // The forming candle never comes back, and only the newest are kept.
  const HlCandlePages newest = fetch_hl_candles(server.url("/info"), "BTC", at(95), kNow, 3);
  EXPECT_EQ(newest.rows.t, times(97, 99));
}

TEST(HlCandlesTest, AFailedPageKeepsTheEarlierOnes) {
  struct Case {
    std::string name;
    FakeResponse second;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"error status", reply(500, R"({"error":"busy"})"), "HTTP 500"},
      {"not JSON", reply(200, "<html>"), "第 2 页无法解析"},
      {"not moving forward", reply(200, dump_json(Json::array({hl_candle(at(0))}))), "第 2 页未向前推进"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotExchange ex{.first = 0, .forming = 100, .limit = 20};
    FakeHttpServer server([&](const FakeRequest& r, std::size_t i) {
      return i == 0 ? reply(200, dump_json(ex.answer(body_of(r)))) : c.second;
    });
    const HlCandlePages pages = fetch_hl_candles(server.url("/info"), "BTC", at(10), kNow, 5000);
    EXPECT_NE(pages.error.find(c.error_part), std::string::npos) << pages.error;
    EXPECT_EQ(pages.rows.t, times(10, 29));
  }
}

// ----------------------------------------------------------------- backfill

// BTC has a candle file of candles 0..40 (the last row is dropped at the
// preload as possibly unclosed); ETH has none.
struct BackfillSetup {
  TempDir dir;
  async::WorkerPool pool{1};
  FakeExchange exchange;

  BackfillSetup() { parquet::write_candles(dir / "BTC_5m.parquet", file_rows(0, 40)); }

  FeedOptions options(const std::string& info_url) {
    FeedOptions o{.data_dir = dir.path(), .ws_url = exchange.url()};
    o.blocking_executor = pool.executor();
    o.backfill = true;
    o.info_url = info_url;
    o.now = [] { return kNow; };
    return o;
  }
};

std::vector<std::int64_t> bar_times(FeedRig& rig, const std::string& symbol) {
  auto bars = rig.on_loop([&] { return rig.feed().get_bars(symbol, 0, 1'000'000); });
  return bars ? bars->t : std::vector<std::int64_t>{};
}

TEST(FeedBackfillTest, FillsTheGapAndTheEngineRunsOnTheFilledBuffer) {
  BackfillSetup setup;
  // BTC: the exchange has every candle, and repeats one already preloaded.
  // ETH: only the last 20 closed candles.
  FakeHttpServer info([](const FakeRequest& r, std::size_t) {
    const Json body = body_of(r);
    const bool btc = body.at("req").at("coin") == "BTC";
    Json page = SnapshotExchange{.first = btc ? 0 : 80}.answer(body);
    if (btc) page.push_back(hl_candle(at(39), "BTC", 7.0));
    return reply(200, dump_json(page));
  });
  CapturedStdout out;
  FeedRig rig({"BTC-PERP", "ETH-PERP"}, setup.options(info.url("/info")));
  rig.start();
  ASSERT_TRUE(eventually([&] { return !rig.on_loop([&] { return rig.feed().backfill_running(); }); }));
  ASSERT_TRUE(eventually([&] { return rig.closes().size() == 1; }));

  // The buffer runs on from the preload without a gap or a repeat; the
  // preload's dropped last row came back from the exchange.
  EXPECT_EQ(bar_times(rig, "BTC-PERP"), times(0, 99));
  EXPECT_EQ(bar_times(rig, "ETH-PERP"), times(80, 99));
  const auto btc = rig.on_loop([&] { return rig.feed().get_bars("BTC-PERP", 0, 61); });
  EXPECT_EQ(btc->c.front(), open_of(at(39)) + 0.5);  // the preloaded candle stays
  // One evaluation at start, for the symbol with 30 candles, after its
  // backfill (not after the preload as well).
  EXPECT_EQ(rig.closes(), std::vector<std::string>{"BTC-PERP"});

  const auto requests = info.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(body_of(requests[0]).at("req").at("startTime"), at(39) + 1);
  // An empty buffer asks for the newest kBackfillMaxCandles.
  EXPECT_EQ(body_of(requests[1]).at("req").at("startTime"),
            at(99) - static_cast<std::int64_t>(HyperliquidFeed::kBackfillMaxCandles - 1) * k5);

  // Live candles go on from there: the next close runs the engine again.
  ASSERT_TRUE(eventually([&] { return rig.connected(); }));
  setup.exchange.send(candle("BTC", at(100), 200, 201, 199, 200.5));
  setup.exchange.send(candle("BTC", at(101), 201, 202, 200, 201.5));
  ASSERT_TRUE(eventually([&] { return rig.closes().size() == 2; }));
  EXPECT_EQ(bar_times(rig, "BTC-PERP"), times(0, 100));
  EXPECT_TRUE(rig.finish());

  const std::string log = out.take();
  for (const char* line : {"[feed] 预加载 BTC-PERP: 40 根 K 线", "[feed] 补齐 BTC-PERP: 60 根 K 线",
                           "[feed] 补齐 ETH-PERP: 20 根 K 线"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST(FeedBackfillTest, CandlesClosingDuringTheBackfillKeepTheirPlace) {
  BackfillSetup setup;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  FakeHttpServer info([&](const FakeRequest& r, std::size_t) {
    released.wait();  // held until live candles have closed
    return reply(200, dump_json(SnapshotExchange{}.answer(body_of(r))));
  });
  // A failed assertion below must not leave the held request waiting: the
  // stand-in's destructor joins its thread.
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~Release() { now(); }
  } releaser{release};
  // The backfill's clock is a candle later than kNow: it finds up to 100.
  FeedOptions options = setup.options(info.url("/info"));
  options.now = [] { return kNow + k5; };
  FeedRig rig({"BTC-PERP", "ETH-PERP"}, options);
  rig.start(false, false);
  ASSERT_TRUE(eventually([&] { return rig.connected(); }));
  // While BTC's request is held, 100 and 101 close live for both symbols;
  // ETH's turn comes after that.
  for (const char* coin : {"BTC", "ETH"}) {
    setup.exchange.send(candle(coin, at(100), 1, 1, 1, 1));
    setup.exchange.send(candle(coin, at(101), 2, 2, 2, 2));
    setup.exchange.send(candle(coin, at(102), 3, 3, 3, 3));
  }
  ASSERT_TRUE(eventually([&] {
    return rig.on_loop([&] {
      return rig.feed().candle_buffer_size("BTC-PERP") == 42 && rig.feed().candle_buffer_size("ETH-PERP") == 2;
    });
  }));
  releaser.now();
  ASSERT_TRUE(eventually([&] { return !rig.on_loop([&] { return rig.feed().backfill_running(); }); }));
  // The backfilled candles go before the live ones, whose 100 stands.
  EXPECT_EQ(bar_times(rig, "BTC-PERP"), times(0, 101));
  EXPECT_EQ(bar_times(rig, "ETH-PERP"), times(0, 101));
  for (const char* symbol : {"BTC-PERP", "ETH-PERP"}) {
    const auto bars = rig.on_loop([&] { return rig.feed().get_bars(symbol, 0, 2); });
    EXPECT_EQ(bars->c, (std::vector<double>{1, 2})) << symbol;
  }
  EXPECT_TRUE(rig.finish());
}

TEST(FeedBackfillTest, FailuresAreLoggedAndTheFeedGoesOn) {
  struct Case {
    std::string name;
    std::optional<FakeResponse> answer;  // none: nothing listens
    std::string log_part;
  };
  const std::vector<Case> cases = {
      {"error status", reply(502, "bad gateway"), "[feed] 补齐 BTC-PERP 失败: HTTP 502"},
      {"not JSON", reply(200, "Too many requests"), "[feed] 补齐 BTC-PERP 失败: 第 1 页无法解析"},
      {"nothing listens", std::nullopt, "[feed] 补齐 BTC-PERP 失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackfillSetup setup;
    FakeHttpServer info([&](const FakeRequest&, std::size_t) { return *c.answer; });
    const std::string url = c.answer ? info.url("/info") : "http://127.0.0.1:9/info";
    CapturedStdout out;
    FeedRig rig({"BTC-PERP"}, setup.options(url));
    rig.start();
    // The engine still evaluates the preloaded history once.
    ASSERT_TRUE(eventually([&] { return rig.closes().size() == 1; }));
    EXPECT_EQ(bar_times(rig, "BTC-PERP"), times(0, 39));
    ASSERT_TRUE(eventually([&] { return rig.connected(); }));
    setup.exchange.send(candle("BTC", at(100), 1, 1, 1, 1));
    setup.exchange.send(candle("BTC", at(101), 2, 2, 2, 2));
    ASSERT_TRUE(eventually([&] { return rig.closes().size() == 2; }));
    EXPECT_TRUE(rig.finish());
    const std::string log = out.take();
    EXPECT_NE(log.find(c.log_part), std::string::npos) << log;
    EXPECT_NE(log.find("[feed] 补齐 BTC-PERP: 0 根 K 线"), std::string::npos) << log;
  }
}

TEST(FeedBackfillTest, NeedsAWorkerForItsBlockingCalls) {
  EXPECT_THROW(HyperliquidFeed({"BTC-PERP"}, FeedOptions{.backfill = true}), std::invalid_argument);
  async::WorkerPool pool(1);
  FeedOptions no_dir;
  no_dir.blocking_executor = pool.executor();
  no_dir.save_candles = true;
  EXPECT_THROW(HyperliquidFeed({"BTC-PERP"}, no_dir), std::invalid_argument);
}

// ------------------------------------------------------------- candle files

// A feed that appends to BTC_5m.parquet, on a one-thread pool (so the
// writes happen in the order they were asked for) and a clock the test moves.
struct SaveSetup {
  TempDir dir;
  async::WorkerPool pool{1};
  FakeExchange exchange;
  std::atomic<std::int64_t> now{kNow};
  std::unique_ptr<FeedRig> rig;

  void start() {
    FeedOptions o{.data_dir = dir.path(), .ws_url = exchange.url()};
    o.blocking_executor = pool.executor();
    o.save_candles = true;
    o.now = [this] { return now.load(); };
    rig = std::make_unique<FeedRig>(std::vector<std::string>{"BTC-PERP"}, o);
    rig->start(false, false);
    EXPECT_TRUE(eventually([&] { return rig->connected(); }));
  }
  fs::path file() const { return dir / "BTC_5m.parquet"; }
  FeedStats stats() { return rig->stats(); }
  // Sends candle n (prices 1000 + n) and waits until the feed has taken it.
  void send(std::int64_t n) {
    const double p = 1000.0 + static_cast<double>(n);
    const std::size_t before = rig->on_loop([&] { return rig->feed().candle_buffer_size("BTC-PERP"); });
    const bool closes = rig->on_loop([&] { return rig->feed().latest_candle("BTC-PERP").has_value(); });
    exchange.send(candle("BTC", at(n), p, p + 2, p - 2, p + 1));
    ASSERT_TRUE(eventually([&] {
      return rig->on_loop([&] {
        auto k = rig->feed().latest_candle("BTC-PERP");
        return k && k->t == at(n) && rig->feed().candle_buffer_size("BTC-PERP") == before + (closes ? 1 : 0);
      });
    }));
  }
};

TEST(FeedCandleFileTest, AppendsAtMostOnceAMinuteAndAtStop) {
  SaveSetup s;
  const parquet::Candles original = file_rows(0, 40);
  parquet::write_candles(s.file(), original);
  s.start();

  // Candle 40 comes back live and closes: the file's row 40 (possibly
  // written while it formed) is replaced; the first write goes at once.
  s.send(40);
  s.send(41);
  ASSERT_TRUE(eventually([&] { return s.stats().candle_writes == 1; }));
  parquet::Candles k = parquet::read_candles(s.file());
  ASSERT_EQ(k.t, times(0, 40));
  for (std::size_t i = 0; i < 40; ++i) {
    EXPECT_EQ(k.o[i], original.o[i]);
    EXPECT_EQ(k.h[i], original.h[i]);
    EXPECT_EQ(k.l[i], original.l[i]);
    EXPECT_EQ(k.c[i], original.c[i]);
    EXPECT_EQ(k.v[i], original.v[i]);
  }
  EXPECT_EQ(k.o[40], 1040.0);
  EXPECT_EQ(k.h[40], 1042.0);
  EXPECT_EQ(k.c[40], 1041.0);
  EXPECT_EQ(k.v[40], 12.5);

  // Within the minute closes wait; at a minute the next message writes.
  s.now = kNow + 30'000;
  s.send(42);
  s.now = kNow + 59'999;
  s.send(43);
  EXPECT_EQ(s.rig->on_loop([&] { return s.rig->feed().unsaved_candles("BTC-PERP"); }), 2u);
  s.now = kNow + 60'000;
  s.send(44);
  ASSERT_TRUE(eventually([&] { return s.stats().candle_writes == 2; }));
  EXPECT_EQ(parquet::read_candles(s.file()).t, times(0, 43));
  s.send(45);

  // Stop: the rest goes now, whatever the pace. The writes run in order on
  // one worker, so a write wrongly asked for on the way would be counted.
  EXPECT_TRUE(s.rig->finish());
  EXPECT_TRUE(s.rig->save_candles());
  EXPECT_EQ(s.stats().candle_writes, 3u);
  EXPECT_EQ(s.stats().candle_write_failures, 0u);
  EXPECT_EQ(parquet::read_candles(s.file()).t, times(0, 44));
  EXPECT_EQ(s.rig->on_loop([&] { return s.rig->feed().unsaved_candles("BTC-PERP"); }), 0u);
}

TEST(FeedCandleFileTest, AFailedWriteKeepsTheFileAndTriesAgain) {
  SaveSetup s;
  orvex::testing::write_file(s.file(), "not parquet");
  CapturedStdout out;
  s.start();
  s.send(0);
  s.send(1);
  ASSERT_TRUE(eventually([&] { return s.stats().candle_write_failures == 1; }));
  s.now = kNow + 60'000;
  s.send(2);
  ASSERT_TRUE(eventually([&] { return s.stats().candle_write_failures == 2; }));
  EXPECT_EQ(orvex::testing::read_file(s.file()), "not parquet");
  EXPECT_EQ(s.rig->on_loop([&] { return s.rig->feed().unsaved_candles("BTC-PERP"); }), 2u);
  const std::string log = out.take();
  EXPECT_NE(log.find("[feed] 写入 BTC_5m.parquet 失败: "), std::string::npos) << log;

  // Once the file can be written, nothing that closed meanwhile is missing.
  fs::remove(s.file());
  s.now = kNow + 120'000;
  s.send(3);
  ASSERT_TRUE(eventually([&] { return s.stats().candle_writes == 1; }));
  EXPECT_EQ(parquet::read_candles(s.file()).t, times(0, 2));
  EXPECT_TRUE(s.rig->finish());
}

TEST(CandleFileTest, AppendingKeepsTheFilesOwnColumns) {
  TempDir dir;
  const auto fresh = [] {
    parquet::Candles k = file_rows(3, 4);
    k.o[1] = 77.0;            // a newer candle 4 than the file's
    k.v[0] = std::nan("");    // volume unknown
    return k;
  }();

  // Written by another tool: t as a microsecond timestamp, nullable prices
  // (one null), no volume, and a nullable column of its own.
  {
    parquet::Table t;
    std::vector<std::int64_t> us;
    for (std::int64_t n = 0; n <= 4; ++n) us.push_back(at(n) * 1000);
    parquet::Column tc = parquet::Column::of_int64("t", us);
    tc.timestamp_unit = parquet::TimeUnit::Micros;
    t.add(tc);
    const parquet::Candles k = file_rows(0, 4);
    t.add(parquet::Column::of_double("o", k.o, {1, 1, 0, 1, 1}));
    t.add(parquet::Column::of_double("h", k.h, {}));
    t.add(parquet::Column::of_double("l", k.l, {}));
    t.add(parquet::Column::of_double("c", k.c, {}));
    t.add(parquet::Column::of_string("src", {"a", "b", "c", "d", "e"}, {}));
    parquet::write_table(dir / "X_5m.parquet", t);
  }
  const parquet::Table before = parquet::read_table(dir / "X_5m.parquet");
  EXPECT_EQ(append_candle_file(dir / "X_5m.parquet", file_rows(5, 6)), 7u);
  EXPECT_EQ(append_candle_file(dir / "X_5m.parquet", fresh), 7u);
  const parquet::Table x = parquet::read_table(dir / "X_5m.parquet");
  ASSERT_EQ(x.columns.size(), before.columns.size());
  for (std::size_t i = 0; i < x.columns.size(); ++i) {
    EXPECT_EQ(x.columns[i].name, before.columns[i].name);
    EXPECT_EQ(x.columns[i].type, before.columns[i].type);
    EXPECT_EQ(x.columns[i].nullable, before.columns[i].nullable) << x.columns[i].name;
  }
  EXPECT_EQ(x.column("t").timestamp_unit, parquet::TimeUnit::Micros);
  std::vector<std::int64_t> micros;
  for (std::int64_t t : times(0, 6)) micros.push_back(t * 1000);
  EXPECT_EQ(x.column("t").ints, micros);
  EXPECT_TRUE(x.column("o").is_null(2));          // the file's own null stays
  EXPECT_EQ(x.column("o").doubles[4], 77.0);      // the given candle replaces the file's
  EXPECT_EQ(x.column("c").doubles[6], open_of(at(6)) + 0.5);
  EXPECT_EQ(x.column("src").strings[1], "b");
  EXPECT_TRUE(x.column("src").is_null(5));

  // A new file has the standard columns, rows in order, each time once;
  // an unknown volume is kept as NaN there.
  parquet::Candles mixed = file_rows(2, 4);
  std::swap(mixed.t[0], mixed.t[2]);
  mixed.t.push_back(at(3));
  for (auto* col : {&mixed.o, &mixed.h, &mixed.l, &mixed.c}) col->push_back(1.0);
  mixed.v.push_back(std::nan(""));
  EXPECT_EQ(append_candle_file(dir / "Y_5m.parquet", mixed), 3u);
  const parquet::Candles y = parquet::read_candles(dir / "Y_5m.parquet");
  EXPECT_EQ(y.t, times(2, 4));
  EXPECT_NE(y.o[1], 1.0);  // the first of a repeated time wins
}

TEST(CandleFileTest, FilesItCannotExtendAreLeftAlone) {
  TempDir dir;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"not parquet", [](const fs::path& p) { orvex::testing::write_file(p, "PAR1 but not really"); }},
      {"no close column",
       [](const fs::path& p) {
         parquet::Table t;
         t.add(parquet::Column::of_int64("t", {at(0)}));
         for (const char* n : {"o", "h", "l"}) t.add(parquet::Column::of_double(n, {1.0}));
         parquet::write_table(p, t);
       }},
      {"a required column of its own",
       [](const fs::path& p) {
         parquet::Table t = parquet::candles_to_table(file_rows(0, 1));
         t.add(parquet::Column::of_int64("trades", {5, 6}));
         parquet::write_table(p, t);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / "Z_5m.parquet";
    c.make(p);
    const std::string before = orvex::testing::read_file(p);
    EXPECT_ANY_THROW(append_candle_file(p, file_rows(5, 5)));
    EXPECT_EQ(orvex::testing::read_file(p), before);
  }
  EXPECT_THROW(live_candle_path(dir.path(), "../BTC"), std::invalid_argument);
  EXPECT_EQ(live_candle_path(dir.path(), "BTC"), dir / "BTC_5m.parquet");
}

TEST(CandleFileTest, TheShippedFileTakesNewCandles) {
  const auto fixtures = orvex::testing::shared_fixtures_dir();
  if (!fixtures || !fs::is_regular_file(*fixtures / "parquet" / "BTC_5m.parquet"))
    GTEST_SKIP() << "shared fixture parquet/BTC_5m.parquet not found";
  TempDir dir;
  fs::copy_file(*fixtures / "parquet" / "BTC_5m.parquet", dir / "BTC_5m.parquet");
  const parquet::Candles before = parquet::read_candles(dir / "BTC_5m.parquet");
  const parquet::Table schema = parquet::read_table(dir / "BTC_5m.parquet");
  parquet::Candles next;
  for (std::int64_t n = 1; n <= 3; ++n) {
    next.t.push_back(before.t.back() + n * k5);
    for (auto* col : {&next.o, &next.h, &next.l, &next.c, &next.v}) col->push_back(1.0);
  }
  EXPECT_EQ(append_candle_file(dir / "BTC_5m.parquet", next), before.size() + 3);
  const parquet::Candles after = parquet::read_candles(dir / "BTC_5m.parquet");
  const parquet::Table after_schema = parquet::read_table(dir / "BTC_5m.parquet");
  ASSERT_EQ(after.size(), before.size() + 3);
  EXPECT_TRUE(std::equal(before.t.begin(), before.t.end(), after.t.begin()));
  EXPECT_TRUE(std::equal(before.c.begin(), before.c.end(), after.c.begin()));
  EXPECT_TRUE(std::equal(before.v.begin(), before.v.end(), after.v.begin()));
  ASSERT_EQ(after_schema.columns.size(), schema.columns.size());
  for (std::size_t i = 0; i < schema.columns.size(); ++i) {
    EXPECT_EQ(after_schema.columns[i].name, schema.columns[i].name);
    EXPECT_EQ(after_schema.columns[i].type, schema.columns[i].type);
    EXPECT_EQ(after_schema.columns[i].nullable, schema.columns[i].nullable);
  }
}

}  // namespace
}  // namespace orvex::market
