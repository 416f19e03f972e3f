// Chart artifacts: identifiers kept inside the directory, envelopes of
// either producer checked on read, atomic saves, and the chart builder.
#include "ai/artifacts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "candle_fixture.hpp"
#include "test_support.hpp"

namespace orvex::ai {
namespace {

namespace fs = std::filesystem;
using orvex::testing::read_file;
using orvex::testing::TempDir;
using orvex::testing::write_file;
using testing::Bar;
using testing::flat_bars;
using testing::kFiveMinutes;
using testing::write_bars;

constexpr std::int64_t kT0 = 1'765'000'000'000;

Json envelope(const std::string& id, std::int64_t created_at) {
  return Json{{"id", id},
              {"title", "图 " + id},
              {"kind", "candlestick"},
              {"symbol", "BTC"},
              {"created_at", created_at},
              {"summary", "摘要"},
              {"spec", {{"candles", {{{"t", kT0}, {"o", 1.0}, {"h", 2.0}, {"l", 0.5}, {"c", 1.5}}}}}}};
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class ArtifactsTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  fs::path data_ = tmp_.path() / "data";
  ArtifactStore store_{data_};
};

TEST(ArtifactId, Pattern) {
  const std::string longest = "art_" + std::string(kMaxArtifactIdLength - 4, 'a');
  struct Case {
    std::string id;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"art_x", true},
      {"art_1765720000000_btc", true},
      {"art_A_9", true},
      {longest, true},
      {longest + "a", false},
      {"art_", false},
      {"", false},
      {"ART_x", false},
      {"art_a.b", false},
      {"art_../x", false},
      {"../x", false},
      {"art_a/b", false},
      {"/etc/passwd", false},
      {"art_x\\y", false},
      {std::string("art_a\0b", 7), false},
      {"art_a b", false},
      {"art_é", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_artifact_id(c.id), c.valid) << c.id;
}

TEST_F(ArtifactsTest, InvalidIdsNeverReachAFile) {
  // Files an escaping id could name, outside the directory.
  fs::create_directories(store_.dir());
  write_file(data_ / "x.json", "{}");
  write_file(data_ / "art_x.json", R"({"spec":{"candles":[]}})");
  const std::vector<std::string> ids = {"../x", "art_../../x", "/etc/passwd", "..", "art_x/../../art_x",
                                       std::string("art_x\0", 6), "art_" + std::string(300, 'a')};
  for (const std::string& id : ids) {
    EXPECT_FALSE(store_.get_artifact(id).has_value()) << id;
    EXPECT_FALSE(store_.delete_artifact(id)) << id;
    Json env = envelope("art_ok", 1);
    env["id"] = id;
    EXPECT_THROW(store_.save_artifact(env), std::invalid_argument) << id;
  }
  EXPECT_TRUE(fs::exists(data_ / "x.json"));
  EXPECT_TRUE(fs::exists(data_ / "art_x.json"));
  EXPECT_TRUE(files_in(store_.dir()).empty());
}

TEST_F(ArtifactsTest, SaveGetListDelete) {
  EXPECT_TRUE(store_.list_artifacts().empty());  // no directory yet
  const Json meta = store_.save_artifact(envelope("art_1", 100));
  EXPECT_EQ(meta, (Json{{"id", "art_1"},
                        {"title", "图 art_1"},
                        {"kind", "candlestick"},
                        {"symbol", "BTC"},
                        {"created_at", 100},
                        {"summary", "摘要"}}));
  store_.save_artifact(envelope("art_3", 300));
  store_.save_artifact(envelope("art_2", 200));
  // UTF-8 as it is, not escaped.
  EXPECT_NE(read_file(store_.dir() / "art_1.json").find("图 art_1"), std::string::npos);

  std::vector<std::string> ids;
  for (const Json& m : store_.list_artifacts()) {
    EXPECT_FALSE(m.contains("spec"));
    ids.push_back(m["id"]);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"art_3", "art_2", "art_1"}));

  const std::optional<Json> got = store_.get_artifact("art_2");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["spec"]["candles"], envelope("art_2", 200)["spec"]["candles"]);
  EXPECT_TRUE((*got)["spec"]["markers"].is_null());

  EXPECT_TRUE(store_.delete_artifact("art_2"));
  EXPECT_FALSE(fs::exists(store_.dir() / "art_2.json"));
  EXPECT_FALSE(store_.delete_artifact("art_2"));
  EXPECT_FALSE(store_.get_artifact("art_2").has_value());
  EXPECT_EQ(store_.list_artifacts().size(), 2u);
}

