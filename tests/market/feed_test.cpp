// The live feed: message rules on a feed driven directly, then the whole
// connection loop against a local fake exchange (subscriptions, actions,
// reconnection, keep-alive, TLS, preload, stop and cancel).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <fmt/format.h>
#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "async/loop.hpp"
#include "core/json.hpp"
#include "fake_exchange.hpp"
#include "feed_rig.hpp"
#include "market/feed.hpp"
#include "market/feed_json.hpp"
#include "market/symbols.hpp"
#include "parquet/candles.hpp"
#include "test_ca.hpp"
#include "test_support.hpp"

namespace orvex::market {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using orvex::testing::eventually;
using orvex::testing::FakeExchange;
using orvex::testing::FakeExchangeOptions;
using namespace std::chrono_literals;

constexpr std::int64_t kT0 = 1'700'000'100'000;  // a 5-minute boundary
constexpr std::int64_t k5m = 300'000;

std::string all_mids(const std::string& mids_json) {
  return R"({"channel":"allMids","data":{"mids":)" + mids_json + "}}";
}

std::string asset_ctx(const std::string& coin, const std::string& ctx_json) {
  return R"({"channel":"activeAssetCtx","data":{"coin":")" + coin + R"(","ctx":)" + ctx_json + "}}";
}

TEST(SymbolsTest, CoinOfASymbol) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"BTC-PERP", "BTC"},
                                                                  {"ETH-PERP", "ETH"},
                                                                  {"SOL-PERP", "SOL"},
                                                                  {"kPEPE-PERP", "kPEPE"},
                                                                  {"DOGE", "DOGE"},
                                                                  {"A-B-C", "A"},
                                                                  {"", ""}};
  for (const auto& [symbol, coin] : cases) EXPECT_EQ(coin_of(symbol), coin) << symbol;
  EXPECT_EQ(symbol_of_coin("BTC"), "BTC-PERP");
  EXPECT_EQ(symbol_of_coin("ETH"), "ETH-PERP");
  EXPECT_EQ(symbol_of_coin("SOL"), std::nullopt);
}

// ------------------------------------------------------------ message rules

class FeedMessageTest : public ::testing::Test {
 protected:
  HyperliquidFeed feed_{{"BTC-PERP", "ETH-PERP"}};

  MessageResult apply(const std::string& text) { return feed_.handle_message(text); }

  // Closes `n` BTC candles, open times kT0, kT0+5m, ...; the candle after
  // them stays forming. Returns the symbols whose close action came due.
  std::vector<std::string> close_btc_candles(std::size_t n) {
    std::vector<std::string> due;
    const std::size_t have = feed_.candle_buffer_size("BTC-PERP") + (feed_.latest_candle("BTC-PERP") ? 1 : 0);
    for (std::size_t i = have; i <= n; ++i) {
      const double p = 100.0 + static_cast<double>(i);
      auto r = apply(candle("BTC", kT0 + static_cast<std::int64_t>(i) * k5m, p, p + 2, p - 1, p + 1));
      EXPECT_TRUE(r.changed);
      due.insert(due.end(), r.closed.begin(), r.closed.end());
    }
    return due;
  }
};

