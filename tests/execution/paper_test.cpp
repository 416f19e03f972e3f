#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "execution/fill_answer.hpp"
#include "execution/order_ids.hpp"
#include "execution/paper_adapter.hpp"
#include "execution_fixture.hpp"

namespace orvex::execution {
namespace {

using test::btc_order;

TEST(PaperAdapter, ChargesTheFullSlippageChecksTheBoundAndRoundsTheFee) {
  struct Case {
    const char* name;
    Order order;
    std::optional<double> mark;
    bool ok;
    double price;
    double fee;
    const char* reason;
    double size;
  };
  const std::vector<Case> cases = {
      {"long fills above the mark", btc_order("long", 1000, 60100), 60000.0, true, 60060.0, 0.45, "", 0.01665},
      {"long beyond its ceiling", btc_order("long", 1000, 60050), 60000.0, false, 0, 0,
       "成交价 60060.00 超出限价 60050.00", 0},
      {"short fills below the mark", btc_order("short", 1000, 59880), 60000.0, true, 59940.0, 0.45, "", 0.01668},
      {"short beyond its floor", btc_order("short", 1000, 59950), 60000.0, false, 0, 0,
       "成交价 59940.00 超出限价 59950.00", 0},
      {"the bound itself is accepted", btc_order("long", 1000, 60060), 60000.0, true, 60060.0, 0.45, "", 0.01665},
      // 62562.5 is off the 5-significant-figure grid: rounded against the buyer.
      {"grid rounds against the buyer", btc_order("long", 1000, 70000), 62500.0, true, 62563.0, 0.45, "", 0.01598},
      {"grid rounds against the seller", btc_order("short", 1000, 1), 62500.5, true, 62437.0, 0.45, "", 0.01601},
      {"fee is rounded to the cent", btc_order("long", 333, 70000), 60000.0, true, 60060.0, 0.15, "", 0.00554},
      {"no mark", btc_order("long", 1000, 60100), std::nullopt, false, 0, 0, "无标记价", 0},
      {"zero mark", btc_order("long", 1000, 60100), 0.0, false, 0, 0, "无标记价", 0},
  };
  PaperAdapter paper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fill f = paper.place(c.order, c.mark);
    EXPECT_EQ(f.ok, c.ok);
    EXPECT_DOUBLE_EQ(f.price, c.price);
    EXPECT_DOUBLE_EQ(f.fee_usd, c.fee);
    EXPECT_EQ(f.reason, c.reason);
    EXPECT_DOUBLE_EQ(f.filled_size, c.size);
    if (c.ok) {
      EXPECT_TRUE(std::regex_match(f.order_id, std::regex(R"(paper_\d{13}_\d{4})"))) << f.order_id;
    } else {
      EXPECT_EQ(f.order_id, "");
    }
  }
  EXPECT_DOUBLE_EQ(PaperAdapter(0.05).taker_fee(), 0.0005);
  EXPECT_EQ(paper.place(btc_order("long", 1000, 60100)).reason, "无标记价");  // the interface's form has no mark
}

TEST(PaperAdapter, RefusesNonsenseAsAFailureNotAThrow) {
  PaperAdapter paper;
  Fill f = paper.place(btc_order("long", std::numeric_limits<double>::quiet_NaN(), 70000), 60000.0);
  EXPECT_FALSE(f.ok);
  EXPECT_TRUE(f.reason.starts_with("模拟成交失败：")) << f.reason;
}

TEST(PaperAdapter, ClosesTheWholeSizeAtTheMarkWithoutAFee) {
  PaperAdapter paper;
  Fill f = paper.place_close("BTC-PERP", "long", 0.016, 61000.0);
  EXPECT_TRUE(f.ok);
  EXPECT_DOUBLE_EQ(f.price, 61000.0);
  EXPECT_DOUBLE_EQ(f.fee_usd, 0.0);
  EXPECT_DOUBLE_EQ(f.filled_size, 0.016);
  EXPECT_TRUE(f.order_id.starts_with("paper_"));
  EXPECT_EQ(paper.place_close("BTC-PERP", "long", 0.016, std::nullopt).reason, "无标记价");
  EXPECT_EQ(paper.place_close("BTC-PERP", "long", 0.0, 61000.0).reason, "平仓数量无效");
}

TEST(OrderIds, EndInARandomNumberFrom1000To9998) {
  for (int i = 0; i < 2000; ++i) {
    const std::string id = make_order_id("dry");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(id, m, std::regex(R"(dry_(\d{13})_(\d+))"))) << id;
    const int r = std::stoi(m[2].str());
    ASSERT_GE(r, 1000);
    ASSERT_LE(r, 9998);
  }
}

TEST(FillAnswer, ReadsTolerantlyButNeverTakesAnUnreadableOkAsAFill) {
  struct Case {
    const char* name;
    const char* answer;
    bool readable;
    bool ok;
    double price;
    double fee;
    const char* order_id;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"complete", R"({"order_id":"svc_1","price":60010.5,"fee_usd":0.45,"ok":true,"reason":"","size":0.016})", true,
       true, 60010.5, 0.45, "svc_1", ""},
      {"null price", R"({"order_id":"svc_2","price":null,"fee_usd":null,"ok":true,"reason":null})", true, true, 0, 0,
       "svc_2", ""},
      {"all absent", R"({})", true, false, 0, 0, "", ""},
      {"numeric id and texts", R"({"order_id":77,"price":"60000.5","fee_usd":"0.1","ok":true})", true, true, 60000.5,
       0.1, "77", ""},
      {"failure", R"({"ok":false,"reason":"余额不足"})", true, false, 0, 0, "", "余额不足"},
      {"ok as text", R"({"ok":"true","price":1})", false, false, 0, 0, "", ""},
      {"ok as number", R"({"ok":1})", false, false, 0, 0, "", ""},
      {"price not a number", R"({"ok":true,"price":"abc"})", false, false, 0, 0, "", ""},
      {"reason not text", R"({"ok":false,"reason":{"a":1}})", false, false, 0, 0, "", ""},
      {"not an object", R"([1,2])", false, false, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json j = Json::parse(c.answer);
    if (!c.readable) {
      EXPECT_THROW(fill_from_json(j), std::invalid_argument);
      continue;
    }
    const Fill f = fill_from_json(j);
    EXPECT_EQ(f.ok, c.ok);
    EXPECT_DOUBLE_EQ(f.price, c.price);
    EXPECT_DOUBLE_EQ(f.fee_usd, c.fee);
    EXPECT_EQ(f.order_id, c.order_id);
    EXPECT_EQ(f.reason, c.reason);
  }
  EXPECT_TRUE(fill_from_json(Json::parse("{}"), "local").order_id.starts_with("local_"));
  EXPECT_EQ(fill_from_json(Json::parse(R"({"order_id":"x"})"), "local").order_id, "x");
}

}  // namespace
}  // namespace orvex::execution
