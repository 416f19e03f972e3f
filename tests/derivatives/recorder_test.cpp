// The snapshot recorder: buckets from the snapshot's fetch time, one file per
// UTC day, one row per (t, symbol) with the latest write winning, restarts
// without duplicates, the read-back and coverage, damaged day files set
// aside rather than replaced, and the recording task. The snapshot comes from
// a test source; the event loop runs on the test thread.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../parquet/parquet_test_util.hpp"
#include "async/loop.hpp"
#include "derivatives/recorder.hpp"
#include "parquet/parquet.hpp"
#include "test_support.hpp"

namespace orvex::derivatives {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::CapturedStdout;

// 2026-12-14 00:00:00 UTC.
constexpr double kDay = 1'797'206'400.0;
// Tests the snapshot recorder through the fixture's make(), tick() and run_until(). make() builds
// a CoinGlassRecorder over a shared test snapshot, a test clock and a temporary folder. tick()
// spawns one recorder tick on the test's io_context and drives it until its future is ready. The
// free functions are also called directly: bucket_of, day_file_name, persist_rows, load_history,
// coverage and history_tail. Expected bucket times are written as kDayMs plus whole milliseconds,
// so 12 * 3'600'000 is noon of that day.
constexpr std::int64_t kDayMs = 1'797'206'400'000;
constexpr double kH = 3600.0;
constexpr double kM = 60.0;

// Builds a complete coin record whose fields the recorder maps to named columns. open_interest_usd
// is price * 1000, computed from the argument, so coin("SOL", 150.0) yields 150000 even if a test
// later overwrites current_price.
Json coin(const std::string& symbol, double price) {
  return Json{{"symbol", symbol},
              {"current_price", price},
              {"open_interest_usd", price * 1000},
              {"open_interest_quantity", 1000.0},
              {"avg_funding_rate_by_oi", 0.01},
              {"avg_funding_rate_by_vol", 0.012},
              {"long_short_ratio_5m", 1.1},
              {"long_volume_usd_5m", 5e6},
              {"short_volume_usd_5m", 4e6},
              {"liquidation_usd_1h", 3e5},
              {"long_liquidation_usd_1h", 2e5},
              {"short_liquidation_usd_1h", 1e5},
              {"market_cap_usd", 1.2e12},
              {"open_interest_market_cap_ratio", 0.05}};
}

// Searches FIELD_MAP linearly. An unknown or misspelled column name throws out_of_range, which
// fails the test instead of reading the wrong slot.
std::size_t column_index(std::string_view name) {
  for (std::size_t i = 0; i < kValueColumns; ++i) {
    if (FIELD_MAP[i].column == name) return i;
  }
  throw std::out_of_range(std::string(name));
}

// Reads one value column of a row by its FIELD_MAP name. An empty optional means the cell is null.
std::optional<double> value(const RecordedRow& row, std::string_view column) {
  return row.values[column_index(column)];
}

std::vector<std::int64_t> times_of(const std::vector<RecordedRow>& rows) {
  std::vector<std::int64_t> out;
  for (const RecordedRow& r : rows) out.push_back(r.t);
  return out;
}

class RecorderTest : public ::testing::Test {
 protected:
  // Stops every recorder that is still running, then restarts and polls the loop once. This lets
  // any handlers the stop left queued finish before the loop and the temporary folder are
  // destroyed.
  ~RecorderTest() override {
    for (auto& r : recorders_) {
      if (r->running()) r->stop();
    }
    ctx_.restart();
    ctx_.poll();
  }

  // Unless the caller set a clock, the recorder reads clock_ on each call, so tests can move time
  // between ticks. Each recorder is kept in recorders_ so that the destructor can stop it.
  std::shared_ptr<CoinGlassRecorder> make(RecorderOptions options = {}) {
    if (!options.clock) options.clock = [this] { return clock_.load(); };
    SnapshotSource source = [this]() -> SnapshotView {
      // exchange(false) both tests and clears the flag, so setting source_fails_ makes exactly the
      // next snapshot read throw and the reads after it succeed.
      if (source_fails_.exchange(false)) throw std::runtime_error("快照读取失败");
      return view_;
    };
    recorders_.push_back(std::make_shared<CoinGlassRecorder>(std::move(source), dir_.path(), ctx_.get_executor(),
                                                             workers_.executor(), std::move(options)));
    return recorders_.back();
  }

