// Candle and funding history against local stand-ins for the Binance klines
// and Hyperliquid info APIs: paging, rate limits, errors, the cache rules
// and what a failure leaves on disk.
#include "market/history.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "core/pyfmt.hpp"
#include "fake_http.hpp"
#include "parquet/parquet.hpp"
#include "test_support.hpp"

namespace orvex::market {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

constexpr std::int64_t kStep = 300'000;           // 5 minutes
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kT0 = 1'699'999'200'000;  // on an hour boundary

// The stand-in market: a deterministic close for every open time.
double close_at(std::int64_t t) { return 100.0 + static_cast<double>((t / kStep) % 997) * 0.25; }
double rate_at(std::int64_t t) { return 1e-5 * static_cast<double>((t / kHour) % 7) - 2e-5; }

Json kline_row(std::int64_t t, double close) {
  using pyfmt::repr;
  return Json::array({t, repr(close - 0.5), repr(close + 1.0), repr(close - 1.0), repr(close), "12.5", t + kStep - 1,
                      "1250.0", 42, "6.0", "600.0", "0"});
}

// Binance's klines endpoint over bars at kStep from `first` to `last`. The
// bar opened at `forming` (if any) has not closed: its close is not final.
FakeResponse klines_reply(const FakeRequest& req, std::int64_t first, std::int64_t last,
                          std::int64_t forming = -1) {
  const std::int64_t start = std::stoll(req.param("startTime").value_or("0"));
  const std::int64_t end = std::stoll(req.param("endTime").value_or("0"));
  const auto limit = static_cast<std::size_t>(std::stoll(req.param("limit").value_or("500")));
  Json rows = Json::array();
  for (std::int64_t t = std::max(first, start); t <= std::min(last, end) && rows.size() < limit; t += kStep)
    rows.push_back(kline_row(t, close_at(t) + (t == forming ? 50.0 : 0.0)));
  return FakeResponse{200, dump_json(rows), {}};
}

FakeHttpServer::Handler market(std::int64_t first, std::int64_t last) {
  return [first, last](const FakeRequest& req, std::size_t) { return klines_reply(req, first, last); };
}

// Hyperliquid's fundingHistory over hourly rates from `first` to `last`, as
// its documentation describes it: the entries of the asked window, oldest
// first, at most 500 counted forward from startTime.
FakeResponse funding_reply(const FakeRequest& req, std::int64_t first, std::int64_t last) {
  Json body = Json::parse(req.body);
  const std::int64_t start = body.at("startTime").get<std::int64_t>();
  const std::int64_t end = body.at("endTime").get<std::int64_t>();
  std::vector<std::int64_t> times;
  for (std::int64_t t = first; t <= last; t += kHour)
    if (t >= start && t <= end) times.push_back(t);
  if (times.size() > 500) times.resize(500);
  Json rows = Json::array();
  for (std::int64_t t : times)
    rows.push_back({{"coin", body.at("coin")}, {"fundingRate", pyfmt::repr(rate_at(t))}, {"premium", "0.0001"},
                    {"time", t}});
  return FakeResponse{200, dump_json(rows), {}};
}

parquet::Candles candles(const std::vector<std::int64_t>& times, double close_offset) {
  parquet::Candles c;
  for (std::int64_t t : times) {
    double close = close_at(t) + close_offset;
    c.t.push_back(t);
    c.o.push_back(close);
    c.h.push_back(close + 1.0);
    c.l.push_back(close - 1.0);
    c.c.push_back(close);
    c.v.push_back(1.0);
  }
  return c;
}

std::vector<std::int64_t> grid(std::int64_t first, std::int64_t last, std::int64_t step = kStep) {
  std::vector<std::int64_t> out;
  for (std::int64_t t = first; t <= last; t += step) out.push_back(t);
  return out;
}

class HistoryTest : public ::testing::Test {
 protected:
  void serve(FakeHttpServer::Handler handler) {
    server_ = std::make_unique<FakeHttpServer>(std::move(handler));
    env_ = std::make_unique<testing::ScopedEnv>();
    env_->set("BINANCE_FAPI_URL", server_->url());
    env_->set("HL_INFO_URL", server_->url("/info"));
  }
  HistoryOptions options() {
    HistoryOptions o;
    o.sleep = [this](double s) { waits_.push_back(s); };
    if (now_) o.now = [this] { return *now_; };
    return o;
  }
  std::vector<FakeRequest> requests() const { return server_->requests(); }
  fs::path btc_5m() const { return dir_ / "BTC_5m_bt.parquet"; }

