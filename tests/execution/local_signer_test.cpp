#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange/client.hpp"
#include "execution/local_signer.hpp"
#include "execution_fixture.hpp"
#include "fake_hl_exchange.hpp"
#include "test_support.hpp"

namespace orvex::execution {
namespace {

using orvex::testing::FakeHlExchange;
using orvex::testing::ScopedEnv;
using Answer = FakeHlExchange::Answer;

Json order_dict(const std::string& side, double notional, double max_price, std::optional<double> mid,
                double slippage_pct = 0.1, const std::string& symbol = "BTC-PERP") {
  Json d;
  d["symbol"] = symbol;
  d["side"] = side;
  d["notional_usd"] = notional;
  d["max_price"] = max_price;
  d["max_slippage_pct"] = slippage_pct;
  if (mid) d["mid_price"] = *mid;
  return d;
}

// The key's hex digits, to prove no text ever carries them.
const std::string kKeyDigits = std::string(test::kTestKey).substr(2);

class LocalSignerTest : public ::testing::Test {
 protected:
  Json open(const Json& order, const std::string& mode = "live") {
    Json r = sign_and_send(order, mode, 0.045);
    EXPECT_EQ(dump_json(r).find(kKeyDigits), std::string::npos);
    return r;
  }
  std::string reason(const Json& r) { return r.value("reason", std::string()); }

  FakeHlExchange exchange_{test::test_key_address()};
  ScopedEnv env_{{"HL_PRIVATE_KEY", std::string(test::kTestKey)},
                 {"HL_ACCOUNT_ADDRESS", std::string(test::kAccount)},
                 {"HL_API_URL", exchange_.base_url()}};
};

TEST_F(LocalSignerTest, ALiveOpenIsSignedSoTheExchangeRecoversTheSigner) {
  // 1,000 USD at mark 62,500 sends size 0.016.
  const Json r = open(order_dict("long", 1000, 63000, 62500.0));
  EXPECT_EQ(r["ok"], true) << dump_json(r);
  EXPECT_DOUBLE_EQ(r["price"].get<double>(), 62510.5);
  EXPECT_DOUBLE_EQ(r["fee_usd"].get<double>(), 62510.5 * 0.016 * 0.045 / 100);
  EXPECT_EQ(r["order_id"], "9000");
  EXPECT_EQ(r["reason"], "");
  EXPECT_DOUBLE_EQ(r["size"].get<double>(), 0.016);

  const auto orders = exchange_.orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_TRUE(orders[0].signer_ok);
  EXPECT_EQ(orders[0].signer, test::test_key_address());
  EXPECT_EQ(orders[0].action["type"], "order");
  EXPECT_EQ(orders[0].action["grouping"], "na");
  const Json& w = orders[0].wire;
  EXPECT_EQ(w["a"], 0);
  EXPECT_EQ(w["b"], true);
  EXPECT_EQ(w["s"], "0.016");
  EXPECT_EQ(w["p"], "62562");  // 62,500 (the exchange's mid) + 0.1 %, on the grid
  EXPECT_EQ(w["r"], false);
  EXPECT_EQ(w["t"], Json::parse(R"({"limit":{"tif":"Ioc"}})"));
  EXPECT_EQ(w["c"].get<std::string>().size(), 34u);
  // Key order as the exchange hashes it.
  std::vector<std::string> keys;
  for (const auto& [k, v] : w.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "p", "s", "r", "t", "c"}));
}