TEST_F(ArtifactsTest, AnEnvelopeOfTheAgentReadsWithDefaults) {
  fs::create_directories(store_.dir());
  // No id, kind, symbol or summary; the time as a float, keys of its own.
  write_file(store_.dir() / "art_agent_1.json", R"({
    "title": "代理的图", "created_at": 1765720000000.0, "author": "agent",
    "spec": {"candles": [{"t": 1765720000000, "o": 1, "h": 2, "l": 0.5, "c": 1.5}],
             "markers": [{"t": 1765720000000, "price": 2, "text": "扫高", "color": "#EF454A"}],
             "levels": null}})");
  // Only the title and the chart data.
  write_file(store_.dir() / "art_agent_2.json", R"({"spec": {"candles": []}})");

  const std::vector<Json> list = store_.list_artifacts();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (Json{{"id", "art_agent_1"},
                           {"title", "代理的图"},
                           {"kind", "candlestick"},
                           {"symbol", nullptr},
                           {"created_at", 1765720000000},
                           {"summary", ""}}));
  EXPECT_EQ(list[1]["id"], "art_agent_2");
  EXPECT_EQ(list[1]["title"], "art_agent_2");
  EXPECT_EQ(list[1]["created_at"], 0);

  const std::optional<Json> got = store_.get_artifact("art_agent_1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["spec"]["markers"][0]["text"], "扫高");
  EXPECT_EQ((*got)["spec"]["markers"][0]["price"], 2.0);
}

TEST_F(ArtifactsTest, MalformedFilesAreLeftOutNotFatal) {
  fs::create_directories(store_.dir());
  store_.save_artifact(envelope("art_good", 1));
  const std::vector<std::pair<const char*, const char*>> bad = {
      {"art_list.json", "[1, 2]"},
      {"art_broken.json", "{\"spec\": "},
      {"art_empty.json", ""},
      {"art_nospec.json", R"({"title": "x"})"},
      {"art_badcandle.json", R"({"spec": {"candles": [{"t": "now", "o": 1, "h": 1, "l": 1, "c": 1}]}})"},
      {"art_nan.json", R"({"spec": {"candles": [{"t": 1, "o": "1", "h": 1, "l": 1, "c": 1}]}})"},
      {"art_badmarker.json", R"({"spec": {"candles": [], "markers": [{"t": 1}]}})"},
      {"art_badtitle.json", R"({"title": 5, "spec": {"candles": []}})"},
      {"art_badtime.json", R"({"created_at": "yesterday", "spec": {"candles": []}})"},
      {"art_a.b.json", R"({"spec": {"candles": []}})"},
      {"notes.json", R"({"spec": {"candles": []}})"},
  };
  for (const auto& [name, text] : bad) write_file(store_.dir() / name, text);
  fs::create_directories(store_.dir() / "art_dir.json");

  // Objects whose metadata reads are listed even when their chart cannot be
  // drawn; get refuses every one of them.
  std::vector<std::string> listed;
  for (const Json& m : store_.list_artifacts()) listed.push_back(m["id"]);
  std::sort(listed.begin() + 1, listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"art_good", "art_badcandle", "art_badmarker", "art_nan", "art_nospec"}));
  for (const char* id : {"art_list", "art_broken", "art_empty", "art_nospec", "art_badcandle", "art_nan",
                         "art_badmarker", "art_badtitle", "art_badtime", "art_dir"}) {
    EXPECT_FALSE(store_.get_artifact(id).has_value()) << id;
  }
}

TEST_F(ArtifactsTest, ALinkInTheDirectoryIsNotFollowed) {
  fs::create_directories(store_.dir());
  write_file(data_ / "outside.json", dump_json(envelope("art_l", 1)));
  const std::string before = read_file(data_ / "outside.json");
  fs::create_symlink(data_ / "outside.json", store_.dir() / "art_l.json");
  EXPECT_FALSE(store_.get_artifact("art_l").has_value());
  EXPECT_TRUE(store_.list_artifacts().empty());
  // A save under that name replaces the link, never the file it names.
  store_.save_artifact(envelope("art_l", 2));
  EXPECT_FALSE(fs::is_symlink(store_.dir() / "art_l.json"));
  EXPECT_EQ(read_file(data_ / "outside.json"), before);
  EXPECT_EQ(store_.get_artifact("art_l")->at("created_at"), 2);
}