  testing::TempDir dir_;
  std::vector<double> waits_;
  std::optional<std::int64_t> now_;  // unset: the system clock
  std::unique_ptr<FakeHttpServer> server_;
  std::unique_ptr<testing::ScopedEnv> env_;
};

// ---------------------------------------------------------------- klines fetch

TEST_F(HistoryTest, KlinesPageForwardUntilAShortPage) {
  struct Case {
    std::string name;
    std::int64_t available;  // bars the market has from kT0 on
    std::int64_t end;
    std::vector<std::int64_t> starts;  // startTime of each request
  };
  const std::int64_t far_end = kT0 + 5000 * kStep;
  std::vector<Case> cases = {
      {"1499 rows end paging", 1499, far_end, {kT0}},
      {"1500 rows ask again", 1500, far_end, {kT0, kT0 + 1500 * kStep}},
      {"three pages", 3001, far_end, {kT0, kT0 + 1500 * kStep, kT0 + 3000 * kStep}},
      {"cursor reaching the end stops", 1500, kT0 + 1499 * kStep, {kT0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    waits_.clear();
    serve(market(kT0, kT0 + (c.available - 1) * kStep));
    parquet::Candles got = fetch_binance_klines("BTC-PERP", "5m", kT0, c.end, options());

    auto reqs = requests();
    ASSERT_EQ(reqs.size(), c.starts.size());
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(reqs[i].method, "GET");
      EXPECT_EQ(reqs[i].path, "/fapi/v1/klines");
      EXPECT_EQ(reqs[i].param("symbol"), "BTCUSDT");
      EXPECT_EQ(reqs[i].param("interval"), "5m");
      EXPECT_EQ(reqs[i].param("startTime"), std::to_string(c.starts[i]));
      EXPECT_EQ(reqs[i].param("endTime"), std::to_string(c.end));
      EXPECT_EQ(reqs[i].param("limit"), "1500");
    }
    EXPECT_EQ(waits_, std::vector<double>(c.starts.size() - 1, 0.28));
    const std::int64_t rows = std::min(c.available, (c.end - kT0) / kStep + 1);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(rows));
    for (std::size_t i = 0; i < got.size(); ++i) {
      const std::int64_t t = kT0 + static_cast<std::int64_t>(i) * kStep;
      ASSERT_EQ(got.t[i], t);
      ASSERT_EQ(got.c[i], close_at(t));
      ASSERT_EQ(got.h[i], close_at(t) + 1.0);
      ASSERT_EQ(got.v[i], 12.5);
    }
  }
}

TEST_F(HistoryTest, KlinesRateLimitWaitsThenAsksForTheSamePage) {
  struct Case {
    int status;
    std::optional<std::string> retry_after;
    double wait;
  };
  std::vector<Case> cases = {
      {429, "3", 3.0},
      {418, "0.5", 0.5},
      {429, "60", 60.0},  // the longest wait served
      {429, std::nullopt, 1.0},  // back-off of the first attempt
      {429, "later", 1.0},       // not a number: back-off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.retry_after));
    waits_.clear();
    serve([&c](const FakeRequest& req, std::size_t index) {
      if (index == 0) {
        FakeResponse r{c.status, R"({"code":-1003})", {}};
        if (c.retry_after) r.headers.emplace_back("Retry-After", *c.retry_after);
        return r;
      }
      return klines_reply(req, kT0, kT0 + 9 * kStep);
    });
    parquet::Candles got = fetch_binance_klines("BTC-PERP", "5m", kT0, kT0 + 9 * kStep, options());
    EXPECT_EQ(got.size(), 10u);
    EXPECT_EQ(waits_, std::vector<double>{c.wait});
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, reqs[1].target);
  }
}

TEST_F(HistoryTest, KlinesRateLimitGivesUpAfterFiveAttempts) {
  serve([](const FakeRequest&, std::size_t) { return FakeResponse{429, "{}", {}}; });
  try {
    fetch_binance_klines("BTC-PERP", "1h", kT0, kT0 + 100 * kHour, options());
    FAIL() << "no error";
  } catch (const HistoryError& e) {
    EXPECT_STREQ(e.what(), "Binance BTCUSDT 1h 限频重试 5 次仍失败");
  }
  EXPECT_EQ(waits_, (std::vector<double>{1, 2, 4, 8, 16}));
  EXPECT_EQ(server_->request_count(), 5u);
}

