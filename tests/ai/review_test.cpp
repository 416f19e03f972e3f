// The review coach: the price path rebuilt from the stored candles, the
// review input text, and generation and storage with a stand-in model.
#include "ai/review.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../persistence/db_fixture.hpp"
#include "ai/chat_unavailable.hpp"
#include "async/loop.hpp"
#include "candle_fixture.hpp"
#include "core/clock.hpp"
#include "persistence/schema.hpp"
#include "persistence/state_repo.hpp"

namespace orvex::ai {
namespace {

namespace asio = boost::asio;
using testing::Bar;
using testing::kFiveMinutes;
using testing::write_bars;

constexpr std::int64_t kOpen = 1'765'000'000'000;

// The trade record as the store writes it on close.
Json trade(const std::string& id, const std::string& symbol, const std::string& side, double entry) {
  return Json{{"id", id},
              {"symbol", symbol},
              {"side", side},
              {"opened_at", kOpen},
              {"entry", entry},
              {"margin_usd", 100.0},
              {"leverage", 10},
              {"stop_loss", 98.5},
              {"take_profit", 104.0},
              {"closed_at", kOpen + 2 * kFiveMinutes},
              {"close_price", 102.5},
              {"realized_pnl", 24.1},
              {"entry_rationale", "突破后回踩"},
              {"close_reason", "take_profit"},
              {"return_pct", 24.1},
              {"hold_ms", 5'400'000}};
}

class ReviewTest : public persistence::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    persistence::init_db();
    // Three bars inside the trade (high 103, low 98), one on each side
    // that must not count.
    write_bars(data_dir_ / "BTC_5m.parquet", {{kOpen - kFiveMinutes, 100, 150, 50, 100},
                                              {kOpen, 100, 101, 99, 100},
                                              {kOpen + kFiveMinutes, 100, 103, 99.5, 102},
                                              {kOpen + 2 * kFiveMinutes, 102, 102.5, 98, 101},
                                              {kOpen + 3 * kFiveMinutes, 100, 150, 50, 100}});
  }

  // Runs a coroutine of the coach to its end; the coach's blocking work goes
  // to a small pool, as on the server.
  template <typename T>
  T run(asio::awaitable<T> task) {
    asio::io_context ctx;
    std::optional<T> result;
    std::exception_ptr error;
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) result = std::move(v);
    });
    ctx.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }

  async::WorkerPool pool_{1};
};

TEST_F(ReviewTest, PricePathOverTheBarsTheTradeWasOpen) {
  struct Case {
    const char* name;
    Json trade;
    std::optional<PricePath> want;
  };
  Json unclosed = trade("t", "BTC-PERP", "long", 100.0);
  unclosed["closed_at"] = nullptr;
  const std::vector<Case> cases = {
      {"long", trade("t", "BTC-PERP", "long", 100.0), PricePath{3, 103.0, 98.0, 3.0, -2.0}},
      {"short", trade("t", "BTC-PERP", "short", 100.0), PricePath{3, 103.0, 98.0, 2.04, -2.91}},
      {"lower-case symbol", trade("t", "btc-perp", "long", 100.0), PricePath{3, 103.0, 98.0, 3.0, -2.0}},
      // Without a close time only the bar opening at the open counts.
      {"no close time", unclosed, PricePath{1, 101.0, 99.0, 1.0, -1.0}},
      {"entry zero", trade("t", "BTC-PERP", "long", 0.0), std::nullopt},
      {"no candle file for the coin", trade("t", "ETH-PERP", "long", 100.0), std::nullopt},
      {"coin without a candle source", trade("t", "SOL-PERP", "long", 100.0), std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<PricePath> got = price_path(c.trade, data_dir_);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->bars, c.want->bars) << c.name;
    EXPECT_EQ(got->range_high, c.want->range_high) << c.name;
    EXPECT_EQ(got->range_low, c.want->range_low) << c.name;
    EXPECT_EQ(got->mfe_pct, c.want->mfe_pct) << c.name;
    EXPECT_EQ(got->mae_pct, c.want->mae_pct) << c.name;
  }
}