TEST_F(LocalSignerTest, TheLimitIsTheTighterOfTheSlippagePriceAndTheBound) {
  struct Case {
    const char* side;
    double max_price;
    const char* limit;
  };
  const std::vector<Case> cases = {
      {"long", 63000, "62562"},     // the slippage price is tighter
      {"long", 62550, "62550"},     // the bound is tighter
      {"long", 62550.77, "62550"},  // a bound off the grid moves inward, never outward
      {"short", 62450, "62450"},
      {"short", 62440.2, "62441"},
      {"short", 60000, "62438"},
      {"short", 0, "62438"},  // no floor
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.side) + " " + std::to_string(c.max_price));
    const std::size_t before = exchange_.orders().size();
    const Json r = open(order_dict(c.side, 1000, c.max_price, 62500.0));
    EXPECT_EQ(r["ok"], true) << dump_json(r);
    const auto orders = exchange_.orders();
    ASSERT_EQ(orders.size(), before + 1);
    EXPECT_EQ(orders.back().wire["p"], c.limit);
    EXPECT_EQ(orders.back().wire["b"], std::string(c.side) == "long");
  }
}

TEST_F(LocalSignerTest, AnswersWithoutAFillAreFailuresThatSayWhy) {
  struct Case {
    Answer answer;
    std::string reason;  // "*" stands for the whole answer
  };
  const std::vector<Case> cases = {
      {Answer::resting, "*"},
      {Answer::error, "HL 未成交：Order could not immediately match against any resting orders. asset=0"},
      {Answer::err, "HL 未成交：Insufficient margin to place order."},
  };
  for (const Case& c : cases) {
    exchange_.set_answer(c.answer);
    const Json r = open(order_dict("long", 1000, 63000, 62500.0));
    EXPECT_EQ(r, Json({{"ok", false}, {"reason", r["reason"]}})) << "a live failure carries only ok and reason";
    if (c.reason == "*") {
      const std::string expected =
          R"(HL 未成交：{"status":"ok","response":{"type":"order","data":{"statuses":[{"resting":{"oid":)";
      EXPECT_TRUE(reason(r).starts_with(expected)) << reason(r);
    } else {
      EXPECT_EQ(reason(r), c.reason);
    }
  }
}

TEST_F(LocalSignerTest, AFillBeyondTheBoundIsStillAFillWithAWarning) {
  // The exchange cannot fill a limit order beyond its limit; should it ever
  // report one, the position exists and must be recorded.
  exchange_.set_fill_px(62600.0);
  const Json r = open(order_dict("long", 1000, 62550, 62500.0));
  EXPECT_EQ(r["ok"], true);
  EXPECT_DOUBLE_EQ(r["price"].get<double>(), 62600.0);
  EXPECT_EQ(reason(r), "警告：成交价 62600.0 越过限价 62550.0");

  exchange_.set_answer(Answer::partial);
  exchange_.set_fill_px(62510.0);
  const Json p = open(order_dict("long", 1000, 63000, 62500.0));
  EXPECT_EQ(p["ok"], true);
  EXPECT_DOUBLE_EQ(p["size"].get<double>(), 0.008);
  EXPECT_DOUBLE_EQ(p["fee_usd"].get<double>(), 62510.0 * 0.008 * 0.045 / 100);
  EXPECT_EQ(reason(p), "部分成交：0.008 / 0.016");
}