TEST_F(HistoryTest, KlinesRetryAfterBeyondTheCapFailsWithoutWaiting) {
  struct Case {
    int status;
    std::string retry_after;
    std::string error;
  };
  std::vector<Case> cases = {
      {429, "60.5", "Binance BTCUSDT 5m 限频要求等待 60.5 秒，超过上限 60.0 秒，放弃获取"},
      {418, "7200", "Binance BTCUSDT 5m 限频要求等待 7200.0 秒，超过上限 60.0 秒，放弃获取"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retry_after);
    waits_.clear();
    serve([&c](const FakeRequest&, std::size_t) {
      FakeResponse r{c.status, R"({"code":-1003})", {}};
      r.headers.emplace_back("Retry-After", c.retry_after);
      return r;
    });
    try {
      fetch_binance_klines("BTC-PERP", "5m", kT0, kT0 + 9 * kStep, options());
      ADD_FAILURE() << "no error";
    } catch (const HistoryError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    EXPECT_TRUE(waits_.empty());
    EXPECT_EQ(server_->request_count(), 1u);
  }
}

TEST_F(HistoryTest, KlinesOtherErrorStatusFailsAtOnce) {
  for (int status : {400, 403, 500, 503}) {
    SCOPED_TRACE(status);
    waits_.clear();
    // The first page succeeds in full, the second is refused: nothing is returned.
    serve([status](const FakeRequest& req, std::size_t index) {
      if (index == 0) return klines_reply(req, kT0, kT0 + 2000 * kStep);
      return FakeResponse{status, R"({"code":-1121,"msg":"Invalid symbol."})", {}};
    });
    try {
      fetch_binance_klines("BTC-PERP", "5m", kT0, kT0 + 2000 * kStep, options());
      ADD_FAILURE() << "no error";
    } catch (const net::HttpError& e) {
      EXPECT_EQ(e.status(), status);
    }
    EXPECT_EQ(server_->request_count(), 2u);
    EXPECT_EQ(waits_, std::vector<double>{0.28});  // only the pause between the pages
  }
}

TEST_F(HistoryTest, KlinesWithoutRowsFail) {
  const std::int64_t end = kT0 + 50 * kStep;
  const std::string expected =
      "Binance 未返回 ETHUSDT 5m 数据（" + std::to_string(kT0) + "~" + std::to_string(end) + "）";
  for (std::string body : {"[]", "{}", "not json", "null"}) {
    SCOPED_TRACE(body);
    serve([body](const FakeRequest&, std::size_t) { return FakeResponse{200, body, {}}; });
    try {
      fetch_binance_klines("ETH-PERP", "5m", kT0, end, options());
      ADD_FAILURE() << "no error";
    } catch (const HistoryError& e) {
      EXPECT_EQ(e.what(), expected);
    }
    EXPECT_EQ(server_->request_count(), 1u);
  }
}

TEST_F(HistoryTest, KlinesAreSortedAndTheFirstRowOfARepeatedTimeWins) {
  serve([](const FakeRequest&, std::size_t) {
    Json rows = Json::array({kline_row(kT0 + kStep, 2.0), kline_row(kT0, 1.0), kline_row(kT0 + kStep, 99.0),
                             kline_row(kT0 + 2 * kStep, 3.0)});
    return FakeResponse{200, dump_json(rows), {}};
  });
  parquet::Candles got = fetch_binance_klines("BTC-PERP", "5m", kT0, kT0 + 10 * kStep, options());
  EXPECT_EQ(got.t, (std::vector<std::int64_t>{kT0, kT0 + kStep, kT0 + 2 * kStep}));
  EXPECT_EQ(got.c, (std::vector<double>{1.0, 2.0, 3.0}));
}

TEST_F(HistoryTest, KlinesWithUnreadableRowsFail) {
  for (std::string row : {R"([1,"1","2","0.5","abc","1"])", R"([1,"1","2"])", R"(["x","1","2","0.5","1","1"])",
                          R"({"t":1})"}) {
    SCOPED_TRACE(row);
    serve([row](const FakeRequest&, std::size_t) { return FakeResponse{200, "[" + row + "]", {}}; });
    EXPECT_THROW(fetch_binance_klines("BTC-PERP", "5m", kT0, kT0 + kStep, options()), HistoryError);
  }
}

// ---------------------------------------------------------------- cached klines

TEST_F(HistoryTest, CacheAnswersWhenItCoversTheRangeAndRefetchesTheWholeRangeOtherwise) {
  const std::int64_t start = kT0 + 10 * kStep;
  const std::int64_t end = kT0 + 100 * kStep;
  struct Case {
    std::string name;
    std::vector<std::int64_t> file_times;
    bool force_reload;
    bool fetches;
  };
  std::vector<std::int64_t> short_by_1ms = grid(start, end - 2 * kStep);
  short_by_1ms.push_back(end - kStep - 1);
  std::vector<Case> cases = {
      {"newest exactly end minus one interval", grid(start, end - kStep), false, false},
      {"newest one ms older", short_by_1ms, false, true},
      {"oldest one ms after start", grid(start + 1, end), false, true},
      {"covering file with force_reload", grid(start, end), true, true},
      {"empty file", {}, false, true},
      {"no file", {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(btc_5m());
    if (c.name != "no file") parquet::write_candles(btc_5m(), candles(c.file_times, 0.0));
    serve(market(kT0, kT0 + 200 * kStep));

    BarSeries got = history_5m(dir_.path(), "BTC-PERP", start, end, c.force_reload, options());
    auto reqs = requests();
    if (!c.fetches) {
      EXPECT_TRUE(reqs.empty());
      EXPECT_EQ(got.t, c.file_times);
      continue;
    }
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].param("startTime"), std::to_string(start));  // the whole range, not the gap
    EXPECT_EQ(reqs[0].param("endTime"), std::to_string(end));
    EXPECT_EQ(got.t.front(), start);
    EXPECT_EQ(got.t.back(), end);
    EXPECT_GE(got.size(), 91u);
    EXPECT_TRUE(std::is_sorted(got.t.begin(), got.t.end()));
    EXPECT_EQ(std::adjacent_find(got.t.begin(), got.t.end()), got.t.end());
  }
}

TEST_F(HistoryTest, FetchedRowsMergeIntoTheFileAndFileRowsWin) {
  const std::int64_t start = kT0 + 100 * kStep;
  const std::int64_t end = kT0 + 200 * kStep;
  const std::int64_t older = kT0;  // outside the asked range: must survive the rewrite
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    std::vector<std::int64_t> file_times = grid(start, start + 20 * kStep);
    file_times.insert(file_times.begin(), older);
    parquet::write_candles(btc_5m(), candles(file_times, 1000.0));  // marked: close + 1000
    serve(market(kT0, kT0 + 300 * kStep));

    BarSeries got = history_5m(dir_.path(), "BTC-PERP", start, end, force, options());
    ASSERT_EQ(server_->request_count(), 1u);
    ASSERT_EQ(got.t, grid(start, end));
    for (std::size_t i = 0; i < got.size(); ++i) {
      const double offset = got.t[i] <= start + 20 * kStep ? 1000.0 : 0.0;
      ASSERT_EQ(got.c[i], close_at(got.t[i]) + offset) << "row " << i;
    }
    parquet::Candles disk = parquet::read_candles(btc_5m());
    std::vector<std::int64_t> expected = grid(start, end);
    expected.insert(expected.begin(), older);
    EXPECT_EQ(disk.t, expected);
    EXPECT_EQ(disk.c.front(), close_at(older) + 1000.0);
    EXPECT_EQ(disk.c[1], close_at(start) + 1000.0);
    EXPECT_EQ(disk.c.back(), close_at(end));
  }
}