TEST_F(ArtifactsTest, AFailedSaveLeavesNoPartialFile) {
  store_.save_artifact(envelope("art_1", 1));
  const std::string before = read_file(store_.dir() / "art_1.json");
  // An invalid envelope is refused before anything is written.
  Json bad = envelope("art_1", 2);
  bad["spec"] = Json::array();
  EXPECT_THROW(store_.save_artifact(bad), std::invalid_argument);
  EXPECT_EQ(read_file(store_.dir() / "art_1.json"), before);
  // The final rename fails (a directory holds the name): no temporary file
  // stays behind and nothing half-written is listed.
  fs::create_directories(store_.dir() / "art_2.json" / "inside");
  EXPECT_THROW(store_.save_artifact(envelope("art_2", 2)), std::system_error);
  EXPECT_EQ(files_in(store_.dir()), (std::vector<std::string>{"art_1.json", "art_2.json"}));
  EXPECT_EQ(store_.list_artifacts().size(), 1u);
  // Replacing an envelope leaves only the new one.
  store_.save_artifact(envelope("art_1", 3));
  EXPECT_EQ(store_.get_artifact("art_1")->at("created_at"), 3);
  EXPECT_EQ(files_in(store_.dir()), (std::vector<std::string>{"art_1.json", "art_2.json"}));
}

TEST_F(ArtifactsTest, CandlestickRowsAndNames) {
  write_bars(data_ / "BTC_5m.parquet", flat_bars(kT0, 1200, 100.0));
  write_bars(data_ / "ETH_5m.parquet", flat_bars(kT0, 5, 3000.0));
  struct Case {
    std::string symbol;
    std::int64_t limit;
    std::size_t rows;
    std::string id_suffix;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"BTC", 150, 150, "_btc", "BTC 5m · 最近150根"},
      {"btc", 5, 10, "_btc", "BTC 5m · 最近10根"},
      {"BTC-PERP", 5000, 1000, "_btc", "BTC 5m · 最近1000根"},
      // A file shorter than asked gives all it has.
      {"eth-perp", 150, 5, "_eth", "ETH 5m · 最近5根"},
  };
  for (const Case& c : cases) {
    const Json meta = store_.generate_candlestick({c.symbol, c.limit, false, std::nullopt});
    const std::string id = meta["id"];
    EXPECT_TRUE(is_valid_artifact_id(id)) << id;
    EXPECT_EQ(id.substr(id.size() - c.id_suffix.size()), c.id_suffix) << c.symbol;
    EXPECT_EQ(meta["symbol"], c.id_suffix == "_btc" ? "BTC" : "ETH") << c.symbol;
    EXPECT_EQ(meta["title"], c.title) << c.symbol;
    const Json env = *store_.get_artifact(id);
    const Json& candles = env["spec"]["candles"];
    ASSERT_EQ(candles.size(), c.rows) << c.symbol;
    // The newest rows, oldest first.
    const std::int64_t last = kT0 + (c.id_suffix == "_btc" ? 1199 : 4) * kFiveMinutes;
    EXPECT_EQ(candles.back()["t"], last) << c.symbol;
    EXPECT_EQ(candles.front()["t"], last - static_cast<std::int64_t>(c.rows - 1) * kFiveMinutes) << c.symbol;
  }
  // Ids stay distinct however fast charts are made.
  EXPECT_EQ(store_.list_artifacts().size(), cases.size());
  EXPECT_EQ(store_.generate_candlestick({"BTC", 20, false, std::string("我的图")})["title"], "我的图");
}

TEST_F(ArtifactsTest, CandlestickSummaryAndRounding) {
  std::vector<Bar> bars = flat_bars(kT0, 10, 100000.0);
  bars[3].h = 102010.4;
  bars[4].l = 95500.0;
  bars[9] = {bars[9].t, 101000.0, 101300.0, 100900.0, 101250.004};
  write_bars(data_ / "BTC_5m.parquet", bars);
  const Json meta = store_.generate_candlestick({"BTC", 10, false, std::nullopt});
  EXPECT_EQ(meta["summary"], "10 根 · 最新 101,250.00 · +1.25% · 高/低 102,010/95,500");
  const Json env = *store_.get_artifact(meta["id"].get<std::string>());
  EXPECT_EQ(env["spec"]["candles"][9], (Json{{"t", bars[9].t}, {"o", 101000.0}, {"h", 101300.0},
                                              {"l", 100900.0}, {"c", 101250.0}}));
  EXPECT_TRUE(env["spec"]["markers"].is_null());
  EXPECT_TRUE(env["spec"]["levels"].is_null());

  bars[9].c = 99000.0;
  write_bars(data_ / "BTC_5m.parquet", bars);
  EXPECT_EQ(store_.generate_candlestick({"BTC", 10, false, std::nullopt})["summary"],
            "10 根 · 最新 99,000.00 · -1.00% · 高/低 102,010/95,500");
}

