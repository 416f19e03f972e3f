// The ICT detector on hand-made bar series (one per structure type and life
// stage, bullish and mirrored bearish), its aggregation, and a pass over the
// real fixture candles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "parquet/candles.hpp"
#include "scanner/ict_detector.hpp"
#include "test_support.hpp"

namespace orvex::scanner {
namespace {

constexpr std::int64_t k5 = 300'000;
constexpr std::int64_t kBase = 1'700'000'000'000 / 3'600'000 * 3'600'000;  // on an hour

struct Series {
  std::vector<double> h, l, c;
  std::vector<std::int64_t> t;
  void add(double high, double low, double close) {
    h.push_back(high);
    l.push_back(low);
    c.push_back(close);
    t.push_back(kBase + static_cast<std::int64_t>(t.size()) * k5);
  }
  void repeat(int n, double high, double low, double close) {
    for (int i = 0; i < n; ++i) add(high, low, close);
  }
  // Closes walking linearly to `to` over `n` bars, each bar 0.3 either side.
  void walk(int n, double to) {
    const double from = c.empty() ? to : c.back();
    for (int i = 1; i <= n; ++i) {
      const double p = from + (to - from) * i / n;
      add(p + 0.3, p - 0.3, p);
    }
  }
  // Price mirrored around 100: highs become lows, a rise a fall.
  Series mirrored() const {
    Series m;
    for (std::size_t i = 0; i < c.size(); ++i) m.add(200.0 - l[i], 200.0 - h[i], 200.0 - c[i]);
    return m;
  }
};

std::vector<IctStructure> scan(const Series& s, double min_score = 0.0, std::string tf = "5m") {
  ScanInput in;
  in.coin = "BTC";
  in.timeframe = tf;
  in.highs = s.h;
  in.lows = s.l;
  in.closes = s.c;
  in.times = s.t;
  in.min_score = min_score;
  return scan_symbol(in);
}

std::string describe(const std::vector<IctStructure>& found) {
  std::string out;
  for (const auto& s : found) out += s.id + " " + s.status + " score=" + std::to_string(s.score) + "\n";
  return out;
}

const IctStructure* first_of(const std::vector<IctStructure>& found, const std::string& type, const std::string& dir) {
  for (const auto& s : found) {
    if (s.struct_type == type && s.direction == dir) return &s;
  }
  return nullptr;
}

// Flat bars (no swings, ATR 1.0), then a three-bar bullish gap [100.5, 101.5]
// whose middle bar is a 2.8-point displacement.
Series gap_series() {
  Series s;
  s.repeat(30, 100.5, 99.5, 100.0);
  s.add(100.5, 99.5, 100.3);   // a
  s.add(103.0, 100.2, 102.8);  // b: displacement
  s.add(103.5, 101.5, 103.2);  // c
  return s;
}

// Flat start, a zig-zag that leaves an intermediate-term high (105) and low
// (99), a bar that sweeps the low and holds it again, a displacement that
// leaves a gap, and a close through the high.
Series reversal_series() {
  Series s;
  s.repeat(20, 100.3, 99.7, 100.0);
  s.walk(4, 104.0);
  s.walk(4, 101.0);
  s.walk(4, 105.0);
  s.walk(4, 99.0);
  s.walk(4, 103.0);
  s.walk(4, 100.0);
  s.walk(2, 102.0);
  s.walk(1, 100.5);
  s.add(100.6, 98.2, 99.8);   // sweeps 99, closes back above
  s.add(101.0, 99.5, 100.8);  // holds the level
  s.add(101.0, 100.5, 100.9);  // a
  s.add(104.0, 100.9, 103.8);  // b: displacement
  s.add(104.5, 102.0, 104.3);  // c: gap [101, 102]
  s.add(105.8, 104.2, 105.5);  // closes through 105
  return s;
}

struct Case {
  std::string name;
  Series series;
  std::string type;
  std::string status;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  {
    out.push_back({"gap just formed", gap_series(), "fvg", kStatusDetected});
    Series s = gap_series();
    s.repeat(3, 104.0, 103.0, 103.5);
    out.push_back({"gap left behind", s, "fvg", kStatusWaitingFill});
    s = gap_series();
    s.add(103.6, 101.2, 101.8);
    out.push_back({"gap retraced into", s, "fvg", kStatusFilled});
    s = gap_series();
    s.add(103.0, 100.0, 100.2);
    out.push_back({"gap closed through", s, "fvg", kStatusInvalidated});
    s = gap_series();
    s.repeat(50, 104.0, 103.0, 103.5);
    out.push_back({"gap never revisited", s, "fvg", kStatusExpired});
  }
  {
    Series s = reversal_series();
    s.repeat(3, 106.5, 105.5, 106.0);
    out.push_back({"sweep then shift", s, "sweep", kStatusMssConfirmed});
    out.push_back({"shift holds", s, "mss", kStatusMssConfirmed});
    out.push_back({"sweep gap shifted, not retraced", s, "sweep_fvg", kStatusMssConfirmed});
    Series r = reversal_series();
    r.add(105.0, 101.6, 102.2);
    out.push_back({"sweep gap retraced", r, "sweep_fvg", kStatusFilled});
    Series k = reversal_series();
    k.add(105.0, 97.5, 97.8);
    out.push_back({"sweep wick closed through", k, "sweep", kStatusInvalidated});
    out.push_back({"sweep gap stopped out", k, "sweep_fvg", kStatusInvalidated});
    out.push_back({"shift origin lost", k, "mss", kStatusInvalidated});
    Series a = reversal_series();
    a.repeat(60, 106.5, 105.5, 106.0);
    out.push_back({"shift aged out", a, "mss", kStatusExpired});
  }
  {
    // A sweep that no shift follows: a reversal that never came.
    Series s;
    s.repeat(20, 100.3, 99.7, 100.0);
    s.walk(4, 104.0);
    s.walk(4, 101.0);
    s.walk(4, 105.0);
    s.walk(4, 99.0);
    s.walk(4, 103.0);
    s.walk(4, 100.0);
    s.walk(2, 102.0);
    s.walk(1, 100.5);
    s.add(100.6, 98.2, 99.8);
    s.add(101.0, 99.5, 100.4);
    Series fresh = s;
    out.push_back({"sweep awaiting a shift", fresh, "sweep", kStatusDetected});
    s.repeat(14, 100.8, 100.0, 100.4);
    out.push_back({"sweep without a shift", s, "sweep", kStatusExpired});
  }
  return out;
}

TEST(IctDetector, EachStructureTypeAndLifeStageBothWays) {
  for (const Case& c : cases()) {
    for (bool bearish : {false, true}) {
      const Series s = bearish ? c.series.mirrored() : c.series;
      const std::string dir = bearish ? "bearish" : "bullish";
      const auto found = scan(s);
      SCOPED_TRACE(c.name + " (" + dir + ")\n" + describe(found));
      const IctStructure* hit = first_of(found, c.type, dir);
      ASSERT_NE(hit, nullptr);
      EXPECT_EQ(hit->status, c.status);
      EXPECT_GE(hit->score, 0.0);
      EXPECT_LE(hit->score, 100.0);
      EXPECT_FALSE(hit->reasons.empty());
      EXPECT_LE(hit->fvg_low, hit->fvg_high);
      ASSERT_TRUE(hit->invalid_level.has_value());
      // The kill level lies on the far side of the zone.
      if (dir == "bullish") {
        EXPECT_LE(*hit->invalid_level, hit->fvg_high);
      } else {
        EXPECT_GE(*hit->invalid_level, hit->fvg_low);
      }
      EXPECT_EQ(hit->current_price, s.c.back());
      EXPECT_EQ(hit->created_at, s.t.back() + k5);
    }
  }
}

TEST(IctDetector, GapFieldsScoreAndId) {
  const auto found = scan(gap_series());
  // Flat bars and one gap: nothing else, and nothing bearish.
  EXPECT_EQ(found.size(), 1u) << describe(found);
  const IctStructure* gap = first_of(found, "fvg", "bullish");
  ASSERT_NE(gap, nullptr) << describe(found);
  EXPECT_EQ(gap->fvg_low, 100.5);
  EXPECT_EQ(gap->fvg_high, 101.5);
  EXPECT_EQ(*gap->fvg_time, kBase + 31 * k5);
  EXPECT_EQ(gap->id, "BTC-5m-fvg-bullish-" + std::to_string(kBase + 31 * k5));
  EXPECT_DOUBLE_EQ(gap->detail.gap, 1.0);
  EXPECT_NEAR(gap->detail.displacement_range, 2.8, 1e-9);
  EXPECT_EQ(gap->detail.bars_since, 1);
  // One ATR of gap and a displacement over 2.5 ATR, no volume, nothing else
  // agreeing: (35 + 25) / 85 of the way.
  EXPECT_NEAR(gap->detail.atr, 1.0, 0.2);
  EXPECT_NEAR(gap->score, 100.0 * 60.0 / 85.0, 8.0);
  EXPECT_EQ(gap->expires_at, kBase + 31 * k5 + (kExpiryBars5m + 1) * k5);
}

TEST(IctDetector, VolumeCountsOnlyWhereKnownAndMinScoreFilters) {
  const Series s = gap_series();
  ScanInput in;
  in.coin = "BTC";
  in.timeframe = "5m";
  in.highs = s.h;
  in.lows = s.l;
  in.closes = s.c;
  in.times = s.t;
  in.min_score = 0.0;
  const double without = first_of(scan_symbol(in), "fvg", "bullish")->score;
  std::vector<double> volume(s.c.size(), 10.0);
  volume[31] = 30.0;  // the displacement on three times the usual volume
  in.volumes = volume;
  const auto with = scan_symbol(in);
  const IctStructure* gap = first_of(with, "fvg", "bullish");
  ASSERT_NE(gap, nullptr);
  EXPECT_GT(gap->score, without);
  EXPECT_NE(std::find(gap->reasons.begin(), gap->reasons.end(), "成交量 3.0 倍均量"), gap->reasons.end());
  // min_score is a lower bound of what is reported.
  EXPECT_EQ(first_of(scan(s, without + 0.1), "fvg", "bullish"), nullptr);
  EXPECT_NE(first_of(scan(s, without), "fvg", "bullish"), nullptr);
}

TEST(IctDetector, TooFewBarsOrTinyGapsGiveNothing) {
  Series s;
  s.repeat(5, 100.5, 99.5, 100.0);
  s.add(103.0, 100.6, 102.8);
  s.add(103.5, 101.5, 103.2);
  EXPECT_TRUE(scan(s).empty());  // shorter than the ATR needs
  Series tiny;
  tiny.repeat(30, 100.5, 99.5, 100.0);
  tiny.add(100.5, 99.5, 100.3);
  tiny.add(100.9, 100.4, 100.8);
  tiny.add(101.0, 100.55, 100.9);  // a gap of 0.05 ATR
  EXPECT_EQ(first_of(scan(tiny), "fvg", "bullish"), nullptr);
}

TEST(IctDetector, MarkPriceIsTheCurrentPriceWhenGiven) {
  const Series s = gap_series();
  ScanInput in;
  in.coin = "ETH";
  in.timeframe = "15m";
  in.highs = s.h;
  in.lows = s.l;
  in.closes = s.c;
  in.times = s.t;
  in.current_price = 123.5;
  in.min_score = 0.0;
  const auto found = scan_symbol(in);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front().current_price, 123.5);
  EXPECT_EQ(found.front().symbol, "ETH");
  EXPECT_EQ(found.front().timeframe, "15m");
}

TEST(IctDetector, AggregationToFifteenMinutesAndHours) {
  market::BarSeries b;
  // 26 bars from 10:00: two whole hours would need 24; the third hour has 2.
  for (int i = 0; i < 26; ++i) b.push_back(100.0 + i, 90.0 + i, 95.0 + i, kBase + i * k5);
  const auto q = aggregate_5m_to_tf(b, "15m");
  ASSERT_EQ(q.size(), 8u);  // the ninth quarter (bars 24, 25) is still forming
  EXPECT_EQ(q.t[0], kBase);
  EXPECT_EQ(q.h[0], 102.0);
  EXPECT_EQ(q.l[0], 90.0);
  EXPECT_EQ(q.c[0], 97.0);
  EXPECT_EQ(q.t[7], kBase + 7 * 900'000);
  const auto h = aggregate_5m_to_tf(b, "1h");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.h[1], 123.0);
  EXPECT_EQ(h.c[1], 118.0);
  b.push_back(126.0, 116.0, 121.0, kBase + 26 * k5);  // 27 bars: the ninth quarter is whole
  EXPECT_EQ(aggregate_5m_to_tf(b, "15m").size(), 9u);
  EXPECT_THROW(aggregate_5m_to_tf(b, "4h"), std::invalid_argument);
}

// The real candles: a live-sized window slid over the fixture, as repeated
// scans would see it.
TEST(IctDetector, FixtureCandlesGivePlausibleStructuresWhoseStatesOnlyAdvance) {
  const auto dir = testing::shared_fixtures_dir();
  if (!dir || !std::filesystem::exists(*dir / "parquet" / "BTC_5m.parquet")) {
    GTEST_SKIP() << "shared fixtures (../shared/fixtures/parquet/BTC_5m.parquet) absent";
  }
  const parquet::Candles k = parquet::read_candles(*dir / "parquet" / "BTC_5m.parquet");
  ASSERT_GT(k.size(), 2000u);
  constexpr std::size_t kWindow = 300;
  std::map<std::string, int> rank;  // id -> last status rank seen
  std::map<std::string, int> types;
  std::size_t advanced = 0, scans = 0;
  for (std::size_t end = kWindow; end <= k.size() && scans < 150; end += 12, ++scans) {
    const std::size_t from = end - kWindow;
    ScanInput in;
    in.coin = "BTC";
    in.timeframe = "5m";
    in.highs = std::span(k.h).subspan(from, kWindow);
    in.lows = std::span(k.l).subspan(from, kWindow);
    in.closes = std::span(k.c).subspan(from, kWindow);
    in.times = std::span(k.t).subspan(from, kWindow);
    in.volumes = std::span(k.v).subspan(from, kWindow);
    in.min_score = 30.0;
    const auto found = scan_symbol(in);
    // A day of 5-minute bars holds structures, but not one per bar.
    EXPECT_LT(found.size(), kWindow / 2) << "window ending at " << end;
    for (const IctStructure& s : found) {
      EXPECT_GE(s.score, 30.0);
      EXPECT_LE(s.score, 100.0);
      EXPECT_GE(status_rank(s.status), 0) << s.status;
      ++types[s.struct_type];
      auto it = rank.find(s.id);
      const int r = status_rank(s.status);
      if (it != rank.end()) {
        EXPECT_GE(r, it->second) << s.id << " went back to " << s.status;
        if (r > it->second) ++advanced;
      }
      rank[s.id] = std::max(r, it == rank.end() ? r : it->second);
    }
  }
  for (const char* t : {"fvg", "sweep", "mss", "sweep_fvg"}) EXPECT_GT(types[t], 0) << t;
  EXPECT_GT(advanced, 10u);
  std::size_t final_states = 0;
  for (const auto& [id, r] : rank) final_states += r == 4;
  EXPECT_GT(final_states, 0u);
}

}  // namespace
}  // namespace orvex::scanner
