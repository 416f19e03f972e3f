#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "exchange/bytes.hpp"
#include "exchange/keccak.hpp"
#include "exchange/msgpack.hpp"
#include "exchange/wire.hpp"

namespace orvex::exchange {
namespace {

std::string hex_of(const Hash32& h) { return to_hex(h); }

TEST(Keccak256, MatchesKnownDigests) {
  // Ethereum's Keccak-256 (SHA3-256 would give a7ffc6f8... for the empty text).
  struct Case {
    std::string in;
    const char* digest;
  };
  const std::vector<Case> cases = {
      {"", "0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
      {"abc", "0x4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
      {"The quick brown fox jumps over the lazy dog",
       "0x4d741b6f1eb29cb2a9b9911c82f56fa8d73b04959d3d9d222895df6c0b28aa15"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex_of(keccak256(c.in)), c.digest) << c.in;
}

TEST(Keccak256, SpongeMatchesOpenSslSha3AcrossBlockBoundaries) {
  // The same permutation with the SHA3 padding must equal OpenSSL's SHA3-256
  // at every length around the 136-byte rate (empty, partial, exact, several
  // blocks): an independent check of the permutation and the absorption.
  const EVP_MD* md = EVP_sha3_256();
  ASSERT_NE(md, nullptr);
  std::vector<std::uint8_t> data;
  for (std::size_t len = 0; len <= 420; ++len) {
    unsigned char expected[32];
    unsigned int n = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), expected, &n, md, nullptr), 1);
    const Hash32 got = detail::keccak_sponge_256(data, 0x06);
    ASSERT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()), std::vector<std::uint8_t>(expected, expected + 32))
        << "length " << len;
    data.push_back(static_cast<std::uint8_t>(len * 7 + 3));
  }
}

