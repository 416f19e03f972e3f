#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange/client.hpp"
#include "exchange/eip712.hpp"
#include "exchange/keccak.hpp"
#include "exchange/signing.hpp"

namespace orvex::exchange {
namespace {

TEST(SecretKey, GivesTheWellKnownAddressesOfSmallKeys) {
  // Independently known Ethereum addresses of the private keys 1 and 2.
  EXPECT_EQ(address_of(SecretKey::from_hex("0x" + std::string(63, '0') + "1")),
            "0x7e5f4552091a69125d5dfcb7b8c2659029395bdf");
  EXPECT_EQ(address_of(SecretKey::from_hex(std::string(63, '0') + "2")),
            "0x2b5ad5c4795c026514f8317c7a215e218dccd6cf");
}

TEST(SecretKey, RefusesMalformedKeysWithoutEchoingThem) {
  const std::vector<std::string> bad = {
      "",
      "0x1234",
      std::string(64, 'g'),
      std::string(64, '0'),                                                   // zero is not a key
      "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",     // the curve order
      "0x0123456789012345678901234567890123456789012345678901234567890123ab",  // too long
  };
  for (const std::string& text : bad) {
    try {
      (void)SecretKey::from_hex(text);
      ADD_FAILURE() << "accepted a malformed key";
    } catch (const SigningError& e) {
      const std::string what = e.what();
      if (text.size() >= 8) {
        EXPECT_EQ(what.find(text.substr(text.size() - 8)), std::string::npos) << what;
      }
    }
  }
  EXPECT_NO_THROW((void)SecretKey::from_hex("  0x" + std::string(63, '0') + "1\n"));
}

TEST(Signature, RecoversTheSignerAndOnlyForTheSignedDigest) {
  const SecretKey key = SecretKey::from_hex(std::string(63, '0') + "1");
  const Hash32 digest = keccak256("order");
  const Signature sig = sign_digest(key, digest);
  EXPECT_TRUE(sig.v == 27 || sig.v == 28);
  EXPECT_TRUE(is_low_s(sig));
  EXPECT_EQ(recover_address(digest, sig), address_of(key));
  EXPECT_NE(recover_address(keccak256("another order"), sig), address_of(key));

  Signature bad_v = sig;
  bad_v.v = 29;
  EXPECT_FALSE(recover_address(digest, bad_v));
  Signature zero_r = sig;
  zero_r.r = Hash32{};
  EXPECT_FALSE(recover_address(digest, zero_r));
}

TEST(Signature, TravelsAsMinimalHexAndReadsBack) {
  Signature sig;
  sig.r[31] = 0x05;
  sig.s[0] = 0x01;
  sig.v = 28;
  const Json j = sig.to_json();
  EXPECT_EQ(j.dump(), R"({"r":"0x5","s":"0x100000000000000000000000000000000000000000000000000000000000000","v":28})");
  const std::optional<Signature> back = Signature::from_json(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->r, sig.r);
  EXPECT_EQ(back->s, sig.s);
  EXPECT_EQ(back->v, 28);
  EXPECT_FALSE(Signature::from_json(Json{{"r", "0x1"}, {"s", "zz"}, {"v", 27}}));
  EXPECT_FALSE(Signature::from_json(Json{{"r", "0x1"}, {"s", "0x1"}}));

  Signature high = sig;
  high.s.fill(0xFF);
  EXPECT_FALSE(is_low_s(high));
}

TEST(Eip712, WritesTheAgentType) {
  const Eip712Field fields[] = {{"source", "string"}, {"connectionId", "bytes32"}};
  EXPECT_EQ(encode_type("Agent", fields), "Agent(string source,bytes32 connectionId)");
  EXPECT_THROW(hash_struct("Agent", fields, Json{{"source", "a"}}), std::invalid_argument);
  EXPECT_THROW(hash_struct("Agent", fields, Json{{"source", "a"}, {"connectionId", "0x12"}}), std::invalid_argument);
}

TEST(OrderAnswer, ReadsFilledRestingAndErrorStatuses) {
  struct Case {
    const char* name;
    const char* answer;
    bool filled;
    double avg_px;
    double total_sz;
    std::optional<std::int64_t> oid;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"filled",
       R"({"status":"ok","response":{"type":"order","data":{"statuses":[{"filled":{"totalSz":"0.016","avgPx":"62510.5","oid":77}}]}}})",
       true, 62510.5, 0.016, 77, std::nullopt},
      {"resting only", R"({"status":"ok","response":{"type":"order","data":{"statuses":[{"resting":{"oid":5}}]}}})",
       false, 0, 0, std::nullopt, std::nullopt},
      {"status error",
       R"({"status":"ok","response":{"type":"order","data":{"statuses":[{"error":"Insufficient margin"}]}}})", false, 0,
       0, std::nullopt, std::string("Insufficient margin")},
      {"err answer", R"({"status":"err","response":"User or API Wallet 0xabc does not exist."})", false, 0, 0,
       std::nullopt, std::string("User or API Wallet 0xabc does not exist.")},
      {"first filled wins, first error kept",
       R"({"status":"ok","response":{"data":{"statuses":[{"error":"e1"},{"filled":{"totalSz":1,"avgPx":2.5}},{"filled":{"totalSz":"9","avgPx":"9"}}]}}})",
       true, 2.5, 1.0, std::nullopt, std::string("e1")},
      {"no statuses", R"({"status":"ok","response":{"type":"default"}})", false, 0, 0, std::nullopt, std::nullopt},
      {"not an object", R"("oops")", false, 0, 0, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OrderAnswer a = read_order_answer(Json::parse(c.answer));
    EXPECT_EQ(a.filled.has_value(), c.filled);
    if (a.filled) {
      EXPECT_DOUBLE_EQ(a.filled->avg_px, c.avg_px);
      EXPECT_DOUBLE_EQ(a.filled->total_sz, c.total_sz);
      EXPECT_EQ(a.filled->oid, c.oid);
    }
    EXPECT_EQ(a.error, c.error);
    EXPECT_EQ(a.raw, Json::parse(c.answer));
  }
  // A fill whose price cannot be read is an error that says the order filled.
  EXPECT_THROW(read_order_answer(Json::parse(R"({"status":"ok","response":{"data":{"statuses":[{"filled":{"totalSz":"1"}}]}}})")),
               ExchangeError);
}

TEST(Nonce, StrictlyIncreasesWithinTheProcess) {
  std::uint64_t prev = next_nonce();
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t n = next_nonce();
    ASSERT_GT(n, prev);
    prev = n;
  }
  EXPECT_NE(new_cloid(), new_cloid());
  EXPECT_EQ(new_cloid().size(), 34u);
}

}  // namespace
}  // namespace orvex::exchange