// A candle still forming at the fetch time would otherwise stay in the file
// for good: file rows win every later merge, force_reload included.
TEST_F(HistoryTest, CandlesStillFormingAreNeverStored) {
  struct Case {
    std::string name;
    bool explicit_end;  // the later call names its end instead of "now"
    bool force_reload;
  };
  std::vector<Case> cases = {
      {"later call up to now", false, false},
      {"later call with force_reload", true, true},
  };
  const std::int64_t forming = kT0 + 50 * kStep;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(btc_5m());
    now_ = forming + 1000;  // a second into candle 50
    // The market as it stands at the asked end, which is now here.
    serve([](const FakeRequest& req, std::size_t) {
      const std::int64_t now = std::stoll(req.param("endTime").value_or("0"));
      const std::int64_t open = (now - kT0) / kStep * kStep + kT0;
      return klines_reply(req, kT0, open, open);
    });
    BarSeries got = history_5m(dir_.path(), "BTC-PERP", kT0, 0, false, options());
    EXPECT_EQ(got.t, grid(kT0, forming - kStep));
    EXPECT_EQ(parquet::read_candles(btc_5m()).t, grid(kT0, forming - kStep));
    // Still within candle 50: everything closed is on disk, nothing to ask.
    now_ = forming + kStep - 1;
    EXPECT_EQ(history_5m(dir_.path(), "BTC-PERP", kT0, 0, false, options()).t, grid(kT0, forming - kStep));
    EXPECT_EQ(server_->request_count(), 1u);

    now_ = forming + kStep + 1000;  // candle 50 has closed, 51 is forming
    got = history_5m(dir_.path(), "BTC-PERP", kT0, c.explicit_end ? *now_ : 0, c.force_reload, options());
    EXPECT_EQ(server_->request_count(), 2u);
    ASSERT_EQ(got.t, grid(kT0, forming));
    EXPECT_EQ(got.c.back(), close_at(forming));  // the final close
    parquet::Candles disk = parquet::read_candles(btc_5m());
    ASSERT_EQ(disk.t, grid(kT0, forming));
    EXPECT_EQ(disk.c.back(), close_at(forming));
  }
}

