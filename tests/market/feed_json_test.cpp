// The feed's JSON reader must accept exactly what a strict JSON parser
// accepts: a message it wrongly accepts could be applied half-read, one it
// wrongly refuses is lost. nlohmann's parser is the reference.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "market/feed_json.hpp"

namespace orvex::market::feed_json {
namespace {

bool reference_accepts(const std::string& text) { return Json::accept(text); }

TEST(FeedJsonTest, AcceptsExactlyStrictJson) {
  const std::vector<std::string> cases = {
      R"({"channel":"allMids","data":{"mids":{"BTC":"65000.5"}}})",
      R"(  [1, -0, 0.5, -1.25e+10, 1E-3, true, false, null, "", {}] )",
      R"({"a":{"b":{"c":[[],[{}]]}}})",
      R"("\u00e9\ud83d\ude00\n\t\"\\\/")",
      "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
      "123",
      "1e-400",
      "123456789012345678901234567890",
      "[0.0000000000000000000000000000001e-300]",
      "1e400",
      "[-1E700000299999]",
      "[123e306]",
      std::string(400, '9'),
      // Refused by both.
      "",
      "   ",
      "Websocket connection established.",
      R"({"a":1,})",
      R"([1,])",
      R"({"a" 1})",
      R"({a:1})",
      R"({"a":1} x)",
      R"({"a":1}{})",
      "01",
      "1.",
      ".5",
      "+1",
      "-",
      "1e",
      "1e+",
      "NaN",
      "Infinity",
      "tru",
      "nul",
      R"("abc)",
      R"("\x")",
      R"("\u12")",
      R"("\ud800")",
      R"("\udc00")",
      R"("\ud800\u0041")",
      "\"a\x01b\"",
      "\"\xc0\xaf\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xe2\x82\"",
      "\"\x80\"",
      "[1 2]",
      "{\"a\":1\n,\r\"b\"\t:\t2}",
  };
  for (const auto& text : cases) {
    Document doc;
    EXPECT_EQ(doc.parse(text), reference_accepts(text)) << text;
  }
}

// Damaged copies of realistic messages: every byte flip, cut, insertion or
// deletion must be judged as the reference judges it.
TEST(FeedJsonTest, AgreesWithReferenceOnDamagedMessages) {
  const std::vector<std::string> seeds = {
      R"({"channel":"allMids","data":{"mids":{"BTC":"65000.5","ETH":"3500.25","@107":"0.0123"}}})",
      R"({"channel":"candle","data":{"t":1700000000000,"T":1700000299999,"s":"BTC","i":"5m","o":"65000","c":"65010.5","h":"65020","l":"64990","v":"12.5","n":321}})",
      R"({"channel":"activeAssetCtx","data":{"coin":"ETH","ctx":{"funding":"0.0000125","markPx":"3500.1","impactPxs":["3500.0","3500.2"],"midPx":null}}})",
      R"({"channel":"subscriptionResponse","data":{"method":"subscribe","subscription":{"type":"allMids"}}})",
  };
  const std::string alphabet =
      "{}[]:,\"\\-+.0123456789eEtrufalsn \n\x01\x7f\x80\xc3\xa9\xff"
      "u";
  std::mt19937 rng(20240611);
  std::size_t checked = 0;
  for (const auto& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      std::string text = seed;
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = rng() % text.size();
        const char ch = alphabet[rng() % alphabet.size()];
        switch (rng() % 4) {
          case 0:
            text[at] = ch;
            break;
          case 1:
            text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), ch);
            break;
          case 2:
            text.erase(at, 1);
            break;
          default:
            text.resize(at);
            break;
        }
      }
      Document doc;
      ASSERT_EQ(doc.parse(text), reference_accepts(text)) << text;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 12000u);
}

// Strings are scanned eight bytes at a time: every special byte must be
// found at every position of a word, also next to another one.
TEST(FeedJsonTest, SpecialBytesAtEveryOffset) {
  const std::vector<std::string> specials = {"\"",   "\\",   "\\n",      "\\u00e9", "\x01", "\x1f",     " ",
                                             "\x7f", "\x80", "\xc3\xa9", "\xff",    "\"\"", "\x1f\x20", "\xe2\x82\xac"};
  std::size_t accepted = 0;
  for (const auto& special : specials) {
    for (std::size_t at = 0; at <= 20; ++at) {
      std::string body(20, 'a');
      body.insert(at, special);
      const std::string text = "{\"k\":\"" + body + "\"}";
      Document doc;
      const bool ok = doc.parse(text);
      ASSERT_EQ(ok, reference_accepts(text)) << at << ": " << text;
      if (ok) {
        EXPECT_EQ(doc.find(doc.root(), "k")->text, body);
        ++accepted;
      }
    }
  }
  EXPECT_EQ(accepted, 6u * 21u);  // two escapes, the space, DEL, two UTF-8 sequences
}

TEST(FeedJsonTest, NestingBeyondTheLimitIsRefused) {
  const auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
  };
  Document doc;
  EXPECT_TRUE(doc.parse(nested(kMaxDepth)));
  EXPECT_FALSE(doc.parse(nested(kMaxDepth + 1)));
  EXPECT_FALSE(doc.parse(nested(100000)));  // no stack overflow either
}