TEST_F(FeedMessageTest, AllMidsStoresTrackedCoinsOnly) {
  struct Case {
    std::string name;
    std::string mids;
    bool changed;
    std::optional<double> btc;
    std::optional<double> eth;
  };
  const std::vector<Case> cases = {
      {"texts", R"({"BTC":"65000.5","ETH":"3500.25","SOL":"150.1","@107":"0.01"})", true, 65000.5, 3500.25},
      {"numbers", R"({"BTC":65001,"ETH":3501.5})", true, 65001.0, 3501.5},
      {"one coin", R"({"ETH":"3502"})", true, 65001.0, 3502.0},
      {"escaped name", R"({"\u0042TC":"65002"})", true, 65002.0, 3502.0},
      {"unknown coins only", R"({"SOL":"151","DOGE":"0.1"})", false, 65002.0, 3502.0},
      {"empty", R"({})", false, 65002.0, 3502.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = apply(all_mids(c.mids));
    EXPECT_EQ(r.changed, c.changed);
    EXPECT_TRUE(r.rejected.empty()) << r.rejected;
    EXPECT_EQ(feed_.get_mid("BTC-PERP"), c.btc);
    EXPECT_EQ(feed_.get_mid("ETH-PERP"), c.eth);
  }
  EXPECT_EQ(feed_.get_mid("SOL-PERP"), std::nullopt);
  EXPECT_EQ(feed_.mids(), (PriceMap{{"BTC-PERP", 65002.0}, {"ETH-PERP", 3502.0}}));
}

TEST_F(FeedMessageTest, EveryMessageResetsTheBeat) {
  EXPECT_EQ(feed_.last_beat_ms(), HyperliquidFeed::kNeverBeatMs);
  const auto r = apply(all_mids(R"({"SOL":"151"})"));
  EXPECT_FALSE(r.changed);
  EXPECT_GE(feed_.last_beat_ms(), 0);
  EXPECT_LT(feed_.last_beat_ms(), 1000);
  HyperliquidFeed other{{"BTC-PERP"}};
  other.handle_message("Websocket connection established.");
  EXPECT_LT(other.last_beat_ms(), 1000);
}

TEST_F(FeedMessageTest, AssetContextFundingHistoryFollowsThePrimarySymbolOnly) {
  auto r = apply(asset_ctx("ETH", R"({"funding":"0.0000125","markPx":"3500.5","openInterest":"1000"})"));
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(feed_.get_funding("ETH-PERP"), 0.0000125);
  EXPECT_EQ(feed_.get_mid("ETH-PERP"), 3500.5);
  EXPECT_EQ(feed_.get_extra("funding_rates"), std::nullopt);  // second symbol: no history

  r = apply(asset_ctx("BTC", R"({"funding":-0.00002,"markPx":"65000"})"));
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(feed_.get_extra("funding_rates"), std::vector<double>{-0.00002});
  EXPECT_EQ(feed_.funding_rates(), (PriceMap{{"BTC-PERP", -0.00002}, {"ETH-PERP", 0.0000125}}));

  // Tracked but neither key: still counts as a change.
  r = apply(asset_ctx("BTC", R"({"openInterest":"5"})"));
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(feed_.get_extra("funding_rates")->size(), 1u);
  // Untracked coin: nothing.
  r = apply(asset_ctx("SOL", R"({"funding":"0.1","markPx":"150"})"));
  EXPECT_FALSE(r.changed);
  EXPECT_TRUE(r.rejected.empty());
}

TEST_F(FeedMessageTest, FundingHistoryIsCutBackAfterTenThousand) {
  for (int i = 1; i <= 10'000; ++i) apply(asset_ctx("BTC", fmt::format(R"({{"funding":{}}})", i)));
  auto hist = feed_.get_extra("funding_rates");
  ASSERT_TRUE(hist);
  EXPECT_EQ(hist->size(), 10'000u);
  apply(asset_ctx("BTC", R"({"funding":10001})"));
  hist = feed_.get_extra("funding_rates");
  ASSERT_EQ(hist->size(), 5'000u);
  EXPECT_EQ(hist->front(), 5002.0);
  EXPECT_EQ(hist->back(), 10001.0);
}

TEST_F(FeedMessageTest, FundingSlicesLikeAList) {
  for (int i = 0; i < 10; ++i) apply(asset_ctx("BTC", fmt::format(R"({{"funding":{}}})", i)));
  struct Case {
    std::int64_t start;
    std::optional<std::int64_t> end;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {0, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {2, 5, {2, 3, 4}},
      {7, 100, {7, 8, 9}},
      {-3, std::nullopt, {7, 8, 9}},
      {0, -8, {0, 1}},
      {-100, 2, {0, 1}},
      {8, 3, {}},
      {10, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(feed_.get_extra("funding_rates", c.start, c.end), c.expected) << c.start;
  }
  EXPECT_EQ(feed_.get_extra("open_interest"), std::nullopt);
}

TEST_F(FeedMessageTest, CloseActionComesDueFromTheThirtiethClosedCandle) {
  EXPECT_TRUE(close_btc_candles(29).empty());
  EXPECT_EQ(feed_.candle_buffer_size("BTC-PERP"), 29u);
  EXPECT_EQ(feed_.get_bars("BTC-PERP"), std::nullopt);
  EXPECT_TRUE(feed_.get_bars("BTC-PERP", 29).has_value());

  EXPECT_EQ(close_btc_candles(30), std::vector<std::string>{"BTC-PERP"});
  EXPECT_EQ(close_btc_candles(31), std::vector<std::string>{"BTC-PERP"});
  const auto bars = feed_.get_bars("BTC-PERP");
  ASSERT_TRUE(bars);
  EXPECT_EQ(bars->size(), 31u);
  EXPECT_EQ(bars->t.front(), kT0);
  EXPECT_EQ(bars->t.back(), kT0 + 30 * k5m);
  EXPECT_EQ(feed_.candle_buffer_size("ETH-PERP"), 0u);
}

TEST_F(FeedMessageTest, SameOpenTimeReplacesTheFormingCandle) {
  apply(candle("BTC", kT0, 100, 101, 99, 100.5));
  const auto r = apply(candle("BTC", kT0, 100, 105, 98, 104));
  EXPECT_TRUE(r.changed);
  EXPECT_TRUE(r.closed.empty());
  EXPECT_EQ(feed_.candle_buffer_size("BTC-PERP"), 0u);
  EXPECT_EQ(feed_.latest_candle("BTC-PERP"), (Candle{kT0, 100, 105, 98, 104}));

  // The closed record is the forming candle's last state, whatever the new
  // open time (even an older one).
  apply(candle("BTC", kT0 - k5m, 50, 51, 49, 50));
  const auto bars = feed_.get_bars("BTC-PERP", 1);
  ASSERT_TRUE(bars);
  EXPECT_EQ(bars->t, std::vector<std::int64_t>{kT0});
  EXPECT_EQ(bars->h, std::vector<double>{105});
  EXPECT_EQ(bars->l, std::vector<double>{98});
  EXPECT_EQ(bars->c, std::vector<double>{104});
}

TEST_F(FeedMessageTest, GetBarsCopiesTheNewest) {
  close_btc_candles(40);
  struct Case {
    std::size_t min_bars;
    std::size_t max_bars;
    std::optional<std::size_t> size;
  };
  const std::vector<Case> cases = {
      {30, 300, 40}, {2, 10, 10}, {40, 50'000, 40}, {41, 300, std::nullopt}, {0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto bars = feed_.get_bars("BTC-PERP", c.min_bars, c.max_bars);
    ASSERT_EQ(bars.has_value(), c.size.has_value()) << c.min_bars << "/" << c.max_bars;
    if (!bars) continue;
    EXPECT_EQ(bars->size(), *c.size);
    EXPECT_EQ(bars->h.size(), *c.size);
    if (*c.size > 0) {
      EXPECT_EQ(bars->t.back(), kT0 + 39 * k5m);  // newest last
      EXPECT_EQ(bars->c.back(), 100.0 + 39 + 1);
    }
  }
  EXPECT_EQ(feed_.get_bars("SOL-PERP", 0), std::nullopt);
  EXPECT_EQ(feed_.get_mid("SOL-PERP"), std::nullopt);
  EXPECT_EQ(feed_.get_funding("BTC-PERP"), std::nullopt);
}

// Whatever is wrong with a message, nothing of it is applied.
TEST_F(FeedMessageTest, BadMessagesChangeNothing) {
  apply(all_mids(R"({"BTC":"65000","ETH":"3500"})"));
  apply(asset_ctx("BTC", R"({"funding":"0.0001"})"));
  apply(candle("BTC", kT0, 100, 101, 99, 100));
  const std::string before = dump_json(feed_.debug_snapshot());
  const auto history_before = feed_.get_extra("funding_rates");

  struct Case {
    std::string text;
    bool rejected;  // false: ignored quietly (a channel that changes nothing)
  };
  const std::vector<Case> cases = {
      {"Websocket connection established.", true},
      {R"({"channel":"allMids","data":{"mids":{"BTC":"1")", true},
      {R"([{"channel":"allMids"}])", true},
      {R"({"data":{"mids":{"BTC":"1"}}})", true},
      {R"({"channel":7,"data":{}})", true},
      {R"({"channel":"allMids","data":[1]})", true},
      {R"({"channel":"allMids"})", true},
      {R"({"channel":"allMids","data":{"mids":["BTC"]}})", true},
      {all_mids(R"({"BTC":"70000","ETH":"abc"})"), true},
      {all_mids(R"({"BTC":"nan"})"), true},
      {all_mids(R"({"BTC":"-1"})"), true},
      {all_mids(R"({"BTC":"0"})"), true},
      {all_mids(R"({"BTC":null})"), true},
      {all_mids(R"({"BTC":"1e999"})"), true},
      {R"({"channel":"activeAssetCtx","data":{"ctx":{"funding":"0.1"}}})", true},
      {R"({"channel":"activeAssetCtx","data":{"coin":"BTC"}})", true},
      {asset_ctx("BTC", R"({"funding":"x","markPx":"70000"})"), true},
      {asset_ctx("BTC", R"({"funding":"0.2","markPx":"0"})"), true},
      {asset_ctx("BTC", R"({"funding":"0.2","markPx":true})"), true},
      {R"({"channel":"candle","data":{"t":1,"o":"1","h":"1","l":"1","c":"1"}})", true},
      {R"({"channel":"candle","data":{"s":"BTC","o":"1","h":"1","l":"1","c":"1"}})", true},
      {R"({"channel":"candle","data":{"s":"BTC","t":"soon","o":"1","h":"1","l":"1","c":"1"}})", true},
      {R"({"channel":"candle","data":{"s":"BTC","t":1.5,"o":"1","h":"1","l":"1","c":"1"}})", true},
      {R"({"channel":"candle","data":{"s":"BTC","t":-5,"o":"1","h":"1","l":"1","c":"1"}})", true},
      {R"({"channel":"candle","data":{"s":"BTC","t":1700000400000,"h":"1","l":"1","c":"1"}})", true},
      {R"({"channel":"candle","data":{"s":"BTC","t":1700000400000,"o":"1","h":"1","l":"2","c":"1"}})", true},
      {R"({"channel":"candle","data":{"s":"BTC","t":1700000400000,"o":"1","h":"inf","l":"1","c":"1"}})", true},
      {R"({"channel":"candle","data":{"s":"BTC","i":"1h","t":1700000400000,"o":"1","h":"1","l":"1","c":"1"}})", true},
      {R"({"channel":"subscriptionResponse","data":{"method":"subscribe"}})", false},
      {R"({"channel":"pong"})", false},
  };
  for (const auto& c : cases) {
    const auto r = apply(c.text);
    EXPECT_FALSE(r.changed) << c.text;
    EXPECT_TRUE(r.closed.empty()) << c.text;
    EXPECT_EQ(!r.rejected.empty(), c.rejected) << c.text << " -> " << r.rejected;
    EXPECT_EQ(dump_json(feed_.debug_snapshot()), before) << c.text;
  }
  EXPECT_EQ(feed_.get_extra("funding_rates"), history_before);
}

TEST_F(FeedMessageTest, CandleBufferDropsItsOldestPastTheLimit) {
  constexpr std::size_t kLimit = HyperliquidFeed::kCandleBufferLimit;
  constexpr std::size_t kKeep = HyperliquidFeed::kCandleBufferKeep;
  // Candle i closes when candle i + 1 arrives.
  const auto send = [this](std::size_t i) {
    const auto t = kT0 + static_cast<std::int64_t>(i) * k5m;
    apply(fmt::format(R"({{"channel":"candle","data":{{"s":"BTC","i":"5m","t":{},"o":"1","h":"9","l":"1","c":"{}"}}}})",
                      t, 1 + i % 7));
  };
  for (std::size_t i = 0; i <= kLimit; ++i) send(i);
  EXPECT_EQ(feed_.candle_buffer_size("BTC-PERP"), kLimit);
  send(kLimit + 1);
  ASSERT_EQ(feed_.candle_buffer_size("BTC-PERP"), kKeep);

  const auto oldest_kept = static_cast<std::int64_t>(kLimit + 1 - kKeep);
  const auto all = feed_.get_bars("BTC-PERP", 0, kKeep);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->t.front(), kT0 + oldest_kept * k5m);
  EXPECT_EQ(all->t.back(), kT0 + static_cast<std::int64_t>(kLimit) * k5m);
  EXPECT_EQ(all->c.back(), static_cast<double>(1 + kLimit % 7));
  EXPECT_EQ(all->h.size(), kKeep);
  EXPECT_EQ(all->l.size(), kKeep);
  EXPECT_EQ(all->c.size(), kKeep);
  // The largest request callers make is still served in full.
  EXPECT_EQ(feed_.get_bars("BTC-PERP", 12, 50'000)->size(), 50'000u);
}

// A message that needs a large parse gives that memory back once handled;
// ordinary messages keep their storage from one to the next.
TEST_F(FeedMessageTest, ALargeMessageDoesNotKeepItsParseMemory) {
  std::string mids = "{";
  for (int i = 0; i < 60'000; ++i) mids += fmt::format(R"("C{}":"1.5",)", i);
  mids += R"("BTC":"65000"})";
  EXPECT_TRUE(apply(all_mids(mids)).changed);
  EXPECT_EQ(feed_.get_mid("BTC-PERP"), 65000.0);
  EXPECT_LE(feed_.parser_reserved_nodes(), feed_json::kRetainedNodes);

  EXPECT_TRUE(apply(all_mids(R"({"BTC":"65001","ETH":"3500","SOL":"150"})")).changed);
  const std::size_t kept = feed_.parser_reserved_nodes();
  EXPECT_GT(kept, 0u);
  EXPECT_TRUE(apply(all_mids(R"({"BTC":"65002","ETH":"3501"})")).changed);
  EXPECT_EQ(feed_.parser_reserved_nodes(), kept);
}

TEST_F(FeedMessageTest, DebugSnapshotListsSymbolsInOrder) {
  apply(all_mids(R"({"ETH":"3500"})"));
  apply(all_mids(R"({"BTC":"65000.5"})"));
  apply(asset_ctx("ETH", R"({"funding":"0.0000125"})"));
  apply(candle("BTC", kT0, 65000, 65010, 64990, 65005));
  EXPECT_EQ(dump_json(feed_.debug_snapshot()),
            R"({"mids":{"BTC-PERP":65000.5,"ETH-PERP":3500.0},"funding":{"ETH-PERP":1.25e-05},)"
            R"("candle_buf_len":{"BTC-PERP":0,"ETH-PERP":0},)"
            R"("latest_candle":{"BTC-PERP":{"t":1700000100000,"o":65000.0,"h":65010.0,"l":64990.0,"c":65005.0}}})");
}

TEST(FeedSymbolsTest, ConfiguredButUnmappedSymbolsAreNeverUpdated) {
  HyperliquidFeed feed({"SOL-PERP", "BTC-PERP", "BTC-PERP"});
  EXPECT_EQ(feed.symbols(), (std::vector<std::string>{"SOL-PERP", "BTC-PERP"}));
  EXPECT_FALSE(feed.handle_message(all_mids(R"({"SOL":"150"})")).changed);
  EXPECT_FALSE(feed.handle_message(asset_ctx("SOL", R"({"funding":"0.1"})")).changed);
  EXPECT_FALSE(feed.handle_message(candle("SOL", kT0, 1, 2, 1, 1)).changed);
  // The primary symbol is SOL-PERP, so BTC funding builds no history.
  EXPECT_TRUE(feed.handle_message(asset_ctx("BTC", R"({"funding":"0.1"})")).changed);
  EXPECT_EQ(feed.get_extra("funding_rates"), std::nullopt);
  EXPECT_EQ(feed.get_mid("SOL-PERP"), std::nullopt);
}

// ------------------------------------------------------- the running feed

const std::vector<std::string> kExpectedSubscriptions = {
    R"({"method":"subscribe","subscription":{"type":"allMids"}})",
    R"({"method":"subscribe","subscription":{"type":"activeAssetCtx","coin":"BTC"}})",
    R"({"method":"subscribe","subscription":{"type":"candle","coin":"BTC","interval":"5m"}})",
    R"({"method":"subscribe","subscription":{"type":"activeAssetCtx","coin":"ETH"}})",
    R"({"method":"subscribe","subscription":{"type":"candle","coin":"ETH","interval":"5m"}})",
};

// True once the connection has received `count` subscriptions (five for
// BTC-PERP and ETH-PERP, three for one symbol).
bool subscribed(const FakeExchange& fake, std::size_t connection, std::size_t count = 5) {
  return fake.received(connection).size() >= count;
}

TEST(FeedRunTest, SubscribesInOrderAndRunsTheActions) {
  FakeExchange fake;
  FeedRig rig({"BTC-PERP", "ETH-PERP"}, FeedOptions{.ws_url = fake.url()});
  rig.start();
  ASSERT_TRUE(eventually([&] { return subscribed(fake, 0); }));
  EXPECT_EQ(fake.received(0), kExpectedSubscriptions);
  EXPECT_TRUE(rig.connected());
  // The greeting and the five acknowledgements change nothing.
  ASSERT_TRUE(eventually([&] { return rig.stats().messages == 6; }));
  EXPECT_EQ(rig.updates(), 0);
  EXPECT_EQ(rig.stats().rejected, 0u);

  fake.send(all_mids(R"({"BTC":"65000.5","ETH":"3500"})"));
  ASSERT_TRUE(eventually([&] { return rig.updates() == 1; }));
  EXPECT_EQ(rig.on_loop([&] { return rig.feed().get_mid("BTC-PERP"); }), 65000.5);

  // Only unknown coins: no update action (the next message proves it ran).
  fake.send(all_mids(R"({"SOL":"150"})"));
  fake.send(all_mids(R"({"ETH":"3501"})"));
  ASSERT_TRUE(eventually([&] { return rig.on_loop([&] { return rig.feed().get_mid("ETH-PERP"); }) == 3501.0; }));
  EXPECT_EQ(rig.updates(), 2);

  // 29 closed candles: no close action yet; the 30th starts it once.
  for (int i = 0; i < 30; ++i) fake.send(candle("BTC", kT0 + i * k5m, 100, 101, 99, 100));
  ASSERT_TRUE(eventually([&] { return rig.on_loop([&] { return rig.feed().candle_buffer_size("BTC-PERP"); }) == 29; }));
  EXPECT_TRUE(rig.closes().empty());
  fake.send(candle("BTC", kT0 + 30 * k5m, 100, 101, 99, 100));
  ASSERT_TRUE(eventually([&] { return rig.closes().size() == 1; }));
  EXPECT_EQ(rig.closes(), std::vector<std::string>{"BTC-PERP"});
  // The same open time again: nothing appended, no action.
  fake.send(candle("BTC", kT0 + 30 * k5m, 100, 102, 99, 101));
  fake.send(all_mids(R"({"ETH":"3502"})"));
  ASSERT_TRUE(eventually([&] { return rig.on_loop([&] { return rig.feed().get_mid("ETH-PERP"); }) == 3502.0; }));
  EXPECT_EQ(rig.closes().size(), 1u);
  EXPECT_EQ(rig.on_loop([&] { return rig.feed().candle_buffer_size("BTC-PERP"); }), 30u);

  EXPECT_TRUE(rig.finish());
  EXPECT_FALSE(rig.connected());
  EXPECT_EQ(fake.accepted(), 1u);
}

TEST(FeedRunTest, BadMessagesAndFailingActionsNeverStopTheFeed) {
  FakeExchange fake;
  FeedRig rig({"BTC-PERP", "ETH-PERP"}, FeedOptions{.ws_url = fake.url()});
  rig.start();
  ASSERT_TRUE(eventually([&] { return subscribed(fake, 0); }));

  ::testing::internal::CaptureStdout();
  fake.send("not json at all");
  fake.send(R"({"channel":"allMids","data":{"mids":{"BTC":[]}}})");
  fake.send(R"({"channel":"candle","data":{"s":"BTC"}})");
  rig.set_update_throws(true);
  fake.send(all_mids(R"({"BTC":"65000"})"));
  ASSERT_TRUE(eventually([&] { return rig.stats().update_failures == 1; }));
  rig.set_update_throws(false);
  fake.send(all_mids(R"({"BTC":"65001"})"));
  ASSERT_TRUE(eventually([&] { return rig.updates() == 2; }));
  const std::string log = ::testing::internal::GetCapturedStdout();

  const FeedStats s = rig.stats();
  EXPECT_EQ(s.rejected, 3u);
  EXPECT_EQ(s.connections, 1u);
  EXPECT_EQ(s.disconnects, 0u);
  EXPECT_EQ(rig.on_loop([&] { return rig.feed().get_mid("BTC-PERP"); }), 65001.0);
  EXPECT_NE(log.find("[feed] 忽略消息（不是有效的 JSON）: not json at all"), std::string::npos) << log;
  EXPECT_NE(log.find("[feed] 更新回调失败: price tick exploded"), std::string::npos) << log;
  EXPECT_EQ(log.find("Websocket connection established."), std::string::npos) << log;  // the greeting is quiet
  EXPECT_TRUE(rig.finish());
}

TEST(FeedRunTest, ReconnectsAndResubscribesAfterTheServerDrops) {
  FakeExchange fake;
  FeedRig rig({"BTC-PERP", "ETH-PERP"}, FeedOptions{.ws_url = fake.url(), .reconnect_delay = 300ms});
  rig.start();
  ASSERT_TRUE(eventually([&] { return subscribed(fake, 0); }));

  ::testing::internal::CaptureStdout();
  fake.drop_all();
  ASSERT_TRUE(eventually([&] { return !rig.connected(); }));
  ASSERT_TRUE(eventually([&] { return subscribed(fake, 1); }));
  EXPECT_TRUE(rig.connected());
  EXPECT_EQ(fake.received(1), kExpectedSubscriptions);
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("[feed] 断开，0.3s 后重连: receive: "), std::string::npos) << log;

  // A clean close by the server: reopened at once, no failure counted.
  fake.close_all(1000);
  ASSERT_TRUE(eventually([&] { return subscribed(fake, 2); }));
  const FeedStats s = rig.stats();
  EXPECT_EQ(s.connections, 3u);
  EXPECT_EQ(s.disconnects, 1u);
  EXPECT_TRUE(rig.connected());

  fake.send(all_mids(R"({"BTC":"64000"})"));
  ASSERT_TRUE(eventually([&] { return rig.updates() == 1; }));
  EXPECT_TRUE(rig.finish());
}

TEST(FeedRunTest, MessagesBeyondTheFrameLimitDropTheConnection) {
  FakeExchange fake;
  FeedRig rig({"BTC-PERP"}, FeedOptions{.ws_url = fake.url()});
  rig.start();
  ASSERT_TRUE(eventually([&] { return subscribed(fake, 0, 3); }));
  // A price message padded to exactly `size` bytes.
  const auto padded = [](std::size_t size, const std::string& px) {
    const std::string head = R"({"channel":"allMids","data":{"mids":{"BTC":")" + px + R"("}},"pad":")";
    const std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  fake.send(padded(HyperliquidFeed::kMaxMessageBytes, "65000"));
  ASSERT_TRUE(eventually([&] { return rig.updates() == 1; }));
  EXPECT_EQ(rig.stats().disconnects, 0u);

  orvex::testing::CapturedStdout out;
  fake.send(padded(HyperliquidFeed::kMaxMessageBytes + 1, "66000"));
  ASSERT_TRUE(eventually([&] { return rig.stats().disconnects == 1; }));
  ASSERT_TRUE(eventually([&] { return subscribed(fake, 1, 3); }));  // and opened again
  const std::string log = out.take();
  EXPECT_NE(log.find("[feed] 断开，"), std::string::npos) << log;
  EXPECT_EQ(rig.on_loop([&] { return rig.feed().get_mid("BTC-PERP"); }), 65000.0);
  EXPECT_EQ(rig.updates(), 1);
  EXPECT_TRUE(rig.finish());
}

TEST(FeedRunTest, PingsKeepAQuietConnection) {
  struct Case {
    std::chrono::milliseconds ping;
    bool reconnects;
  };
  for (const auto& c : std::vector<Case>{{60ms, false}, {0ms, true}}) {
    SCOPED_TRACE(c.ping.count());
    FakeExchange fake(FakeExchangeOptions{.idle_close = 300ms});
    FeedRig rig({"BTC-PERP"}, FeedOptions{.ws_url = fake.url(), .ping_interval = c.ping});
    rig.start();
    if (c.reconnects) {
      EXPECT_TRUE(eventually([&] { return fake.accepted() >= 2; }, 3s));
    } else {
      EXPECT_TRUE(eventually([&] { return fake.pings() >= 10; }, 3s));
      EXPECT_EQ(fake.accepted(), 1u);
      EXPECT_EQ(rig.stats().connections, 1u);
    }
    EXPECT_TRUE(rig.finish());
  }
}

TEST(FeedRunTest, TlsFeedVerifiesTheExchange) {
  orvex::testing::TestCa ca;
  orvex::testing::TempDir dir;
  orvex::testing::write_file(dir / "ca.pem", ca.cert_pem());
  struct Case {
    std::vector<std::string> names;
    bool connects;
  };
  for (const auto& c : std::vector<Case>{{{"localhost"}, true}, {{"exchange.invalid"}, false}}) {
    SCOPED_TRACE(c.names.front());
    const auto leaf = ca.issue("exchange", c.names, {});
    FakeExchange fake(FakeExchangeOptions{.tls = true, .cert_pem = leaf.cert_pem, .key_pem = leaf.key_pem});
    FeedRig rig({"BTC-PERP", "ETH-PERP"},
                FeedOptions{.ws_url = fake.url("localhost"), .ca_file = (dir / "ca.pem").string()});
    rig.start();
    if (c.connects) {
      ASSERT_TRUE(eventually([&] { return subscribed(fake, 0); }));
      fake.send(all_mids(R"({"BTC":"65000"})"));
      EXPECT_TRUE(eventually([&] { return rig.updates() == 1; }));
    } else {
      ASSERT_TRUE(eventually([&] { return fake.tls_failures() >= 2; }));  // refused, and retried
      EXPECT_EQ(fake.accepted(), 0u);
      EXPECT_FALSE(rig.connected());
      EXPECT_EQ(rig.stats().connections, 0u);
    }
    EXPECT_TRUE(rig.finish());
  }
}

TEST(FeedRunTest, UsesTheEndpointFromTheEnvironment) {
  FakeExchange fake;
  orvex::testing::ScopedEnv env{{"HL_WS_URL", fake.url()}};
  FeedRig rig({"BTC-PERP", "ETH-PERP"}, FeedOptions{});
  rig.start(false, false);
  EXPECT_TRUE(eventually([&] { return subscribed(fake, 0); }));
  EXPECT_TRUE(rig.finish());
}

TEST(FeedRunTest, CancelEndsTheReconnectPauseAndStopAloneKeepsTheConnection) {
  {
    FakeExchange refusing(FakeExchangeOptions{.refuse_handshake = true});
    FeedRig rig({"BTC-PERP"}, FeedOptions{.ws_url = refusing.url(), .reconnect_delay = 60s});
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.stats().disconnects == 1; }));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(rig.finish());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  }
  {
    FakeExchange fake;
    FeedRig rig({"BTC-PERP"}, FeedOptions{.ws_url = fake.url()});
    rig.start();
    ASSERT_TRUE(eventually([&] { return subscribed(fake, 0, 3); }));
    rig.on_loop([&] { rig.feed().stop(); });
    fake.send(all_mids(R"({"BTC":"1"})"));  // still read after stop()
    ASSERT_TRUE(eventually([&] { return rig.updates() == 1; }));
    EXPECT_FALSE(rig.done());
    fake.close_all(1000);  // the connection ends: run() returns, no reconnect
    ASSERT_TRUE(eventually([&] { return rig.done(); }));
    EXPECT_EQ(fake.accepted(), 1u);
  }
}

TEST(FeedRunTest, PreloadsCandleFiles) {
  orvex::testing::TempDir dir;
  const auto rows = [](std::size_t n, std::int64_t step) {
    parquet::Candles k;
    for (std::size_t i = 0; i < n; ++i) {
      const double p = 100.0 + static_cast<double>(i);
      k.t.push_back(kT0 + static_cast<std::int64_t>(i) * step);
      k.o.push_back(p);
      k.h.push_back(p + 1);
      k.l.push_back(p - 1);
      k.c.push_back(p + 0.5);
      k.v.push_back(1.0);
    }
    return k;
  };
  parquet::write_candles(dir / "BTC_5m.parquet", rows(1, k5m));   // one row: taken
  parquet::write_candles(dir / "ETH_5m.parquet", rows(40, k5m));  // the last row dropped
  parquet::write_candles(dir / "XRP_5m.parquet", rows(5, 0));     // one time five times: the first row taken
  orvex::testing::write_file(dir / "SOL_5m.parquet", "not parquet");
  // DOGE has no file.

  // Read on the loop, or on a worker pool when the owner gives one.
  async::WorkerPool pool(1);
  for (const bool on_pool : {false, true}) {
    SCOPED_TRACE(on_pool ? "worker pool" : "inline");
    FakeExchange fake;
    FeedOptions options{.data_dir = dir.path(), .ws_url = fake.url()};
    if (on_pool) options.blocking_executor = pool.executor();
    ::testing::internal::CaptureStdout();
    FeedRig rig({"BTC-PERP", "ETH-PERP", "SOL-PERP", "DOGE-PERP", "XRP-PERP"}, options);
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.connected(); }));
    ASSERT_TRUE(eventually([&] { return rig.closes().size() == 1; }));
    EXPECT_EQ(rig.closes(), std::vector<std::string>{"ETH-PERP"});
    EXPECT_TRUE(rig.finish());
    const std::string log = ::testing::internal::GetCapturedStdout();

    struct Expect {
      std::string symbol;
      std::size_t bars;
      std::string log_part;
    };
    const std::vector<Expect> expected = {
        {"BTC-PERP", 1, "[feed] 预加载 BTC-PERP: 1 根 K 线"},
        {"ETH-PERP", 39, "[feed] 预加载 ETH-PERP: 39 根 K 线"},
        {"SOL-PERP", 0, "[feed] 预加载 SOL-PERP 失败: "},
        {"DOGE-PERP", 0, "[feed] 预加载 DOGE-PERP 失败: 文件不存在"},
        {"XRP-PERP", 1, "[feed] 预加载 XRP-PERP: 跳过 3 行无效数据"},
    };
    for (const auto& e : expected) {
      EXPECT_EQ(rig.on_loop([&] { return rig.feed().candle_buffer_size(e.symbol); }), e.bars) << e.symbol;
      EXPECT_NE(log.find(e.log_part), std::string::npos) << e.log_part << "\n" << log;
    }
    const auto eth = rig.on_loop([&] { return rig.feed().get_bars("ETH-PERP", 30, 2); });
    ASSERT_TRUE(eth);
    EXPECT_EQ(eth->t, (std::vector<std::int64_t>{kT0 + 37 * k5m, kT0 + 38 * k5m}));
    EXPECT_EQ(eth->c, (std::vector<double>{137.5, 138.5}));
  }
}

// Bad rows of a preload file are skipped one by one; the rest is taken in
// file order, and the buffer cap holds for preloaded candles too.
TEST(FeedRunTest, PreloadSkipsBadRowsAndKeepsTheRest) {
  orvex::testing::TempDir dir;
  struct Row {
    std::int64_t i;  // open time kT0 + i * 5 min
    double h = 2.0;
    double l = 1.0;
    double c = 1.5;
  };
  struct Case {
    std::string coin;
    std::vector<Row> rows;  // the last one is dropped as possibly unclosed
    std::vector<std::int64_t> taken;
    std::size_t skipped;
  };
  const double nan = std::nan("");
  std::vector<Row> many;
  for (std::size_t i = 0; i < HyperliquidFeed::kCandleBufferLimit + 2; ++i)
    many.push_back({static_cast<std::int64_t>(i)});
  std::vector<std::int64_t> newest;
  for (std::size_t i = HyperliquidFeed::kCandleBufferLimit + 1 - HyperliquidFeed::kCandleBufferKeep;
       i <= HyperliquidFeed::kCandleBufferLimit; ++i)
    newest.push_back(static_cast<std::int64_t>(i));
  const std::vector<Case> cases = {
      {"DUP", {{0}, {1}, {2}, {2}, {3}, {4}}, {0, 1, 2, 3}, 1},
      {"AHEAD", {{0}, {1}, {9}, {2}, {3}, {4}, {5}}, {0, 1, 2, 3, 4}, 1},
      {"BEHIND", {{0}, {1}, {2}, {3}, {1}, {4}, {5}}, {0, 1, 2, 3, 4}, 1},
      {"PRICE",
       {{0}, {1, 2, 1, 0}, {2, 2, -1, 1.5}, {3, nan, 1, 1.5}, {4, 1, 2, 1.5}, {5}, {6}},
       {0, 5},
       4},
      {"NONE", {{0, 0, 0, 0}, {1, 0, 0, 0}, {2}}, {}, 2},
      {"MANY", many, newest, 0},
  };
  std::vector<std::string> symbols;
  for (const auto& c : cases) {
    parquet::Candles k;
    for (const Row& r : c.rows) {
      k.t.push_back(kT0 + r.i * k5m);
      k.o.push_back(r.c);
      k.h.push_back(r.h);
      k.l.push_back(r.l);
      k.c.push_back(r.c);
      k.v.push_back(1.0);
    }
    parquet::write_candles(dir / (c.coin + "_5m.parquet"), k);
    symbols.push_back(c.coin + "-PERP");
  }

  FakeExchange fake;
  orvex::testing::CapturedStdout out;
  FeedRig rig(symbols, FeedOptions{.data_dir = dir.path(), .ws_url = fake.url()});
  rig.start(false, false);
  ASSERT_TRUE(eventually([&] { return rig.connected(); }));
  EXPECT_TRUE(rig.finish());
  const std::string log = out.take();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.coin);
    const std::string sym = c.coin + "-PERP";
    const auto bars = rig.on_loop([&] { return rig.feed().get_bars(sym, 0, 1'000'000); });
    ASSERT_TRUE(bars);
    std::vector<std::int64_t> expected;
    for (std::int64_t i : c.taken) expected.push_back(kT0 + i * k5m);
    EXPECT_EQ(bars->t, expected);
    EXPECT_NE(log.find(fmt::format("[feed] 预加载 {}: {} 根 K 线", sym, c.taken.size())), std::string::npos) << log;
    const std::string skip_line = fmt::format("[feed] 预加载 {}: 跳过 {} 行无效数据", sym, c.skipped);
    EXPECT_EQ(log.find(skip_line) != std::string::npos, c.skipped > 0) << log;
  }
}

}  // namespace
}  // namespace orvex::market