TEST_F(ArtifactsTest, CandlestickInputErrors) {
  struct Case {
    std::string symbol;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"SOL", "未知标的：SOL（支持 ['BTC', 'BTC-PERP', 'ETH', 'ETH-PERP']）"},
      {"../BTC", "未知标的：../BTC（支持 ['BTC', 'BTC-PERP', 'ETH', 'ETH-PERP']）"},
      {"ETH", "无历史数据：ETH_5m.parquet 不存在"},
      {"BTC", "数据不足"},
  };
  write_bars(data_ / "BTC_5m.parquet", flat_bars(kT0, 1, 100.0));
  for (const Case& c : cases) {
    try {
      store_.generate_candlestick({c.symbol, 150, false, std::nullopt});
      ADD_FAILURE() << c.symbol << ": no error";
    } catch (const ArtifactInputError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_TRUE(store_.list_artifacts().empty());
}

TEST(IctAnnotations, GapsAndSweeps) {
  // Bars 0-9 flat around 100 (high 101, low 99); bar 10 takes the highs and
  // the next bar closes lower: one sweep of the highs. Bars 12-14 leave a
  // gap on the way up (high 101 at 12, low 104 at 14), bars 15-17 one on
  // the way down (low 103 at 15, high 100 at 17).
  std::vector<double> h(18, 101.0), l(18, 99.0), c(18, 100.0);
  std::vector<std::int64_t> t;
  for (int i = 0; i < 18; ++i) t.push_back(kT0 + i * kFiveMinutes);
  h[10] = 102.5;
  c[10] = 101.5;
  c[11] = 100.5;
  h[13] = 106.0, l[13] = 100.5, c[13] = 105.0;
  h[14] = 107.0, l[14] = 104.0, c[14] = 106.0;
  h[15] = 106.0, l[15] = 103.0, c[15] = 104.0;
  h[16] = 104.5, l[16] = 98.0, c[16] = 98.5;
  h[17] = 100.0, l[17] = 97.0, c[17] = 99.0;
  const IctAnnotations a = ict_annotations(h, l, c, t);
  EXPECT_EQ(a.gaps, 2u);
  EXPECT_EQ(a.levels, (Json::array({Json{{"price", 102.5}, {"title", "FVG↑"}, {"color", "#20B26C"}},
                                    Json{{"price", 101.5}, {"title", "FVG↓"}, {"color", "#EF454A"}}})));
  ASSERT_GE(a.sweeps, 1u);
  EXPECT_EQ(a.markers[0], (Json{{"t", t[10]}, {"price", 102.5}, {"text", "扫高"}, {"color", "#EF454A"}}));
}

TEST_F(ArtifactsTest, IctChartKeepsTheLatestTwelveMarkersAndThreeLevels) {
  // A saw-tooth that keeps leaving gaps and sweeping its range.
  std::vector<Bar> bars;
  for (int i = 0; i < 300; ++i) {
    const double base = 100.0 + (i % 12 < 6 ? i % 12 : 12 - i % 12) * 3.0;
    bars.push_back({kT0 + i * kFiveMinutes, base, base + 1.0, base - 1.0, base + ((i % 2) ? 0.5 : -0.5)});
  }
  write_bars(data_ / "BTC_5m.parquet", bars);
  const Json meta = store_.generate_candlestick({"BTC", 150, true, std::nullopt});
  EXPECT_EQ(meta["title"], "BTC 5m · 最近150根 · ICT");
  const Json env = *store_.get_artifact(meta["id"].get<std::string>());
  const Json& markers = env["spec"]["markers"];
  const Json& levels = env["spec"]["levels"];
  EXPECT_EQ(markers.size(), 12u);
  EXPECT_EQ(levels.size(), 3u);

  std::vector<double> h, l, c;
  std::vector<std::int64_t> t;
  for (std::size_t i = bars.size() - 150; i < bars.size(); ++i) {
    h.push_back(bars[i].h), l.push_back(bars[i].l), c.push_back(bars[i].c), t.push_back(bars[i].t);
  }
  const IctAnnotations a = ict_annotations(h, l, c, t);
  EXPECT_GT(a.gaps, 3u);
  EXPECT_GT(a.sweeps, 12u);
  EXPECT_EQ(markers, a.markers);
  const std::string tail = " · FVG " + std::to_string(a.gaps) + " 个 · 扫荡 " + std::to_string(a.sweeps) + " 次";
  const std::string summary = meta["summary"];
  EXPECT_EQ(summary.substr(summary.size() - tail.size()), tail);
}

}  // namespace
}  // namespace orvex::ai