// Paging that ends before the range is done is logged, and the rows do not
// go into the file: merged with rows already there they would make it look
// as if it covered the range, gap and all.
TEST_F(HistoryTest, KlinesThatStopShortAreLoggedAndNotCached) {
  const std::int64_t end = kT0 + 2000 * kStep;
  struct Case {
    std::string name;
    FakeHttpServer::Handler handler;
    std::string reason;  // the paging line, when paging stopped early
  };
  std::vector<Case> cases = {
      {"unreadable page",
       [](const FakeRequest& req, std::size_t i) {
         return i == 0 ? klines_reply(req, kT0, kT0 + 3000 * kStep) : FakeResponse{200, "<html>busy</html>", {}};
       },
       "[feed] Binance BTCUSDT 5m 分页提前结束: 第 2 页无法解析"},
      {"page not moving forward",
       [](const FakeRequest&, std::size_t) {
         Json rows = Json::array();
         for (std::int64_t t : grid(kT0, kT0 + 1499 * kStep)) rows.push_back(kline_row(t, close_at(t)));
         return FakeResponse{200, dump_json(rows), {}};
       },
       "[feed] Binance BTCUSDT 5m 分页提前结束: 第 2 页未向前推进"},
      {"short page before the end",
       [](const FakeRequest& req, std::size_t) { return klines_reply(req, kT0, kT0 + 1200 * kStep); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file holds the end of the range but not its start.
    parquet::write_candles(btc_5m(), candles(grid(kT0 + 1800 * kStep, end), 0.0));
    const std::string before = testing::read_file(btc_5m());
    serve(c.handler);

    testing::CapturedStdout out;
    BarSeries got = history_5m(dir_.path(), "BTC-PERP", kT0, end, false, options());
    const std::string log = out.take();
    EXPECT_EQ(got.t.front(), kT0);  // what came back is still answered
    EXPECT_EQ(got.t.back(), end);
    if (!c.reason.empty()) {
      EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    }
    EXPECT_NE(log.find("[feed] Binance BTCUSDT 5m 历史不完整（" + std::to_string(kT0) + "~" + std::to_string(end)),
              std::string::npos)
        << log;
    EXPECT_EQ(testing::read_file(btc_5m()), before);

    // Not covered: the next call asks again, and a whole answer is kept.
    serve(market(kT0, kT0 + 3000 * kStep));
    EXPECT_EQ(history_5m(dir_.path(), "BTC-PERP", kT0, end, false, options()).t, grid(kT0, end));
    EXPECT_EQ(server_->request_count(), 2u);
    EXPECT_EQ(parquet::read_candles(btc_5m()).t, grid(kT0, end));
  }
}

TEST_F(HistoryTest, RangeNeedsAtLeastTwoBars) {
  const std::int64_t start = kT0;
  parquet::write_candles(btc_5m(), candles(grid(kT0, kT0 + 10 * kStep), 0.0));
  serve(market(kT0, kT0));  // must not be asked: the file covers both ranges
  try {
    history_5m(dir_.path(), "BTC-PERP", start, start + kStep - 1, false, options());
    FAIL() << "no error";
  } catch (const HistoryError& e) {
    EXPECT_EQ(e.what(),
              "范围内数据不足（1 bar）：" + std::to_string(start) + "~" + std::to_string(start + kStep - 1));
  }
  BarSeries two = history_5m(dir_.path(), "BTC-PERP", start, start + kStep, false, options());
  EXPECT_EQ(two.t, (std::vector<std::int64_t>{start, start + kStep}));
  EXPECT_EQ(two.h, (std::vector<double>{close_at(start) + 1.0, close_at(start + kStep) + 1.0}));
  EXPECT_EQ(two.l, (std::vector<double>{close_at(start) - 1.0, close_at(start + kStep) - 1.0}));
  EXPECT_EQ(server_->request_count(), 0u);
}

TEST_F(HistoryTest, FailedFetchLeavesTheCacheFileUntouched) {
  struct Case {
    std::string name;
    FakeHttpServer::Handler handler;
  };
  std::vector<Case> cases = {
      {"error status", [](const FakeRequest&, std::size_t) { return FakeResponse{500, "boom", {}}; }},
      {"rate limited", [](const FakeRequest&, std::size_t) { return FakeResponse{429, "{}", {}}; }},
      {"banned for hours",
       [](const FakeRequest&, std::size_t) {
         return FakeResponse{418, "{}", {{"Retry-After", "7200"}}};
       }},
      {"no rows", [](const FakeRequest&, std::size_t) { return FakeResponse{200, "[]", {}}; }},
      {"unreadable row", [](const FakeRequest&, std::size_t) { return FakeResponse{200, R"([[1,"x"]])", {}}; }},
      {"second page refused",
       [](const FakeRequest& req, std::size_t i) {
         return i == 0 ? klines_reply(req, kT0, kT0 + 3000 * kStep) : FakeResponse{502, "", {}};
       }},
  };
  parquet::write_candles(btc_5m(), candles(grid(kT0 + 500 * kStep, kT0 + 600 * kStep), 0.0));
  const std::string before = testing::read_file(btc_5m());
  const auto mtime = fs::last_write_time(btc_5m());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.handler);
    EXPECT_ANY_THROW(history_5m(dir_.path(), "BTC-PERP", kT0, kT0 + 3000 * kStep, false, options()));
    EXPECT_GE(server_->request_count(), 1u);
    EXPECT_EQ(testing::read_file(btc_5m()), before);
    EXPECT_EQ(fs::last_write_time(btc_5m()), mtime);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator{}), 1)
        << "a temporary file was left behind";
  }
}