  // Replaces the shared view with a new JSON array and fetch time. The recorder's source lambda
  // returns whatever view_ holds at the moment of the read.
  void set_snapshot(std::vector<Json> coins, double fetched_at) {
    view_ = SnapshotView{std::make_shared<const Json>(Json(std::move(coins))), fetched_at};
  }

  // restart() is needed because an io_context that ran out of work stays stopped. Each run_one_for
  // waits at most 50 ms, so the predicate is re-checked often. The ASSERT fails the test and
  // returns after 10 seconds without the condition.
  void run_until(const std::function<bool()>& pred) {
    ctx_.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition never held";
      ctx_.run_one_for(std::chrono::milliseconds(50));
    }
  }

  // The future's get() rethrows anything the tick threw, which is how a failed write surfaces to
  // EXPECT_ANY_THROW. Otherwise it returns whether the tick wrote a bucket.
  bool tick(CoinGlassRecorder& r) {
    std::future<bool> done = asio::co_spawn(ctx_, r.tick(), asio::use_future);
    run_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return done.get();
  }

  fs::path coinglass() const { return dir_.path() / "coinglass"; }

  testing::TempDir dir_;
  asio::io_context ctx_;
  async::WorkerPool workers_{1};
  SnapshotView view_;
  // Starts 1000 s into the day, so a default write time is never zero.
  std::atomic<double> clock_{kDay + 1000};
  std::atomic<bool> source_fails_{false};
  std::vector<std::shared_ptr<CoinGlassRecorder>> recorders_;
};