TEST_F(LocalSignerTest, RefusalsBeforeSendingNeverReachTheExchange) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::optional<std::string> account;
    Json order;
    std::string reason_prefix;
  };
  const std::vector<Case> cases = {
      {"no account", std::string(test::kTestKey), std::string(""), order_dict("long", 1000, 63000, 62500.0),
       "live 模式缺少 HL_PRIVATE_KEY / HL_ACCOUNT_ADDRESS"},
      {"no key", std::nullopt, std::string(test::kAccount), order_dict("long", 1000, 63000, 62500.0),
       "live 模式缺少 HL_PRIVATE_KEY / HL_ACCOUNT_ADDRESS"},
      {"no mid", std::string(test::kTestKey), std::string(test::kAccount), order_dict("long", 1000, 63000, std::nullopt),
       "缺少标记价，无法换算下单数量"},
      {"zero mid", std::string(test::kTestKey), std::string(test::kAccount), order_dict("long", 1000, 63000, 0.0),
       "缺少标记价，无法换算下单数量"},
      {"negative mid", std::string(test::kTestKey), std::string(test::kAccount),
       order_dict("long", 1000, 63000, -5.0), "缺少标记价，无法换算下单数量"},
      {"buy without a ceiling", std::string(test::kTestKey), std::string(test::kAccount),
       order_dict("long", 1000, 0, 62500.0), "限价无效：买入的 max_price 为 0.0，未下单"},
      {"malformed key", kKeyDigits.substr(0, 60) + "zzzz", std::string(test::kAccount),
       order_dict("long", 1000, 63000, 62500.0), "实盘下单失败：SigningError: 私钥格式无效"},
      {"size below the lot", std::string(test::kTestKey), std::string(test::kAccount),
       order_dict("long", 0.1, 63000, 62500.0), "实盘下单失败：ExchangeError: 下单数量"},
      {"unknown coin", std::string(test::kTestKey), std::string(test::kAccount),
       order_dict("long", 1000, 63000, 62500.0, 0.1, "DOGE-PERP"), "实盘下单失败：ExchangeError: 交易所没有永续合约 DOGE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set("HL_PRIVATE_KEY", c.key);
    env_.set("HL_ACCOUNT_ADDRESS", c.account);
    const Json r = open(c.order);
    EXPECT_EQ(r["ok"], false);
    EXPECT_TRUE(reason(r).starts_with(c.reason_prefix)) << reason(r);
    EXPECT_EQ(exchange_.count("/exchange"), 0u);
  }
}

TEST_F(LocalSignerTest, AWrongKeyIsRejectedByTheExchangesSignatureCheck) {
  env_.set("HL_PRIVATE_KEY", "0x" + std::string(63, '0') + "2");
  const Json r = open(order_dict("long", 1000, 63000, 62500.0));
  EXPECT_EQ(reason(r), "HL 未成交：User or API Wallet 0x2b5ad5c4795c026514f8317c7a215e218dccd6cf does not exist.");
  ASSERT_EQ(exchange_.orders().size(), 1u);
  EXPECT_FALSE(exchange_.orders()[0].signer_ok);
}

TEST_F(LocalSignerTest, ALostAnswerIsReadBackFromTheExchange) {
  exchange_.set_answer(Answer::lost_filled);
  exchange_.set_fill_px(62520.0);
  const Json r = open(order_dict("long", 1000, 63000, 62500.0));
  EXPECT_EQ(r["ok"], true) << dump_json(r);
  EXPECT_DOUBLE_EQ(r["price"].get<double>(), 62520.0);  // the average of its two fills
  EXPECT_DOUBLE_EQ(r["size"].get<double>(), 0.016);
  EXPECT_TRUE(reason(r).starts_with("警告：下单应答丢失（HTTP 502")) << reason(r);
  EXPECT_EQ(exchange_.count("/info", "orderStatus"), 1u);

  // The exchange never saw it: the original failure stands.
  exchange_.set_answer(Answer::lost_unknown);
  const Json u = open(order_dict("long", 1000, 63000, 62500.0));
  EXPECT_EQ(u["ok"], false);
  EXPECT_TRUE(reason(u).starts_with("实盘下单失败：HttpError: HTTP 502")) << reason(u);

  // Neither the answer nor the status can be read: say the outcome is unknown.
  exchange_.set_answer(Answer::lost_filled);
  exchange_.set_order_status_fails(true);
  const Json x = open(order_dict("long", 1000, 63000, 62500.0));
  EXPECT_EQ(x["ok"], false);
  EXPECT_TRUE(reason(x).starts_with("实盘下单失败：OrderStatusUnknown: HTTP 502")) << reason(x);
  EXPECT_NE(reason(x).find("请到交易所核对持仓"), std::string::npos);
}