TEST(MsgPack, UsesTheSmallestEncodingOfEachValue) {
  struct Case {
    Json value;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {nullptr, "0xc0"},
      {true, "0xc3"},
      {false, "0xc2"},
      {0, "0x00"},
      {127, "0x7f"},
      {128, "0xcc80"},
      {255, "0xccff"},
      {256, "0xcd0100"},
      {65535, "0xcdffff"},
      {65536, "0xce00010000"},
      {4294967296ULL, "0xcf0000000100000000"},
      {12312312312300000000ULL, "0xcfaade1ed08a4f5300"},
      {-1, "0xff"},
      {-32, "0xe0"},
      {-33, "0xd0df"},
      {-129, "0xd1ff7f"},
      {-40000, "0xd2ffff63c0"},
      {-3000000000LL, "0xd3ffffffff4d2fa200"},
      {1.5, "0xcb3ff8000000000000"},
      {"", "0xa0"},
      {"Ioc", "0xa3496f63"},
      {Json::array({1, 2}), "0x920102"},
      {Json::array(), "0x90"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_hex(msgpack_encode(c.value)), c.hex) << c.value.dump();
}

TEST(MsgPack, KeepsInsertionOrderOfKeysAndSwitchesToLongFormsAtTheLimits) {
  Json m;
  m["b"] = 1;
  m["a"] = 2;
  EXPECT_EQ(to_hex(msgpack_encode(m)), "0x82a16201a16102");

  const std::string s31(31, 'x'), s32(32, 'x'), s256(256, 'x');
  EXPECT_EQ(msgpack_encode(s31)[0], 0xbf);
  Bytes b32 = msgpack_encode(s32);
  EXPECT_EQ((std::vector<std::uint8_t>{b32[0], b32[1]}), (std::vector<std::uint8_t>{0xd9, 32}));
  Bytes b256 = msgpack_encode(s256);
  EXPECT_EQ((std::vector<std::uint8_t>{b256[0], b256[1], b256[2]}), (std::vector<std::uint8_t>{0xda, 0x01, 0x00}));

  Json arr = Json::array();
  Json obj = Json::object();
  for (int i = 0; i < 16; ++i) {
    arr.push_back(i);
    obj["k" + std::to_string(i)] = i;
  }
  Bytes a = msgpack_encode(arr);
  Bytes o = msgpack_encode(obj);
  EXPECT_EQ((std::vector<std::uint8_t>{a[0], a[1], a[2]}), (std::vector<std::uint8_t>{0xdc, 0x00, 0x10}));
  EXPECT_EQ((std::vector<std::uint8_t>{o[0], o[1], o[2]}), (std::vector<std::uint8_t>{0xde, 0x00, 0x10}));
  arr.erase(arr.size() - 1);
  EXPECT_EQ(msgpack_encode(arr)[0], 0x9f);
}

TEST(WireNumbers, WritesPlainTextWithoutTrailingZerosAndRefusesHiddenRounding) {
  struct Case {
    double x;
    const char* wire;
  };
  const std::vector<Case> cases = {
      {0.0147, "0.0147"}, {1670.1, "1670.1"}, {100.0, "100"},       {0.016, "0.016"},
      {62562.0, "62562"}, {1e-8, "0.00000001"}, {-0.0, "0"},        {123456.5, "123456.5"},
      {-2.5, "-2.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(float_to_wire(c.x), c.wire) << c.x;
  EXPECT_THROW(float_to_wire(1e-9), std::invalid_argument);
  EXPECT_THROW(float_to_wire(0.123456789), std::invalid_argument);
}

TEST(PriceGrid, RoundsLikeTheExchangesClientsAndTowardABound) {
  // Nearest: 5 significant figures, then 6 - szDecimals decimals.
  EXPECT_DOUBLE_EQ(round_price_nearest(60060.123, 1), 60060.0);
  EXPECT_DOUBLE_EQ(round_price_nearest(1670.123, 2), 1670.1);
  EXPECT_DOUBLE_EQ(round_price_nearest(0.0123456, 6), 0.012346);
  EXPECT_DOUBLE_EQ(round_price_nearest(0.00012345678, 2), 0.0);
  EXPECT_DOUBLE_EQ(slippage_price(62500.0, true, 0.001, 5), 62562.0);  // 62562.49999999999 in binary
  EXPECT_DOUBLE_EQ(slippage_price(62500.0, false, 0.001, 5), 62438.0);  // 62437.5: a tie, to even

  struct Case {
    double px;
    int max_decimals;
    bool down;
    double expected;
  };
  const std::vector<Case> cases = {
      {60050.7, 1, true, 60050.0},  {60050.7, 1, false, 60051.0},  {62550.0, 1, true, 62550.0},
      {1670.15, 2, true, 1670.1},   {1670.15, 2, false, 1670.2},   {9999.95, 2, false, 10000.0},
      {1000.05, 2, true, 1000.0},   {0.00012345678, 6, true, 0.000123}, {0.00012345678, 6, false, 0.000124},
      {2000.0, 2, false, 2000.0},   {123456.7, 1, true, 123456.0}, {123456.2, 1, false, 123457.0},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(round_price_toward(c.px, c.max_decimals, c.down), c.expected)
        << c.px << (c.down ? " down" : " up");
}

TEST(SizeGrid, OpensRoundTowardZeroClosesToTheNearest) {
  EXPECT_DOUBLE_EQ(round_size(0.016, 5, true), 0.016);
  EXPECT_DOUBLE_EQ(round_size(0.0166666, 5, true), 0.01666);
  EXPECT_DOUBLE_EQ(round_size(0.000009, 5, true), 0.0);
  EXPECT_DOUBLE_EQ(round_size(0.3, 4, true), 0.3);  // 0.3 * 10^4 is not exactly 3000 in binary
  EXPECT_DOUBLE_EQ(round_size(0.0166666, 5, false), 0.01667);
  EXPECT_DOUBLE_EQ(round_size(0.000006, 5, false), 0.00001);
}

TEST(Hex, RoundTripsAndWritesMinimalNumbers) {
  const Bytes b = {0x00, 0x0a, 0xff};
  EXPECT_EQ(to_hex(b), "0x000aff");
  EXPECT_EQ(to_hex_minimal(b), "0xaff");
  EXPECT_EQ(to_hex_minimal(Bytes{0, 0}), "0x0");
  EXPECT_EQ(from_hex("0x000AFF"), b);
  EXPECT_EQ(from_hex("000aff"), b);
  EXPECT_FALSE(from_hex("0xabc"));
  EXPECT_FALSE(from_hex("zz"));
  auto padded = from_hex_padded<4>("0xaff");
  ASSERT_TRUE(padded);
  EXPECT_EQ(to_hex(*padded), "0x00000aff");
  EXPECT_FALSE(from_hex_padded<2>("0x10000"));
}

}  // namespace
}  // namespace orvex::exchange