// Fetch times are floored to five minutes in milliseconds. For example, 12:04:59 gives kDayMs +
// 43'200'000, and 12:05:00 gives 300'000 more. 23:58 floors to 23:55, which is +86'100'000, and
// 24:01 falls into the next day's file.
TEST(RecorderBuckets, FetchTimesAlignDownToFiveMinutesAndNameTheirUtcDay) {
  struct Case {
    double fetched_at;
    std::int64_t t;
    const char* file;
  };
  const Case cases[] = {
      {kDay + 12 * kH + 4 * kM + 59, kDayMs + 12 * 3'600'000, "coins_20261214.parquet"},
      {kDay + 12 * kH + 4 * kM + 59.999, kDayMs + 12 * 3'600'000, "coins_20261214.parquet"},
      {kDay + 12 * kH + 5 * kM, kDayMs + 12 * 3'600'000 + 300'000, "coins_20261214.parquet"},
      {kDay + 23 * kH + 58 * kM, kDayMs + 23 * 3'600'000 + 55 * 60'000, "coins_20261214.parquet"},
      {kDay + 24 * kH + 1 * kM, kDayMs + 86'400'000, "coins_20261215.parquet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fetched_at);
    EXPECT_EQ(bucket_of(c.fetched_at), c.t);
    EXPECT_EQ(day_file_name(bucket_of(c.fetched_at)), c.file);
  }
}

// The clock says 13:00 while the snapshot was fetched at 12:04:59. The row's bucket is 12:00, but
// last_write_at reports the clock.
TEST_F(RecorderTest, WritesTheBucketOfTheFetchTimeNotOfTheWriteTime) {
  auto rec = make();
  clock_ = kDay + 13 * kH;
  set_snapshot({coin("BTC", 100000.0), coin("ETH", 4000.0)}, kDay + 12 * kH + 4 * kM + 59);
  CapturedStdout out;
  EXPECT_TRUE(tick(*rec));
  EXPECT_EQ(out.take(), "[cg_recorder] 已录 2 币 @ 2026-12-14 12:00 UTC (累计桶#1)\n");
  EXPECT_EQ(rec->last_bucket(), kDayMs + 12 * 3'600'000);
  EXPECT_EQ(rec->written_buckets(), 1);
  EXPECT_EQ(rec->last_write_at(), kDay + 13 * kH);

  // The file itself: columns in order and of the documented types.
  const parquet::Table table = parquet::read_table(coinglass() / "coins_20261214.parquet");
  ASSERT_EQ(table.columns.size(), 2 + kValueColumns);
  EXPECT_EQ(table.columns[0].name, "t");
  EXPECT_EQ(table.columns[0].type, parquet::Type::Int64);
  EXPECT_EQ(table.columns[1].name, "symbol");
  EXPECT_EQ(table.columns[1].type, parquet::Type::String);
  for (std::size_t i = 0; i < kValueColumns; ++i) {
    EXPECT_EQ(table.columns[2 + i].name, FIELD_MAP[i].column);
    EXPECT_EQ(table.columns[2 + i].type, parquet::Type::Double);
    EXPECT_TRUE(table.columns[2 + i].nullable);
  }
  EXPECT_EQ(table.int64("t"), (std::vector<std::int64_t>{kDayMs + 43'200'000, kDayMs + 43'200'000}));
  EXPECT_EQ(table.strings("symbol"), (std::vector<std::string>{"BTC", "ETH"}));
  EXPECT_EQ(table.doubles("oi_usd")[0], 100000.0 * 1000);
  EXPECT_EQ(table.doubles("oi_mcap_ratio")[1], 0.05);

  // Still the same bucket: nothing is written again.
  set_snapshot({coin("BTC", 1.0)}, kDay + 12 * kH + 2 * kM);
  // A fetch time of 12:02 floors to the same 12:00 bucket, so the tick returns false. The stored
  // BTC price stays 100000, not 1.0.
  EXPECT_FALSE(tick(*rec));
  EXPECT_EQ(value(rec->load_history({"BTC", std::nullopt, std::nullopt})[0], "price"), 100000.0);
}

TEST_F(RecorderTest, NothingToRecordWritesNothing) {
  struct Case {
    const char* name;
    std::function<void()> setup;
  };
  // Four ways of having nothing to write: an empty view, an empty coin list, a fetch time of zero,
  // and records whose symbol is missing or empty, or that are not objects. In none of these may
  // the coinglass folder even be created.
  const Case cases[] = {
      {"no fetcher", [&] { view_ = {}; }},
      {"no coins", [&] { set_snapshot({}, kDay + 100); }},
      {"never fetched", [&] { set_snapshot({coin("BTC", 1.0)}, 0.0); }},
      {"no record has a symbol",
       [&] { set_snapshot({Json{{"current_price", 1.0}}, Json{{"symbol", ""}}, Json("BTC")}, kDay + 100); }},
  };
  auto rec = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    EXPECT_FALSE(tick(*rec));
    EXPECT_FALSE(fs::exists(coinglass()));
    EXPECT_EQ(rec->written_buckets(), 0);
  }
}

// The record with no symbol, the one whose symbol is null and the one whose symbol is the number 7
// are all dropped, leaving SOL and BTC. A field that is missing, null or not a number becomes a
// null cell rather than dropping the row.
TEST_F(RecorderTest, RecordsWithoutSymbolAreSkippedAndMissingFieldsAreNull) {
  Json partial = coin("SOL", 150.0);
  partial.erase("market_cap_usd");
  partial["long_short_ratio_5m"] = nullptr;
  partial["current_price"] = "150.0";  // not a number
  set_snapshot({Json{{"current_price", 1.0}}, Json{{"symbol", nullptr}}, Json{{"symbol", 7}}, partial, coin("BTC", 2.0)},
               kDay + 100);
  auto rec = make();
  CapturedStdout out;
  ASSERT_TRUE(tick(*rec));
  EXPECT_NE(out.take().find("已录 2 币"), std::string::npos);
  const std::vector<RecordedRow> rows = rec->load_history();
  ASSERT_EQ(rows.size(), 2u);
  // Rows come back ordered by symbol, so BTC is first and SOL second.
  const RecordedRow& sol = rows[1];
  EXPECT_EQ(sol.symbol, "SOL");
  EXPECT_EQ(value(sol, "mcap_usd"), std::nullopt);
  EXPECT_EQ(value(sol, "lsr_5m"), std::nullopt);
  EXPECT_EQ(value(sol, "price"), std::nullopt);
  // oi_usd was computed as 150 * 1000 before current_price was replaced by a string, so it still
  // holds a number.
  EXPECT_EQ(value(sol, "oi_usd"), 150000.0);
  EXPECT_TRUE(sol.to_json()["mcap_usd"].is_null());
  EXPECT_EQ(value(rows[0], "mcap_usd"), 1.2e12);
}

// 23:58 floors to 23:55, which is +86'100'000 ms in the first day file. 24:01 floors to the next
// midnight, +86'400'000, in the second file.
TEST_F(RecorderTest, DayRollOverGoesToTheNextDaysFile) {
  auto rec = make();
  set_snapshot({coin("BTC", 1.0)}, kDay + 23 * kH + 58 * kM);
  ASSERT_TRUE(tick(*rec));
  set_snapshot({coin("BTC", 2.0)}, kDay + 24 * kH + 1 * kM);
  ASSERT_TRUE(tick(*rec));
  const auto first = parquet::read_table(coinglass() / "coins_20261214.parquet");
  const auto second = parquet::read_table(coinglass() / "coins_20261215.parquet");
  EXPECT_EQ(first.int64("t"), (std::vector<std::int64_t>{kDayMs + 86'100'000}));
  EXPECT_EQ(second.int64("t"), (std::vector<std::int64_t>{kDayMs + 86'400'000}));
  EXPECT_EQ(rec->written_buckets(), 2);
}

// A restart forgets the last bucket, so it writes the current one again:
// the file keeps one row per coin, with the later write's values, sorted.
TEST_F(RecorderTest, RestartRewritesTheSameBucketWithoutDuplicates) {
  // Each tick uses a freshly made recorder with no memory of the last bucket. kDay + 600 and kDay
  // + 899 both floor to 600'000, because 899 / 300 floors to 2. kDay + 900 starts bucket 900'000.
  set_snapshot({coin("ETH", 4000.0), coin("BTC", 100000.0)}, kDay + 600);
  ASSERT_TRUE(tick(*make()));
  set_snapshot({coin("BTC", 100001.0), coin("ETH", 4001.0), coin("SOL", 150.0)}, kDay + 899);
  ASSERT_TRUE(tick(*make()));
  set_snapshot({coin("ETH", 4002.0)}, kDay + 900);
  ASSERT_TRUE(tick(*make()));

  const auto table = parquet::read_table(coinglass() / "coins_20261214.parquet");
  // Three rows at 600'000 carry the second write's values (the first write's two are replaced and
  // SOL is added), followed by one ETH row at 900'000. Rows are sorted by time and then by symbol.
  EXPECT_EQ(table.int64("t"), (std::vector<std::int64_t>{kDayMs + 600'000, kDayMs + 600'000, kDayMs + 600'000,
                                                         kDayMs + 900'000}));
  EXPECT_EQ(table.strings("symbol"), (std::vector<std::string>{"BTC", "ETH", "SOL", "ETH"}));
  EXPECT_EQ(table.doubles("price"), (std::vector<double>{100001.0, 4001.0, 150.0, 4002.0}));
}

TEST_F(RecorderTest, HistoryFiltersBySymbolAndInclusiveBoundsInTimeOrder) {
  auto rec = make();
  // Written out of order and across two days.
  for (double at : {kDay + 24 * kH + 300, kDay + 300, kDay + 900, kDay + 24 * kH, kDay + 600}) {
    set_snapshot({coin("ETH", at), coin("BTC", at)}, at);
    ASSERT_TRUE(tick(*rec));
  }
  const std::int64_t t300 = kDayMs + 300'000, t600 = kDayMs + 600'000, t900 = kDayMs + 900'000;
  const std::int64_t n0 = kDayMs + 86'400'000, n300 = n0 + 300'000;
  struct Case {
    const char* symbol;
    std::optional<std::int64_t> start, end;
    std::vector<std::int64_t> t;
  };
  // The five ticks give buckets t300, t600, t900, n0 and n300 for each symbol. Both bounds are
  // inclusive, so t600..n0 yields three rows. t600+1..t900-1 contains no bucket and yields none,
  // and an unknown symbol yields nothing.
  const Case cases[] = {
      {"BTC", t600, n0, {t600, t900, n0}},
      {"BTC", std::nullopt, t600, {t300, t600}},
      {"BTC", n300, std::nullopt, {n300}},
      {"BTC", t600 + 1, t900 - 1, {}},
      {"DOGE", std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.t));
    const std::vector<RecordedRow> rows = rec->load_history({c.symbol, c.start, c.end});
    EXPECT_EQ(times_of(rows), c.t);
    for (const RecordedRow& r : rows) EXPECT_EQ(r.symbol, "BTC");
  }
  // Without a symbol: by symbol, then time.
  const std::vector<RecordedRow> all = rec->load_history({std::nullopt, t900, n0});
  // Limited to t900..n0 with no symbol filter, this gives two rows per symbol: BTC's two times
  // first, then ETH's.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].symbol + all[1].symbol + all[2].symbol + all[3].symbol, "BTCBTCETHETH");
  EXPECT_EQ(times_of(all), (std::vector<std::int64_t>{t900, n0, t900, n0}));
}

// Before any write, coverage reports zeros and null bounds, and reading it does not create the
// folder.
TEST_F(RecorderTest, CoverageCountsRowsBucketsAndSymbols) {
  auto rec = make();
  EXPECT_EQ(rec->coverage().to_json(),
            Json::parse(R"({"rows":0,"buckets":0,"symbols":0,"earliest":null,"latest":null})"));
  EXPECT_FALSE(fs::exists(coinglass()));
  set_snapshot({coin("BTC", 1.0), coin("ETH", 1.0)}, kDay + 300);
  ASSERT_TRUE(tick(*rec));
  set_snapshot({coin("BTC", 1.0)}, kDay + 24 * kH);
  ASSERT_TRUE(tick(*rec));
  // Two coins in the first bucket plus one in the second give 3 rows, 2 buckets and 2 distinct
  // symbols. The bounds are the first and last bucket times.
  const Json want = Json{{"rows", 3}, {"buckets", 2}, {"symbols", 2}, {"earliest", kDayMs + 300'000},
                         {"latest", kDayMs + 86'400'000}};
  EXPECT_EQ(rec->coverage().to_json(), want);
}

// The history view's one pass keeps only the tail it needs; it must give
// what the whole history would.
TEST_F(RecorderTest, HistoryTailMatchesTheEndOfTheWholeHistory) {
  // Enough rows in one day for the tail to be trimmed while reading.
  for (std::int64_t day = 0; day < 2; ++day) {
    std::vector<RecordedRow> rows;
    // 50 buckets of 90 symbols on each of 2 days gives 9000 rows, enough for a tail limit to drop
    // rows while reading.
    for (int b = 0; b < 50; ++b) {
      for (int s = 0; s < 90; ++s) {
        // Only the first value column is set, to b * 1000 + s, so each row's JSON differs. Bucket
        // 3 of symbol 7, for example, holds 3007.
        RecordedRow r{kDayMs + day * 86'400'000 + b * 300'000, "C" + std::to_string(s), {}};
        r.values[0] = b * 1000.0 + s;
        rows.push_back(std::move(r));
      }
    }
    // Writes a whole day's rows straight to the day file, without a recorder or a loop.
    persist_rows(coinglass(), rows, 0);
  }
  const auto keys = [](const std::vector<RecordedRow>& rows) {
    std::vector<std::string> out;
    for (const RecordedRow& r : rows) out.push_back(r.symbol + "@" + std::to_string(r.t) + "=" + r.to_json().dump());
    return out;
  };
  struct Case {
    std::optional<std::string> symbol;
    std::size_t limit;
  };
  // The cases are a limit of 0, limits equal to and above the 9000 rows, and a symbol filter. C5
  // has 100 rows, so 500 returns all of them, and an unknown symbol returns none.
  const Case cases[] = {{std::nullopt, 3}, {std::nullopt, 0}, {std::nullopt, 9000}, {std::nullopt, 100000},
                        {"C5", 2}, {"C5", 500}, {"none", 5}};
  const Coverage whole = coverage(coinglass());
  EXPECT_EQ(whole.rows, 9000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol.value_or("*") + " " + std::to_string(c.limit));
    const HistoryTail tail = history_tail(coinglass(), c.symbol, c.limit);
    std::vector<RecordedRow> all = load_history(coinglass(), {c.symbol, std::nullopt, std::nullopt});
    // Trims the full history to its last limit rows, giving the reference the tail must equal.
    // Coverage must still count all 9000 rows.
    if (all.size() > c.limit) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(c.limit));
    EXPECT_EQ(keys(tail.rows), keys(all));
    EXPECT_EQ(tail.coverage.to_json(), whole.to_json());
  }
}

TEST_F(RecorderTest, DamagedDayFileIsSetAsideAndReportedNeverReplaced) {
  fs::create_directories(coinglass());
  const std::string garbage = "PAR1 half a file, cut off by a crash";
  testing::write_file(coinglass() / "coins_20261214.parquet", garbage);
  // The set-aside name ends with the clock in milliseconds: kDayMs + 700'500 = 1797207100500. The
  // half second checks that milliseconds are kept.
  clock_ = kDay + 700.5;
  set_snapshot({coin("BTC", 1.0)}, kDay + 600);
  auto rec = make();
  CapturedStdout out;
  ASSERT_TRUE(tick(*rec));
  const std::string lines = out.take();

  // The damaged bytes are renamed with that suffix and left unchanged, and a new file with only
  // the new row takes the day file's name.
  const fs::path aside = coinglass() / "coins_20261214.parquet.damaged-1797207100500";
  ASSERT_TRUE(fs::exists(aside)) << lines;
  EXPECT_EQ(testing::read_file(aside), garbage);
  EXPECT_NE(lines.find("[cg_recorder] 日文件 coins_20261214.parquet 已损坏"), std::string::npos) << lines;
  EXPECT_NE(lines.find("已改名为 coins_20261214.parquet.damaged-1797207100500"), std::string::npos) << lines;
  EXPECT_NE(lines.find("[cg_recorder] 已录 1 币"), std::string::npos) << lines;
  EXPECT_EQ(parquet::read_table(coinglass() / "coins_20261214.parquet").num_rows, 1u);
}

TEST_F(RecorderTest, ReadersSkipDamagedAndTemporaryFilesAndSayItOnce) {
  auto rec = make();
  set_snapshot({coin("BTC", 1.0)}, kDay + 300);
  ASSERT_TRUE(tick(*rec));
  // Three unreadable files go beside the one good file: a day file that is not Parquet, a
  // dot-prefixed tmp file and an already set-aside file. Only the first may be mentioned in the
  // output, and only once across the three reads.
  testing::write_file(coinglass() / "coins_20261213.parquet", "not parquet at all");
  testing::write_file(coinglass() / ".coins_20261214.parquet.tmp-12-0", "a crashed write");
  testing::write_file(coinglass() / "coins_20261212.parquet.damaged-1", "set aside before");
  CapturedStdout out;
  EXPECT_EQ(rec->load_history().size(), 1u);
  EXPECT_EQ(rec->coverage().rows, 1);
  EXPECT_EQ(coverage(coinglass()).rows, 1);
  const std::string lines = out.take();
  EXPECT_EQ(lines.find("coins_20261214"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("coins_20261212"), std::string::npos) << lines;
  const std::string said = "[cg_recorder] 跳过无法解析的日文件 coins_20261213.parquet";
  const auto first = lines.find(said);
  EXPECT_NE(first, std::string::npos) << lines;
  EXPECT_EQ(lines.find(said, first + 1), std::string::npos) << "said more than once:\n" << lines;
}

// A failed write leaves the bucket to the next tick.
TEST_F(RecorderTest, FailedWriteIsRetriedByTheNextTick) {
  // A plain file sits where the coinglass folder must go, so the write throws out of tick().
  testing::write_file(coinglass(), "a file where the folder should be");
  set_snapshot({coin("BTC", 1.0)}, kDay + 300);
  auto rec = make();
  EXPECT_ANY_THROW(tick(*rec));
  // After the failure the bucket is not marked as done, so the next tick writes it once the path
  // is usable.
  EXPECT_EQ(rec->last_bucket(), 0);
  EXPECT_EQ(rec->written_buckets(), 0);
  fs::remove(coinglass());
  EXPECT_TRUE(tick(*rec));
  EXPECT_EQ(rec->load_history().size(), 1u);
}

TEST_F(RecorderTest, ReadersSeeWholeFilesWhileTheyAreRewritten) {
  std::vector<std::string> symbols;
  for (int i = 0; i < 60; ++i) symbols.push_back("C" + std::to_string(i));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> torn{0};
  // Reads concurrently with the writes below. Every bucket has 60 rows, so a count that is not a
  // multiple of 60 means a file was seen half written.
  std::thread reader([&] {
    while (!done) {
      const auto n = load_history(coinglass()).size();
      if (n % symbols.size() != 0) ++torn;
      ++reads;
    }
  });
  CapturedStdout out;
  // Forty rewrites of the same day file, each adding one more 60-row bucket. The reader may find
  // no file before the first write, which reads as zero rows.
  for (int b = 1; b <= 40; ++b) {
    std::vector<RecordedRow> rows;
    for (const std::string& s : symbols) rows.push_back(RecordedRow{kDayMs + b * 300'000, s, {}});
    persist_rows(coinglass(), rows, 0);
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(out.take().find("跳过"), std::string::npos);
}

TEST_F(RecorderTest, TheTaskWaitsThenTicksGoesOnAfterAnErrorAndStops) {
  RecorderOptions options;
  // Millisecond timings keep the task fast. The first wait is 20 ms and ticks come every 10 ms.
  options.initial_wait = std::chrono::milliseconds(20);
  options.period = std::chrono::milliseconds(10);
  options.step = std::chrono::milliseconds(2);
  auto rec = make(options);
  set_snapshot({coin("BTC", 1.0)}, kDay + 300);
  // The first tick's snapshot read throws. The task must log that error and go on, so a later tick
  // still writes bucket 1.
  source_fails_ = true;
  CapturedStdout out;
  rec->start();
  rec->start();  // already running: nothing
  EXPECT_TRUE(rec->running());
  // Each run_until restarts the loop and drives it until the recorder reports that many written
  // buckets. A new fetch time of kDay + 600 gives a second bucket.
  run_until([&] { return rec->written_buckets() == 1; });
  set_snapshot({coin("BTC", 1.0)}, kDay + 600);
  run_until([&] { return rec->written_buckets() == 2; });
  rec->stop();
  EXPECT_FALSE(rec->running());
  // After stop, running the loop to completion returns only if the task ended and left no timer or
  // work behind.
  ctx_.restart();
  ctx_.run();  // the task ends; nothing else is left on the loop
  const std::string lines = out.take();
  // rfind at position 0 returns 0 only if the output starts with the start line, which also checks
  // that nothing was logged before it.
  EXPECT_EQ(lines.rfind("[cg_recorder] 启动快照录制 → " + coinglass().string() + "\n", 0), 0u) << lines;
  EXPECT_NE(lines.find("[cg_recorder] tick 异常: 快照读取失败\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("(累计桶#2)\n[cg_recorder] 已停止\n"), std::string::npos) << lines;
  // The start line may appear only once, proving that the second start() did nothing.
  EXPECT_EQ(lines.find("启动快照录制", lines.find("启动快照录制") + 1), std::string::npos) << "started twice:\n" << lines;
}

// DuckDB reads a recorded day file exactly as our reader does.
TEST_F(RecorderTest, DuckDbReadsTheDayFileIdentically) {
  // Cross-checks the writer against an external reader and is skipped when that tool is not set
  // up.
  const auto tool = parquet::test::pqdump_tool();
  if (!tool) GTEST_SKIP() << "needs ORVEX_PQDUMP_TESTS=1, node and an installed pqdump tool";
  auto rec = make();
  Json partial = coin("SOL", 150.25);
  partial.erase("market_cap_usd");
  set_snapshot({coin("BTC", 100123.5), coin("ETH", 4000.125), partial}, kDay + 300);
  ASSERT_TRUE(tick(*rec));
  set_snapshot({coin("BTC", 1e-7), coin("ETH", 12345678.9)}, kDay + 600);
  ASSERT_TRUE(tick(*rec));
  const fs::path file = coinglass() / "coins_20261214.parquet";
  const parquet::Table ours = parquet::read_table(file);
  std::vector<parquet::Type> types{parquet::Type::Int64, parquet::Type::String};
  types.resize(2 + kValueColumns, parquet::Type::Double);
  parquet::Table duck = parquet::test::table_from_csv(parquet::test::run_pqdump(*tool, "duckdb-csv", file), types);
  // The CSV dump cannot express nullability, so it is copied from our table before the comparison.
  // Values and null cells must still match.
  for (std::size_t i = 0; i < duck.columns.size(); ++i) duck.columns[i].nullable = ours.columns[i].nullable;
  parquet::test::expect_same_table(ours, duck);
  // Three coins in the first bucket and two in the second give 5 rows, including SOL's null market
  // cap.
  EXPECT_EQ(ours.num_rows, 5u);
}

}  // namespace
}  // namespace orvex::derivatives