TEST_F(LocalSignerTest, DryrunWithAKeyIsThePaperFillAndCallsNothing) {
  const Json r = open(order_dict("long", 1000, 70000, 62500.0), "dryrun");
  EXPECT_EQ(r["ok"], true);
  EXPECT_DOUBLE_EQ(r["price"].get<double>(), 62563.0);
  EXPECT_DOUBLE_EQ(r["fee_usd"].get<double>(), 0.45);
  EXPECT_TRUE(r["order_id"].get<std::string>().starts_with("paper_"));
  const Json c = sign_and_close("BTC-PERP", "long", 0.016, 62500.0, "dryrun", 0.045);
  EXPECT_EQ(c["ok"], true);
  EXPECT_DOUBLE_EQ(c["price"].get<double>(), 62500.0);
  EXPECT_TRUE(exchange_.requests().empty());
}

TEST_F(LocalSignerTest, ALiveCloseIsAReduceOnlyOrderInTheOppositeDirection) {
  struct Case {
    const char* side;
    double size;
    bool buy;
    const char* limit;
    const char* wire_size;
  };
  const std::vector<Case> cases = {
      {"long", 0.016, false, "59375", "0.016"},     // 62,500 - 5 %
      {"short", 0.016, true, "65625", "0.016"},     // 62,500 + 5 %
      {"long", 0.0166666, false, "59375", "0.01667"},  // the nearest lot: reduce-only cannot overshoot
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.side);
    const Json r = sign_and_close("BTC-PERP", c.side, c.size, 62450.0, "live", 0.045);
    EXPECT_EQ(r["ok"], true) << dump_json(r);
    EXPECT_EQ(reason(r), "");
    const auto orders = exchange_.orders();
    ASSERT_FALSE(orders.empty());
    const auto& o = orders.back();
    EXPECT_TRUE(o.signer_ok);
    EXPECT_EQ(o.wire["r"], true);
    EXPECT_EQ(o.wire["b"], c.buy);
    EXPECT_EQ(o.wire["p"], c.limit);
    EXPECT_EQ(o.wire["s"], c.wire_size);
  }
  exchange_.set_answer(Answer::partial);
  const Json p = sign_and_close("BTC-PERP", "long", 0.016, 62450.0, "live", 0.045);
  EXPECT_EQ(p["ok"], true);
  EXPECT_DOUBLE_EQ(p["size"].get<double>(), 0.008);
  EXPECT_EQ(reason(p), "部分平仓：0.008 / 0.016，其余仍在交易所持仓");

  exchange_.set_answer(Answer::error);
  const Json f = sign_and_close("BTC-PERP", "long", 0.016, 62450.0, "live", 0.045);
  EXPECT_EQ(f["ok"], false);
  EXPECT_TRUE(reason(f).starts_with("HL 未成交：")) << reason(f);
  EXPECT_EQ(sign_and_close("BTC-PERP", "long", 0, 62450.0, "live", 0.045)["reason"], "平仓数量无效");
}

TEST_F(LocalSignerTest, NoncesStrictlyIncreaseFromOrderToOrder) {
  for (int i = 0; i < 3; ++i) open(order_dict("long", 1000, 63000, 62500.0));
  const auto orders = exchange_.orders();
  ASSERT_EQ(orders.size(), 3u);
  EXPECT_LT(orders[0].nonce, orders[1].nonce);
  EXPECT_LT(orders[1].nonce, orders[2].nonce);
}

TEST(HasLocalKey, NeedsBothTheKeyAndTheAccount) {
  ScopedEnv env{{"HL_PRIVATE_KEY", std::nullopt}, {"HL_ACCOUNT_ADDRESS", std::nullopt}};
  EXPECT_FALSE(has_local_key());
  env.set("HL_PRIVATE_KEY", test::kTestKey);
  EXPECT_FALSE(has_local_key());
  env.set("HL_ACCOUNT_ADDRESS", "");
  EXPECT_FALSE(has_local_key());
  env.set("HL_ACCOUNT_ADDRESS", test::kAccount);
  EXPECT_TRUE(has_local_key());
}

// --- Balance --------------------------------------------------------------

