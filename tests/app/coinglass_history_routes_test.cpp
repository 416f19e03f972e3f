// The recorded Coinglass history through the real server: the route reads
// the day files of the data directory whether or not the recorder runs, and
// the recorder itself starts only with a Coinglass key and stops with the
// server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../market/fake_http.hpp"
#include "app/application.hpp"
#include "derivatives/recorder.hpp"
#include "server_harness.hpp"

namespace orvex::app {
namespace {

using derivatives::RecordedRow;
using testing::CapturedStdout;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::ServerHarness;

// 2026-12-14 00:00:00 UTC.
constexpr std::int64_t kDayMs = 1'797'206'400'000;
constexpr std::int64_t kBucket = 300'000;

RecordedRow row(std::int64_t t, const std::string& symbol, double price) {
  RecordedRow r{t, symbol, {}};
  r.values.fill(price);
  return r;
}

// BTC at five buckets (the last without a market cap), ETH at two, across
// two days.
void record_history(const std::filesystem::path& data_dir) {
  const std::filesystem::path dir = data_dir / "coinglass";
  std::vector<RecordedRow> day1, day2;
  for (int i = 1; i <= 3; ++i) day1.push_back(row(kDayMs + i * kBucket, "BTC", 100.0 + i));
  day1.push_back(row(kDayMs + 1 * kBucket, "ETH", 10.0));
  day1.push_back(row(kDayMs + 2 * kBucket, "ETH", 11.0));
  day2.push_back(row(kDayMs + 86'400'000, "BTC", 104.0));
  RecordedRow last = row(kDayMs + 86'400'000 + kBucket, "BTC", 105.0);
  last.values[11] = std::nullopt;  // mcap_usd
  day2.push_back(last);
  derivatives::persist_rows(dir, day2, 0);
  derivatives::persist_rows(dir, day1, 0);
}

std::vector<std::string> keys_of(const Json& rows) {
  std::vector<std::string> out;
  for (const Json& r : rows) out.push_back(r.at("symbol").get<std::string>() + "@" + std::to_string(r.at("t").get<std::int64_t>()));
  return out;
}

std::string key(const std::string& symbol, std::int64_t t) { return symbol + "@" + std::to_string(t); }

TEST(CoinglassHistoryRoutes, LastRowsOfTheHistoryWithCoverageAndNulls) {
  testing::TempDir dir;
  record_history(dir / "data");
  ServerHarness::Options opts;
  opts.data_dir = dir / "data";
  ServerHarness server(opts);
  EXPECT_FALSE(server.app().recorder().running());  // no key: the files are read all the same

  const std::int64_t b1 = kDayMs + kBucket, b2 = b1 + kBucket, b3 = b2 + kBucket;
  const std::int64_t n0 = kDayMs + 86'400'000, n1 = n0 + kBucket;
  struct Case {
    std::string query;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"?symbol=BTC&limit=3", {key("BTC", b3), key("BTC", n0), key("BTC", n1)}},
      {"",
       {key("BTC", b1), key("BTC", b2), key("BTC", b3), key("BTC", n0), key("BTC", n1), key("ETH", b1),
        key("ETH", b2)}},
      {"?limit=2", {key("ETH", b1), key("ETH", b2)}},
      {"?symbol=ETH&limit=500", {key("ETH", b1), key("ETH", b2)}},
      {"?limit=0", {}},
      {"?symbol=btc", {}},
  };
  const Json coverage = Json{{"rows", 7}, {"buckets", 5}, {"symbols", 2}, {"earliest", b1}, {"latest", n1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto r = server.get("/api/coinglass/recorded" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    const Json j = r.json();
    EXPECT_EQ(j.at("coverage"), coverage);
    EXPECT_EQ(keys_of(j.at("rows")), c.rows);
  }

  const Json rows = server.get("/api/coinglass/recorded?symbol=BTC&limit=3").json().at("rows");
  ASSERT_EQ(rows.size(), 3u);
  std::vector<std::string> columns;
  for (const auto& [k, v] : rows[2].items()) columns.push_back(k);
  EXPECT_EQ(columns, (std::vector<std::string>{"t", "symbol", "price", "oi_usd", "oi_qty", "funding_oi", "funding_vol",
                                               "lsr_5m", "long_vol_5m", "short_vol_5m", "liq_1h", "long_liq_1h",
                                               "short_liq_1h", "mcap_usd", "oi_mcap_ratio"}));
  EXPECT_TRUE(rows[2].at("mcap_usd").is_null());
  EXPECT_EQ(rows[2].at("price"), 105.0);
  EXPECT_EQ(rows[1].at("mcap_usd"), 104.0);
}

TEST(CoinglassHistoryRoutes, NothingRecordedAndBadLimits) {
  ServerHarness server;
  const auto r = server.get("/api/coinglass/recorded");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), Json::parse(R"({"coverage":{"rows":0,"buckets":0,"symbols":0,"earliest":null,"latest":null},
                                      "rows":[]})"));
  for (const char* bad : {"?limit=abc", "?limit=-1", "?limit=1.5"}) {
    const auto e = server.get(std::string("/api/coinglass/recorded") + bad);
    EXPECT_EQ(e.status, 422) << bad << " " << e.body;
    EXPECT_TRUE(e.json().contains("detail")) << e.body;
  }
}

std::vector<std::string> names(const std::vector<Step>& steps) {
  std::vector<std::string> out;
  for (const Step& s : steps) out.push_back(s.name);
  return out;
}

TEST(CoinglassRecorderWiring, StartsOnlyWithAKeyAndStopsAfterTheLsrFetcher) {
  FakeHttpServer gateway([](const FakeRequest&, std::size_t) {
    return FakeResponse{200, R"({"success":true,"data":[]})", {}, "application/json", {}};
  });
  for (const bool with_key : {false, true}) {
    SCOPED_TRACE(with_key);
    ServerHarness::Options opts;
    opts.env = {{"COINGLASS_BASE", gateway.url()}};
    if (with_key) opts.env.emplace_back("COINGLASS_API_KEY", "cg-key");
    opts.configure = [](Application& app) {
      const std::vector<std::string> stops = names(app.lifecycle().stop_steps());
      const auto lsr = std::find(stops.begin(), stops.end(), "LSR 数据");
      const auto rec = std::find(stops.begin(), stops.end(), "快照录制");
      EXPECT_TRUE(lsr < rec && rec != stops.end());
      EXPECT_FALSE(app.recorder().running());
    };
    CapturedStdout out;
    ServerHarness server(opts);
    ASSERT_EQ(server.get("/health").status, 200);  // the start sequence has run
    EXPECT_EQ(server.app().recorder().running(), with_key);
    EXPECT_EQ(server.app().recorder().directory(), server.dir() / "data" / "coinglass");
    server.stop();
    EXPECT_FALSE(server.app().recorder().running());
    const std::string lines = out.take();
    const std::string started = "[cg_recorder] 启动快照录制 → " + (server.dir() / "data" / "coinglass").string() + "\n";
    EXPECT_EQ(lines.find(started) != std::string::npos, with_key) << lines;
    EXPECT_EQ(lines.find("[cg_recorder] 已停止\n") != std::string::npos, with_key) << lines;
  }
}

}  // namespace
}  // namespace orvex::app
