#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/format.hpp"
#include "ai/model_json.hpp"
#include "ai/prompts.hpp"
#include "ai/snapshot.hpp"
#include "trading/market_view.hpp"
#include "trading/store.hpp"
#include "trading_fixture.hpp"

namespace orvex::ai {
namespace {

using trading::testing::kNoon;

class FakeMarket : public trading::MarketView {
 public:
  std::vector<std::string> symbol_list{"BTC-PERP", "ETH-PERP"};
  trading::PriceMap mid_map;
  trading::PriceMap funding_map;

  std::vector<std::string> symbols() const override { return symbol_list; }
  std::optional<double> get_mid(std::string_view s) const override { return find(mid_map, s); }
  std::optional<double> get_funding(std::string_view s) const override { return find(funding_map, s); }
  trading::PriceMap mids() const override { return mid_map; }
  trading::PriceMap funding_rates() const override { return funding_map; }
  std::optional<std::vector<double>> closes(std::string_view, std::size_t, std::size_t) const override {
    return std::nullopt;
  }
  std::optional<trading::CandleRecord> latest_candle(std::string_view) const override { return std::nullopt; }

 private:
  static std::optional<double> find(const trading::PriceMap& m, std::string_view s) {
    auto it = m.find(s);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
};

TEST(AiFormat, NumberTexts) {
  struct Case {
    std::string got, want;
  };
  const std::vector<Case> cases = {
      {_fmt(Json(97123.456)), "97,123.46"},
      {_fmt(Json(-1234.5)), "-1,234.50"},
      {_fmt(Json(nullptr)), "—"},
      {_fmt(Json(0.000123), 4), "0.0001"},
      {_oi_fmt(Json(1.5e12)), "1.50万亿"},
      {_oi_fmt(Json(2.345e9)), "23.45亿"},
      {_oi_fmt(Json(56789)), "5.7万"},
      {_oi_fmt(Json(9999)), "9999"},
      {_oi_fmt(Json(-3.0e8)), "-3.00亿"},
      {_oi_fmt(Json("abc")), "—"},
      {_oi_fmt(Json(nullptr)), "—"},
      {_ls_read(Json(1.05)), "（多占优）"},
      {_ls_read(Json(0.95)), "（空占优）"},
      {_ls_read(Json(1.0)), "（均衡）"},
      {_ls_read(Json(nullptr)), ""},
      {raw(Json(2.0)), "2.0"},
      {raw(Json(1.25e-05)), "1.25e-05"},
      {raw(Json(3)), "3"},
      {raw(Json(true)), "True"},
      {raw(Json(nullptr)), "None"},
      {raw(Json("high")), "high"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(AiPrompts, ModeSelectsThePromptExactly) {
  EXPECT_TRUE(research_prompt().starts_with("你是 Orvex —— 一个本地运行的 dry-run"));
  EXPECT_TRUE(research_prompt().ends_with("全部用简体中文回答。"));
  EXPECT_EQ(devil_prompt(), research_prompt() + "\n\n" +
                                "【拆台模式 / 反方辩手】\n"
                                "现在用户每提出一个 setup 或看法，你的唯一职责是**从市场结构层面专门反驳它**，帮他对抗自己的确认偏误。\n"
                                "- 只攻结构、不说废话：重点查 sweep 有没有对应 displacement、量能是否配合、HTF bias "
                                "是否相反、更高级别的 POI / 流动性是否还没打掉、是不是诱多/诱空陷阱。\n"
                                "- 用快照里的真实数字支撑你的反驳。\n"
                                "- 如果你诚实地找不到有力的反方论据，就直说「这个 setup 结构上挑不出大毛病」，并指出唯一的风险点——**"
                                "绝不为反对而反对、不硬抬杠**。\n"
                                "- 仍然只读：你不下单、不审批，只做结构层面的拆解。");
  EXPECT_EQ(&_system_for("devil"), &devil_prompt());
  for (const char* mode : {"default", "Devil", "", "devil "}) EXPECT_EQ(&_system_for(mode), &research_prompt());
  EXPECT_EQ(std::count(briefing_system_prompt().begin(), briefing_system_prompt().end(), '\n'), 7);
  EXPECT_TRUE(briefing_system_prompt().ends_with(
      "  \"macro\": [\"相关宏观/链上/叙事观察\"]\n}"));
  EXPECT_EQ(briefing_user_prompt("SNAP"),
            "以下是本系统的实时盘面快照(供参考,请结合你检索到的外部信息):\n\nSNAP\n\n请产出今日加密市场情报简报(严格 JSON)。");
}

TEST(AiModelJson, ObjectExtraction) {
  struct Case {
    const char* text;
    std::optional<Json> want;
  };
  const std::vector<Case> cases = {
      {"```json\n{\"headline\": \"x\"}\n```", Json{{"headline", "x"}}},
      {"好的，简报如下：{\"a\": {\"b\": 1}} 以上。", Json{{"a", Json{{"b", 1}}}}},
      {"  {}  ", Json::object()},
      {"no braces here", std::nullopt},
      {"} backwards {", std::nullopt},
      {"{not json}", std::nullopt},
      {"```\n[1, 2]\n```", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_json_object(c.text), c.want) << c.text;
}

class SnapshotTest : public trading::testing::TradingDbTest {
 protected:
  void SetUp() override {
    TradingDbTest::SetUp();
    store_ = std::make_unique<trading::Store>(trading::ThreadAffinity::bound_to_current_thread(), 1000.0,
                                              clock_.clock());
    market_.mid_map = {{"BTC-PERP", 97123.456}};
    market_.funding_map = {{"BTC-PERP", 1.25e-05}};
    sources_.market = &market_;
    sources_.store = store_.get();
    sources_.risk_status = [] {
      return Json{{"kill_switch", "armed"},
                  {"limits", Json::array({Json{{"label", "单币敞口"}, {"used", 0.0}, {"limit", 500.0}, {"unit", "usd"}}})}};
    };
  }

  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::string text = build_snapshot(sources_);
    EXPECT_FALSE(text.ends_with("\n"));
    std::size_t start = 0;
    while (true) {
      std::size_t nl = text.find('\n', start);
      out.push_back(text.substr(start, nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return out;
  }

  FakeMarket market_;
  std::unique_ptr<trading::Store> store_;
  SnapshotSources sources_;
};

TEST_F(SnapshotTest, QuietAccountReadsExactly) {
  EXPECT_EQ(build_snapshot(sources_),
            "【实时快照】（仅以下为已知事实，不要编造其它数据）\n"
            "行情：\n"
            "  - BTC-PERP：标记价 97,123.46　资金费(每小时,分数) 1.25e-05\n"
            "  - ETH-PERP：标记价 —　资金费(每小时,分数) None\n"
            "账户：权益 1,000.00 USD　今日净盈亏 0.00 USD（0.00%）　最大回撤 0.00%\n"
            "持仓：无\n"
            "待审提案：无\n"
            "风控：kill switch=armed\n"
            "  - 单币敞口：已用 0.00 / 限额 500.00（usd）");
}

TEST_F(SnapshotTest, DerivativesLinesOnlyForCoinsPresentAndTopFiveLiquidations) {
  auto coins = std::make_shared<const Json>(Json::array({
      Json{{"symbol", "SOL"}, {"open_interest_usd", 1.0}},
      Json{{"symbol", "btc"},
           {"open_interest_usd", 2.345e10},
           {"open_interest_change_percent_24h", -1.234},
           {"avg_funding_rate_by_oi", 0.00514},
           {"long_short_ratio_1h", 1.1},
           {"price_change_percent_24h", 2.5}},
  }));
  Json liq = Json::array();
  const std::vector<std::pair<std::string, Json>> rows = {
      {"A", 1e6}, {"B", nullptr}, {"C", 5e8}, {"D", 2e6}, {"E", 2e6}, {"F", 3e4}, {"G", 1e3}};
  for (const auto& [sym, amount] : rows) {
    liq.push_back(Json{{"symbol", sym},
                       {"liquidation_usd_24h", amount},
                       {"long_liquidation_usd_24h", 1e4},
                       {"short_liquidation_usd_24h", nullptr}});
  }
  sources_.coinglass_coins = [coins] { return coins; };
  auto liq_ptr = std::make_shared<const Json>(liq);
  sources_.liquidation = [liq_ptr] { return liq_ptr; };
  const std::vector<std::string> l = lines();
  ASSERT_GE(l.size(), 12u);
  EXPECT_EQ(l[4], "衍生品（Coinglass，多空比=多头量/空头量）：");
  EXPECT_EQ(l[5], "  - BTC：未平仓量 234.50亿 USD（24h -1.23%）　资金费(OI加权) 0.0051%　多空比1h 1.100（多占优）　24h涨跌 2.50%");
  EXPECT_EQ(l[6], "24h 爆仓榜（全市场 top5）：");
  EXPECT_EQ(l[7], "  - C：总 5.00亿 USD（多爆 1.0万 / 空爆 —）");
  EXPECT_TRUE(l[8].starts_with("  - D："));  // ties keep list order
  EXPECT_TRUE(l[9].starts_with("  - E："));
  EXPECT_TRUE(l[10].starts_with("  - A："));
  EXPECT_EQ(l[11], "  - F：总 3.0万 USD（多爆 1.0万 / 空爆 —）");
  EXPECT_EQ(l[12].rfind("账户：", 0), 0u);

  // Empty or failing caches: no derivatives lines at all, the rest stands.
  for (auto reader : std::vector<std::function<std::shared_ptr<const Json>()>>{
           [] { return std::shared_ptr<const Json>(); },
           [] { return std::make_shared<const Json>(Json::array()); },
           []() -> std::shared_ptr<const Json> { throw std::runtime_error("cache gone"); }}) {
    sources_.coinglass_coins = reader;
    sources_.liquidation = reader;
    const std::vector<std::string> plain = lines();
    EXPECT_EQ(plain[4].rfind("账户：", 0), 0u);
  }
}

TEST_F(SnapshotTest, PositionsProposalsRiskAndEvents) {
  trading::Position p = trading::testing::make_position("pos_1", "long", 60000.0);
  p.stop_loss = 59000.0;
  p.take_profit = 63000.0;
  store_->open_position(p);
  for (int i = 0; i < 7; ++i) {
    trading::Proposal prop;
    prop.id = "prop_" + std::to_string(i);
    prop.created_at = kNoon;
    prop.expires_at = kNoon + 60'000;
    prop.status = "pending";
    prop.symbol = "ETH-PERP";
    prop.side = i == 0 ? "long" : "short";
    prop.signal = Json{{"entry", 3000.5}, {"stop_loss", 2950.0}, {"take_profit", 3100.0}, {"rr", 2.0}, {"confidence", "high"}};
    store_->add_proposal(prop);
  }
  for (int i = 0; i < 10; ++i) store_->add_event("info", "system", "事件" + std::to_string(i));
  market_.mid_map["BTC-PERP"] = 61000.0;
  sources_.risk_status = []() -> Json { throw std::runtime_error("risk down"); };

  const std::vector<std::string> l = lines();
  auto at = [&](const std::string& head) {
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (l[i].rfind(head, 0) == 0) return i;
    }
    ADD_FAILURE() << "no line " << head;
    return l.size();
  };
  const std::size_t pos = at("持仓（1）：");
  ASSERT_LT(pos + 1, l.size());
  EXPECT_TRUE(l[pos + 1].starts_with("  - BTC-PERP 多 10x　入场 60,000.00　标记 61,000.00　浮盈亏 ")) << l[pos + 1];
  EXPECT_TRUE(l[pos + 1].ends_with("　止损 59,000.00　止盈 63,000.00")) << l[pos + 1];
  const std::size_t prop = at("待审提案（7）：");
  EXPECT_EQ(l[prop + 1], "  - ETH-PERP 做多　入场 3,000.50　止损 2,950.00　止盈 3,100.00　RR 2.0　置信度 high");
  EXPECT_TRUE(l[prop + 2].starts_with("  - ETH-PERP 做空　"));
  // Five proposal lines, then (risk failed) straight to the events.
  EXPECT_EQ(l[prop + 6], "近期事件（最新在前）：");
  EXPECT_EQ(l.size(), prop + 7 + 8);
  EXPECT_EQ(l[prop + 7], "  - [system] 事件9");
  EXPECT_EQ(l.back(), "  - [system] 事件2");
}

}  // namespace
}  // namespace orvex::ai