TEST_F(ReviewTest, ContextWithThePricePath) {
  EXPECT_EQ(build_context(trade("t", "BTC-PERP", "long", 100.0), data_dir_),
            "【交易计划】\n"
            "- BTC-PERP 做多 10x，保证金 100.0 USD\n"
            "- 入场 100.0　止损 98.5　止盈 104.0\n"
            "- 入场理由：突破后回踩\n"
            "\n"
            "【实际结果】\n"
            "- 平仓价 102.5　原因 take_profit　持仓 1.5 小时\n"
            "- 已实现盈亏 24.1 USD（收益率 24.1%）\n"
            "\n"
            "【持仓期市场实际走法（真实 5m 数据重建）】\n"
            "- 持仓内区间 高 103.0 / 低 98.0（3 根 5m）\n"
            "- 最大有利幅度 MFE 3.0%　最大不利幅度 MAE -2.0%");
}

TEST_F(ReviewTest, ContextOfASparseTradeWithoutPricePath) {
  // A SOL trade with only the keys every record has: the missing values read
  // None, or 0.0 where a number is printed, and the rationale is marked.
  const Json sparse{{"id", "t"}, {"symbol", "SOL-PERP"}, {"side", "short"}, {"opened_at", kOpen},
                    {"entry", 150}, {"margin_usd", 100.0}, {"leverage", 5}, {"stop_loss", 155.0},
                    {"take_profit", 140.0}, {"entry_rationale", "  "}};
  EXPECT_EQ(build_context(sparse, data_dir_),
            "【交易计划】\n"
            "- SOL-PERP 做空 5x，保证金 100.0 USD\n"
            "- 入场 150.0　止损 155.0　止盈 140.0\n"
            "- 入场理由：（未记录）\n"
            "\n"
            "【实际结果】\n"
            "- 平仓价 0.0　原因 None　持仓 0.0 小时\n"
            "- 已实现盈亏 None USD（收益率 None%）\n"
            "\n"
            "（无法重建持仓期价格路径：缺该标的历史数据）");
  Json no_rationale = trade("t", "BTC-PERP", "long", 100.0);
  no_rationale.erase("entry_rationale");
  EXPECT_NE(build_context(no_rationale, data_dir_).find("- 入场理由：（未记录）\n"), std::string::npos);
}

TEST_F(ReviewTest, AnUnreadableCandleFileOnlyLosesThePricePath) {
  orvex::testing::write_file(data_dir_ / "BTC_5m.parquet", "not parquet");
  const Json t = trade("t", "BTC-PERP", "long", 100.0);
  EXPECT_ANY_THROW(price_path(t, data_dir_));
  const std::string text = build_context(t, data_dir_);
  EXPECT_EQ(text.substr(text.size() - std::string("（无法重建持仓期价格路径：缺该标的历史数据）").size()),
            "（无法重建持仓期价格路径：缺该标的历史数据）");
}

// What the stand-in model saw and how it answers.
struct FakeModel {
  std::vector<std::pair<std::string, std::string>> calls;
  std::string reply = "复盘正文";
  bool down = false;
};

asio::awaitable<std::string> fake_complete(std::shared_ptr<FakeModel> model, std::string system, std::string user) {
  model->calls.emplace_back(std::move(system), std::move(user));
  if (model->down) throw ChatUnavailable("gateway / Anthropic / DeepSeek 补全均不可用");
  co_return model->reply;
}

CompleteFn completion_of(std::shared_ptr<FakeModel> model) {
  return [model](std::string system, std::string user) {
    return fake_complete(model, std::move(system), std::move(user));
  };
}

TEST_F(ReviewTest, GenerateSendsThePromptAndTheContext) {
  auto model = std::make_shared<FakeModel>();
  const ReviewCoach coach(data_dir_, completion_of(model), pool_.executor());
  const Json t = trade("t", "BTC-PERP", "long", 100.0);
  const std::int64_t before = now_ms();
  const Json report = run(coach.generate(t));
  ASSERT_EQ(model->calls.size(), 1u);
  EXPECT_EQ(model->calls[0].first, kReviewSystemPrompt);
  EXPECT_EQ(model->calls[0].second, build_context(t, data_dir_));
  EXPECT_EQ(report["text"], "复盘正文");
  EXPECT_GE(report["created_at"].get<std::int64_t>(), before);
  EXPECT_LE(report["created_at"].get<std::int64_t>(), now_ms());
  // generate stores nothing.
  EXPECT_EQ(count("closed_trades"), 0);
}