TEST_F(HistoryTest, CacheFileNamesAndBinanceSymbols) {
  struct Case {
    std::string symbol;
    std::string interval;
    std::string file;
    std::string bsym;
  };
  std::vector<Case> cases = {
      {"BTC-PERP", "5m", "BTC_5m_bt.parquet", "BTCUSDT"},
      {"ETH-PERP", "1h", "ETH_1h_bt.parquet", "ETHUSDT"},
      {"sol-PERP", "4h", "SOL_4h_bt.parquet", "SOLUSDT"},
      {"DOGE", "1d", "DOGE_1d_bt.parquet", "DOGEUSDT"},
  };
  const fs::path data = dir_ / "nested" / "data";  // created on demand
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol);
    const std::int64_t step = interval_ms(c.interval);
    serve([step](const FakeRequest&, std::size_t) {
      Json rows = Json::array();
      for (int i = 0; i < 3; ++i) rows.push_back(kline_row(kT0 + i * step, 1.0 + i));
      return FakeResponse{200, dump_json(rows), {}};
    });
    BarSeries got = history_klines(data, c.symbol, c.interval, kT0, kT0 + 2 * step, false, options());
    EXPECT_EQ(got.size(), 3u);
    EXPECT_TRUE(fs::exists(data / c.file));
    EXPECT_EQ(klines_cache_path(data, c.symbol, c.interval), data / c.file);
    EXPECT_EQ(binance_symbol(c.symbol), c.bsym);
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].param("symbol"), c.bsym);
    EXPECT_EQ(reqs[0].param("interval"), c.interval);
  }
  EXPECT_EQ(funding_cache_path(data, "kPEPE-PERP"), data / "kPEPE_funding.parquet");  // coin as written
  EXPECT_EQ(funding_cache_path(data, "BTC-PERP"), data / "BTC_funding.parquet");
}

TEST(HistoryNames, NamesThatWouldLeaveTheDataDirectoryAreRefused) {
  const fs::path data = "data";
  for (std::string symbol : {"../x-PERP", "..-PERP", "a/b-PERP", "-PERP", ".hidden-PERP"}) {
    SCOPED_TRACE(symbol);
    EXPECT_THROW(klines_cache_path(data, symbol, "5m"), std::invalid_argument);
    EXPECT_THROW(funding_cache_path(data, symbol), std::invalid_argument);
  }
  for (std::string interval : {"", "..", "../5m", "5m/x"}) {
    SCOPED_TRACE(interval);
    EXPECT_THROW(klines_cache_path(data, "BTC-PERP", interval), std::invalid_argument);
  }
}