// Node storage stays within what the text can need (no value is shorter
// than a byte plus its separator), and release_large lets a large parse go.
TEST(FeedJsonTest, NodeStorageIsBoundedByTheTextAndReleasable) {
  struct Case {
    std::string name;
    std::string text;
    bool valid;
  };
  std::string zeros = "[";
  for (int i = 0; i < 200'000; ++i) zeros += "0,";
  zeros += "0]";
  std::string open_arrays = zeros.substr(0, zeros.size() - 1);  // damaged: never closed
  std::string members = "{";
  for (int i = 0; i < 50'000; ++i) members += "\"" + std::to_string(i) + "\":\"1.5\",";
  members += "\"end\":[]}";
  const std::vector<Case> cases = {
      {"tiny tokens", zeros, true},
      {"damaged", open_arrays, false},
      {"members", members, true},
  };
  Document doc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(doc.parse(c.text), c.valid);
    EXPECT_LE(doc.reserved_nodes(), (c.text.size() + 1) / 2 + static_cast<std::size_t>(kMaxDepth) + 2);
    EXPECT_GT(doc.reserved_nodes(), kRetainedNodes);
    doc.release_large();
    EXPECT_LE(doc.reserved_nodes(), kRetainedNodes);
    EXPECT_TRUE(doc.empty());
  }
  // Small documents keep their storage for the next message.
  ASSERT_TRUE(doc.parse(R"({"channel":"allMids","data":{"mids":{"BTC":"65000.5"}}})"));
  const std::size_t kept = doc.reserved_nodes();
  EXPECT_GT(kept, 0u);
  doc.release_large();
  EXPECT_EQ(doc.reserved_nodes(), kept);
  ASSERT_TRUE(doc.parse(R"({"channel":"allMids","data":{"mids":{"ETH":"3500"}}})"));
  EXPECT_EQ(doc.reserved_nodes(), kept);
  const Node* data = doc.find(doc.root(), "data");
  ASSERT_NE(data, nullptr);
  EXPECT_NE(doc.find(*data, "mids"), nullptr);
}

TEST(FeedJsonTest, FindsMembersAndDecodesStrings) {
  Document doc;
  ASSERT_TRUE(doc.parse(R"({"a":1,"b":{"x":[1,2,{"y":3}]},"\u0063":"caf\u00e9","a":2})"));
  const Node& root = doc.root();
  ASSERT_EQ(root.kind, Kind::Object);
  const Node* a = doc.find(root, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->text, "2");  // the last of duplicate names wins
  const Node* c = doc.find(root, "c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(string_value(*c), "caf\xc3\xa9");
  EXPECT_EQ(doc.find(root, "missing"), nullptr);
  const Node* b = doc.find(root, "b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(doc.find(*b, "y"), nullptr);  // only direct members
  const Node* x = doc.find(*b, "x");
  ASSERT_NE(x, nullptr);
  std::vector<Kind> kinds;
  doc.for_each_child(*x, [&](const Node& n) { kinds.push_back(n.kind); });
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Number, Kind::Number, Kind::Object}));
  EXPECT_EQ(doc.find(*x, "y"), nullptr);  // not an object

  ASSERT_TRUE(doc.parse(R"("\ud83d\ude00 \n")"));
  EXPECT_EQ(string_value(doc.root()), "\xf0\x9f\x98\x80 \n");
}

TEST(FeedJsonTest, ReadsNumbersFromNumbersAndTexts) {
  struct Case {
    std::string json;
    std::optional<double> as_double;
    std::optional<std::int64_t> as_int;
  };
  const std::vector<Case> cases = {
      {R"("65000.5")", 65000.5, std::nullopt},
      {"65000.5", 65000.5, std::nullopt},
      {"-1.25e-05", -1.25e-05, std::nullopt},
      {R"("1700000000000")", 1.7e12, 1700000000000},
      {"1700000000000", 1.7e12, 1700000000000},
      {"1.7e12", 1.7e12, 1700000000000},
      {"1.5", 1.5, std::nullopt},
      {"9223372036854775807", 9223372036854775807.0, 9223372036854775807},
      {"9223372036854775808", 9223372036854775808.0, std::nullopt},
      {"9.3e18", 9.3e18, std::nullopt},
      {"1e-400", std::nullopt, std::nullopt},
      {R"("1e400")", std::nullopt, std::nullopt},
      {R"("nan")", std::nullopt, std::nullopt},
      {R"("inf")", std::nullopt, std::nullopt},
      {R"("")", std::nullopt, std::nullopt},
      {R"(" 1")", std::nullopt, std::nullopt},
      {R"("12a")", std::nullopt, std::nullopt},
      {R"("\u0031\u0032")", 12.0, 12},
      {"null", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"[1]", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Document doc;
    ASSERT_TRUE(doc.parse(c.json)) << c.json;
    EXPECT_EQ(to_double(doc.root()), c.as_double) << c.json;
    EXPECT_EQ(to_int64(doc.root()), c.as_int) << c.json;
  }
}

}  // namespace
}  // namespace orvex::market::feed_json