TEST(BalanceCache, LooksUpAtMostOncePer30SecondsAndCachesFailuresToo) {
  ScopedEnv env{{"HL_ACCOUNT_ADDRESS", std::string(test::kAccount)}};
  double now = 1'000'000.0;
  int lookups = 0;
  bool fail = false;
  BalanceCache cache([&] { return now; },
                     [&](const std::string& address) {
                       EXPECT_EQ(address, test::kAccount);
                       ++lookups;
                       if (fail) throw std::runtime_error("info down");
                       return 1234.5;
                     });
  BalanceEntry b = cache.fetch();
  EXPECT_EQ(lookups, 1);
  EXPECT_DOUBLE_EQ(b.usd, 1234.5);
  EXPECT_DOUBLE_EQ(b.ts, now);
  EXPECT_EQ(b.error, "");
  now += 10;  // two reads 10 s apart: one lookup
  EXPECT_DOUBLE_EQ(cache.fetch().usd, 1234.5);
  EXPECT_EQ(lookups, 1);

  now += 20.5;
  fail = true;
  b = cache.fetch();
  EXPECT_EQ(lookups, 2);
  EXPECT_DOUBLE_EQ(b.usd, 0.0);
  EXPECT_EQ(b.error, "info down");
  now += 29;  // the failure is served from the cache
  EXPECT_EQ(cache.fetch().error, "info down");
  EXPECT_EQ(lookups, 2);
  now += 1;  // and retried after 30 s
  fail = false;
  EXPECT_EQ(cache.fetch().error, "");
  EXPECT_EQ(lookups, 3);

  env.set("HL_ACCOUNT_ADDRESS", std::nullopt);
  now += 30;
  b = cache.fetch();
  EXPECT_EQ(b.error, "missing account address");
  EXPECT_DOUBLE_EQ(b.usd, 0.0);
  EXPECT_DOUBLE_EQ(b.ts, now);
  EXPECT_EQ(lookups, 3);
}

TEST(AccountValue, AddsSpotUsdcAndIgnoresAFailingSpotRead) {
  FakeHlExchange fx(test::test_key_address());
  const exchange::InfoClient info(fx.info_url());
  struct Case {
    const char* name;
    Json account_value;
    Json spot;
    bool spot_fails;
    double usd;
  };
  const Json usdc = Json::parse(R"([{"coin":"USDC","total":"100.25","hold":"0"},{"coin":"HYPE","total":"5"}])");
  const std::vector<Case> cases = {
      {"perp and spot USDC", "1234.5", usdc, false, 1334.75},
      {"spot read fails", "1234.5", usdc, true, 1234.5},
      {"empty account value", "", usdc, false, 100.25},
      {"null account value", nullptr, Json::array(), false, 0.0},
      {"numeric account value", 50.5, Json::array(), false, 50.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx.set_account_value(c.account_value);
    fx.set_spot_balances(c.spot);
    fx.set_spot_fails(c.spot_fails);
    EXPECT_DOUBLE_EQ(lookup_account_value(info, test::kAccount), c.usd);
  }
  fx.set_account_value("abc");
  EXPECT_THROW(lookup_account_value(info, test::kAccount), exchange::ExchangeError);
}

TEST(FetchHlBalance, ReadsTheMainNetworkInfoEndpointNeverTheOrderUrl) {
  FakeHlExchange info(test::test_key_address());
  FakeHlExchange orders(test::test_key_address());
  ScopedEnv env{{"HL_ACCOUNT_ADDRESS", std::string(test::kAccount)},
                {"HL_INFO_URL", info.info_url()},
                {"HL_API_URL", orders.base_url()}};
  const BalanceEntry b = fetch_hl_balance();
  EXPECT_EQ(b.error, "");
  EXPECT_DOUBLE_EQ(b.usd, 1234.5);
  EXPECT_GT(b.ts, 0.0);
  EXPECT_EQ(info.count("/info", "clearinghouseState"), 1u);
  EXPECT_TRUE(orders.requests().empty());
  fetch_hl_balance();
  EXPECT_EQ(info.count("/info", "clearinghouseState"), 1u);
}

}  // namespace
}  // namespace orvex::execution