TEST(HistoryNames, IntervalLengths) {
  std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"1m", 60'000},       {"5m", 300'000},        {"15m", 900'000},     {"30m", 1'800'000},
      {"1h", 3'600'000},    {"4h", 14'400'000},     {"1d", 86'400'000},   {"2h", 300'000},
      {"1w", 300'000},      {"", 300'000},
  };
  for (const auto& [interval, ms] : cases) EXPECT_EQ(interval_ms(interval), ms) << interval;
}

// ---------------------------------------------------------------- funding

TEST_F(HistoryTest, FundingPagesForwardUntilTheEnd) {
  struct Case {
    std::string name;
    std::int64_t data_first;  // the exchange's oldest funding time
    std::vector<std::int64_t> starts;
    std::size_t rows;
  };
  const std::int64_t start = kT0;
  const std::int64_t end = kT0 + 1200 * kHour;
  std::vector<Case> cases = {
      // 1201 hours: pages of 500, 500 and 201, each from just after the
      // newest entry of the one before.
      {"three pages", start, {start, start + 499 * kHour + 1, start + 999 * kHour + 1}, 1201},
      // History begins after the start: 500, then the remaining 201.
      {"history begins later", start + 500 * kHour, {start, start + 999 * kHour + 1}, 701},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "BTC_funding.parquet");
    serve([&c, end](const FakeRequest& req, std::size_t) { return funding_reply(req, c.data_first, end); });
    FundingSeries got = history_funding(dir_.path(), "BTC-PERP", start, end, false, options());

    auto reqs = requests();
    ASSERT_EQ(reqs.size(), c.starts.size());
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(reqs[i].method, "POST");
      EXPECT_EQ(reqs[i].path, "/info");
      const Json body = Json::parse(reqs[i].body);
      EXPECT_EQ(body.at("type"), "fundingHistory");
      EXPECT_EQ(body.at("coin"), "BTC");
      EXPECT_EQ(body.at("startTime"), c.starts[i]);
      EXPECT_EQ(body.at("endTime"), end);
    }
    ASSERT_EQ(got.size(), c.rows);
    EXPECT_EQ(got.t, grid(c.data_first, end, kHour));
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got.r[i], rate_at(got.t[i]));

    parquet::Table disk = parquet::read_table(dir_ / "BTC_funding.parquet");
    ASSERT_EQ(disk.columns.size(), 2u);
    EXPECT_EQ(disk.columns[0].name, "t");
    EXPECT_EQ(disk.columns[1].name, "r");
    EXPECT_EQ(disk.int64("t"), got.t);
    EXPECT_EQ(disk.doubles("r"), got.r);
  }
}