TEST_F(ReviewTest, ListNewestFirstWithReportOrNull) {
  const ReviewCoach coach(data_dir_, CompleteFn{}, pool_.executor());
  for (int i = 0; i < 3; ++i) {
    Json t = trade("pos_" + std::to_string(i), "BTC-PERP", "long", 100.0);
    t["closed_at"] = kOpen + i;
    persistence::save_closed_trade(t);
  }
  ASSERT_TRUE(persistence::set_trade_report("pos_1", Json{{"text", "旧复盘"}, {"created_at", 5}}));
  const std::vector<Json> all = coach.list_reviews();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["id"], "pos_2");
  EXPECT_EQ(all[1]["id"], "pos_1");
  EXPECT_EQ(all[2]["id"], "pos_0");
  EXPECT_TRUE(all[0]["report"].is_null());
  EXPECT_EQ(all[1]["report"]["text"], "旧复盘");
  EXPECT_EQ(coach.list_reviews(2).size(), 2u);
  EXPECT_TRUE(coach.list_reviews(0).empty());
  EXPECT_TRUE(coach.list_reviews(-1).empty());
  ASSERT_TRUE(coach.get_review("pos_1").has_value());
  EXPECT_FALSE(coach.get_review("nope").has_value());
}

TEST_F(ReviewTest, RegenerateReplacesTheStoredReportEveryTime) {
  auto model = std::make_shared<FakeModel>();
  const ReviewCoach coach(data_dir_, completion_of(model), pool_.executor());
  persistence::save_closed_trade(trade("pos_1", "BTC-PERP", "long", 100.0));
  ASSERT_TRUE(persistence::set_trade_report("pos_1", Json{{"text", "旧复盘"}, {"created_at", 5}}));

  std::optional<Json> got = run(coach.regenerate("pos_1"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["id"], "pos_1");
  EXPECT_EQ((*got)["report"]["text"], "复盘正文");
  EXPECT_EQ(persistence::get_closed_trade("pos_1")->at("report"), (*got)["report"]);

  model->reply = "第二次";
  got = run(coach.regenerate("pos_1"));
  EXPECT_EQ((*got)["report"]["text"], "第二次");
  EXPECT_EQ(persistence::get_closed_trade("pos_1")->at("report")["text"], "第二次");

  // An unknown trade asks no model.
  EXPECT_FALSE(run(coach.regenerate("nope")).has_value());
  EXPECT_EQ(model->calls.size(), 2u);
}

TEST_F(ReviewTest, NoModelLeavesTheEarlierReport) {
  persistence::save_closed_trade(trade("pos_1", "BTC-PERP", "long", 100.0));
  const Json earlier{{"text", "旧复盘"}, {"created_at", 5}};
  ASSERT_TRUE(persistence::set_trade_report("pos_1", earlier));

  auto model = std::make_shared<FakeModel>();
  model->down = true;
  const ReviewCoach down(data_dir_, completion_of(model), pool_.executor());
  try {
    run(down.regenerate("pos_1"));
    FAIL() << "expected ChatUnavailable";
  } catch (const ChatUnavailable& e) {
    EXPECT_STREQ(e.what(), "gateway / Anthropic / DeepSeek 补全均不可用");
  }
  EXPECT_EQ(persistence::get_closed_trade("pos_1")->at("report"), earlier);

  const ReviewCoach unwired(data_dir_, CompleteFn{}, pool_.executor());
  try {
    run(unwired.regenerate("pos_1"));
    FAIL() << "expected ChatUnavailable";
  } catch (const ChatUnavailable& e) {
    EXPECT_EQ(std::string(e.what()), kNoModelChannel);
  }
  EXPECT_EQ(persistence::get_closed_trade("pos_1")->at("report"), earlier);
}

}  // namespace
}  // namespace orvex::ai