TEST_F(HistoryTest, FundingThatStopsShortIsLoggedAndNotCached) {
  const std::int64_t start = kT0;
  const std::int64_t end = kT0 + 1200 * kHour;
  const fs::path file = dir_ / "BTC_funding.parquet";
  struct Case {
    std::string name;
    FakeHttpServer::Handler handler;
    std::size_t requests;
    std::string reason;  // the paging line, when paging stopped early
  };
  std::vector<Case> cases = {
      {"unreadable page",
       [end](const FakeRequest& req, std::size_t i) {
         return i == 0 ? funding_reply(req, kT0, end) : FakeResponse{200, "not json", {}};
       },
       2, "[feed] HL BTC 资金费率分页提前结束: 第 2 页无法解析"},
      {"page not moving forward",
       [end](const FakeRequest& req, std::size_t) {
         FakeRequest from_start = req;  // the server ignores startTime
         Json body = Json::parse(req.body);
         body["startTime"] = kT0;
         from_start.body = dump_json(body);
         return funding_reply(from_start, kT0, end);
       },
       2, "[feed] HL BTC 资金费率分页提前结束: 第 2 页未向前推进"},
      {"short page before the end",
       [](const FakeRequest& req, std::size_t) { return funding_reply(req, kT0, kT0 + 300 * kHour); }, 1, ""},
      {"full page, then nothing",
       [](const FakeRequest& req, std::size_t) { return funding_reply(req, kT0, kT0 + 499 * kHour); }, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file holds the end of the range but not its start.
    parquet::Table table;
    table.add(parquet::Column::of_int64("t", grid(start + 1100 * kHour, end, kHour)));
    table.add(parquet::Column::of_double("r", std::vector<double>(101, 0.5)));
    parquet::write_table(file, table);
    const std::string before = testing::read_file(file);
    serve(c.handler);

    testing::CapturedStdout out;
    FundingSeries got = history_funding(dir_.path(), "BTC-PERP", start, end, false, options());
    const std::string log = out.take();
    EXPECT_EQ(server_->request_count(), c.requests);
    EXPECT_EQ(got.t.front(), start);
    EXPECT_EQ(got.t.back(), end);
    if (!c.reason.empty()) {
      EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    }
    EXPECT_NE(log.find("[feed] HL BTC 资金费率历史不完整（" + std::to_string(start) + "~" + std::to_string(end)),
              std::string::npos)
        << log;
    EXPECT_EQ(testing::read_file(file), before);
  }
}

TEST_F(HistoryTest, FundingCacheRules) {
  const std::int64_t start = kT0 + 10 * kHour;
  const std::int64_t end = kT0 + 40 * kHour;
  auto write_file = [this](const std::vector<std::int64_t>& t, double r) {
    parquet::Table table;
    table.add(parquet::Column::of_int64("t", t));
    table.add(parquet::Column::of_double("r", std::vector<double>(t.size(), r)));
    parquet::write_table(dir_ / "BTC_funding.parquet", table);
  };
  struct Case {
    std::string name;
    std::vector<std::int64_t> file_times;
    bool force_reload;
    bool fetches;
    std::vector<std::int64_t> expected;
    std::optional<std::int64_t> now{};  // unset: the system clock, long after the end
  };
  std::vector<std::int64_t> short_by_1ms = grid(start, end - 2 * kHour, kHour);
  short_by_1ms.push_back(end - kHour - 1);
  std::vector<std::int64_t> merged_1ms = grid(start, end, kHour);
  merged_1ms.insert(merged_1ms.end() - 2, end - kHour - 1);
  std::vector<Case> cases = {
      {"newest one interval before the end", grid(start, end - kHour, kHour), false, false,
       grid(start, end - kHour, kHour)},
      {"newest one ms older", short_by_1ms, false, true, merged_1ms},
      {"newest long before the end", grid(start, start + 5 * kHour, kHour), false, true, grid(start, end, kHour)},
      {"oldest row after the start", grid(start + kHour, end, kHour), false, true, grid(start, end, kHour)},
      {"force_reload", grid(start, end, kHour), true, true, grid(start, end, kHour)},
      // The end lies ahead: rows up to now cover it.
      {"end ahead of now", grid(start, start + 20 * kHour, kHour), false, false,
       grid(start, start + 20 * kHour, kHour), start + 20 * kHour + kHour / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = c.now;
    write_file(c.file_times, 0.5);  // a rate no exchange reply carries
    serve([end](const FakeRequest& req, std::size_t) { return funding_reply(req, kT0, end); });
    FundingSeries got = history_funding(dir_.path(), "BTC-PERP", start, end, c.force_reload, options());
    EXPECT_EQ(server_->request_count(), c.fetches ? 1u : 0u);
    ASSERT_EQ(got.t, c.expected);
    for (std::size_t i = 0; i < got.size(); ++i) {
      const bool from_file = std::binary_search(c.file_times.begin(), c.file_times.end(), got.t[i]);
      ASSERT_EQ(got.r[i], from_file ? 0.5 : rate_at(got.t[i])) << got.t[i];  // file rows win
    }
  }
}

TEST_F(HistoryTest, FundingFailuresLeaveTheFileUntouched) {
  const std::int64_t start = kT0;
  const std::int64_t end = kT0 + 10 * kHour;
  const fs::path file = dir_ / "BTC_funding.parquet";
  parquet::Table table;
  table.add(parquet::Column::of_int64("t", {end + kHour}));
  table.add(parquet::Column::of_double("r", {0.5}));
  parquet::write_table(file, table);
  const std::string before = testing::read_file(file);

  serve([](const FakeRequest&, std::size_t) { return FakeResponse{200, "[]", {}}; });
  try {
    history_funding(dir_.path(), "BTC-PERP", start, end, false, options());
    FAIL() << "no error";
  } catch (const HistoryError& e) {
    EXPECT_EQ(e.what(),
              "HL API 未返回 BTC 资金费率历史（" + std::to_string(start) + "~" + std::to_string(end) + "）");
  }
  serve([](const FakeRequest&, std::size_t) { return FakeResponse{500, "down", {}}; });
  try {
    history_funding(dir_.path(), "BTC-PERP", start, end, false, options());
    FAIL() << "no error";
  } catch (const net::HttpError& e) {
    EXPECT_EQ(e.status(), 500);
  }
  serve([](const FakeRequest&, std::size_t) { return FakeResponse{200, R"([{"time":"x"}])", {}}; });
  EXPECT_THROW(history_funding(dir_.path(), "BTC-PERP", start, end, false, options()), HistoryError);
  EXPECT_EQ(testing::read_file(file), before);
}

}  // namespace
}  // namespace orvex::market
