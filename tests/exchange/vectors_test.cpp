// The exchange's published signing vectors (its official clients' own
// tests), read from the shared fixtures: every one must be reproduced
// exactly, and every signature must recover the key's address.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "exchange/client.hpp"
#include "exchange/signing.hpp"
#include "exchange/wire.hpp"
#include "test_support.hpp"

namespace orvex::exchange {
namespace {

namespace fs = std::filesystem;

class SigningVectors : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::optional<fs::path> dir = orvex::testing::shared_fixtures_dir();
    if (!dir || !fs::is_regular_file(*dir / "vectors" / "hyperliquid_signing.json")) {
      GTEST_SKIP() << "../shared/fixtures/vectors/hyperliquid_signing.json is absent: signing vectors not checked";
    }
    doc_ = Json::parse(orvex::testing::read_file(*dir / "vectors" / "hyperliquid_signing.json"));
  }

  // r, s and v equal to the expectation (r/s compared as 256-bit numbers:
  // one client drops leading zero digits), in the wire form the exchange's
  // clients send, and recovering the key's address.
  static void expect_signature(const Json& expected, const Signature& sig, const Hash32& digest,
                               const SecretKey& key) {
    const auto r = from_hex_padded<32>(expected.at("r").get<std::string>());
    const auto s = from_hex_padded<32>(expected.at("s").get<std::string>());
    ASSERT_TRUE(r && s);
    EXPECT_EQ(to_hex(sig.r), to_hex(*r));
    EXPECT_EQ(to_hex(sig.s), to_hex(*s));
    EXPECT_EQ(sig.v, expected.at("v").get<int>());
    if (expected.contains("r_padded_32_bytes")) {
      // The Python client's own text form is the minimal hex we send.
      EXPECT_EQ(sig.to_json().at("r"), expected.at("r"));
      EXPECT_EQ(sig.to_json().at("s"), expected.at("s"));
      EXPECT_EQ(to_hex(sig.r), expected.at("r_padded_32_bytes").get<std::string>());
    }
    if (expected.contains("signature_65_bytes")) {
      Bytes all(sig.r.begin(), sig.r.end());
      all.insert(all.end(), sig.s.begin(), sig.s.end());
      all.push_back(static_cast<std::uint8_t>(sig.v));
      EXPECT_EQ(to_hex(all), expected.at("signature_65_bytes").get<std::string>());
    }
    EXPECT_TRUE(is_low_s(sig));
    EXPECT_EQ(recover_address(digest, sig), address_of(key));
  }

  static std::optional<std::string> vault_of(const Json& v) {
    auto it = v.find("vault_address");
    if (it == v.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
  }
  static std::optional<std::uint64_t> expires_of(const Json& v) {
    auto it = v.find("expires_after");
    if (it == v.end() || it->is_null()) return std::nullopt;
    return it->get<std::uint64_t>();
  }

  // Both networks of an L1 action vector.
  void check_l1(const Json& v, int& checked) {
    const SecretKey key = SecretKey::from_hex(v.at("private_key").get<std::string>());
    const Json& expected = v.at("expected");
    for (const auto& [net, mainnet] : {std::pair{"mainnet_source_a", true}, std::pair{"testnet_source_b", false}}) {
      SCOPED_TRACE(net);
      Hash32 connection_id{};
      if (v.contains("connection_id")) {
        connection_id = *fixed_from_hex<32>(v.at("connection_id").get<std::string>());
      } else {
        connection_id = action_hash(v.at("action"), vault_of(v), v.at("nonce").get<std::uint64_t>(), expires_of(v));
      }
      const Hash32 digest = l1_action_digest(connection_id, mainnet);
      Signature sig;
      if (v.contains("connection_id")) {
        sig = sign_digest(key, digest);
      } else {
        sig = sign_l1_action(key, v.at("action"), vault_of(v), v.at("nonce").get<std::uint64_t>(), expires_of(v),
                             mainnet);
      }
      expect_signature(expected.at(net), sig, digest, key);
      ++checked;
    }
  }

  Json doc_;
};

TEST_F(SigningVectors, EveryPythonClientVectorIsReproduced) {
  int checked = 0;
  const Json& vectors = doc_.at("python_sdk_vectors");
  ASSERT_FALSE(vectors.empty());
  for (const Json& v : vectors) {
    const std::string id = v.at("id").get<std::string>();
    const std::string scheme = v.at("scheme").get<std::string>();
    SCOPED_TRACE(id);
    if (scheme == "action_hash") {
      const Hash32 h = action_hash(v.at("action"), vault_of(v), v.at("nonce").get<std::uint64_t>(), expires_of(v));
      EXPECT_EQ(to_hex(h), v.at("expected").at("connection_id").get<std::string>());
      EXPECT_EQ(phantom_agent(h, true), v.at("expected").at("phantom_agent"));
      // The order wire built from the client's input by our wire rules.
      const Json& in = v.at("sdk_input");
      const Json& wire = v.at("action").at("orders").at(0);
      EXPECT_EQ(float_to_wire(in.at("limit_px").get<double>()), wire.at("p"));
      EXPECT_EQ(float_to_wire(in.at("sz").get<double>()), wire.at("s"));
      ++checked;
    } else if (scheme.starts_with("l1_action")) {
      check_l1(v, checked);
    } else if (scheme.starts_with("user_signed_action")) {
      const SecretKey key = SecretKey::from_hex(v.at("private_key").get<std::string>());
      Json message = v.at("message_input");
      for (const auto& [k, val] : v.at("sdk_adds").items()) message[k] = val;
      std::vector<Eip712Field> fields;
      for (const Json& t : v.at("eip712").at("types")) fields.push_back({t.at("name").get<std::string>(), t.at("type").get<std::string>()});
      const std::string primary = v.at("eip712").at("primaryType").get<std::string>();
      const Hash32 digest = user_signed_action_digest(message, primary, fields);
      EXPECT_EQ(v.at("eip712").at("domain").at("chainId").get<std::uint64_t>(), 421614u);
      expect_signature(v.at("expected").at("testnet"), sign_digest(key, digest), digest, key);
      ++checked;
    } else {
      ADD_FAILURE() << "unknown scheme " << scheme;
    }
  }
  EXPECT_EQ(checked, 1 + 9 * 2 + 2);
}

TEST_F(SigningVectors, EveryRustClientVectorIsReproduced) {
  int checked = 0;
  for (const Json& v : doc_.at("rust_sdk_vectors")) {
    SCOPED_TRACE(v.at("id").get<std::string>());
    check_l1(v, checked);
  }
  EXPECT_EQ(checked, 6 * 2);
}

TEST_F(SigningVectors, NumberFormsMatchTheClients) {
  for (const Json& c : doc_.at("python_float_to_int_for_hashing").at("cases")) {
    SCOPED_TRACE(c.at("x_literal").get<std::string>());
    const Json& x = c.at("x");
    const std::string expected = c.at("expected").get<std::string>();
    if (expected == "ValueError") {
      EXPECT_THROW(float_to_int_for_hashing(x.get<double>()), std::invalid_argument);
      continue;
    }
    // An integer input scales exactly, as the client's own integer case does.
    WireInt n = x.is_number_integer() ? float_to_int_for_hashing(x.get<std::int64_t>())
                                      : float_to_int_for_hashing(x.get<double>());
    std::string text;
    do {
      text.insert(text.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
      n /= 10;
    } while (n > 0);
    EXPECT_EQ(text, expected);
  }
  for (const Json& c : doc_.at("rust_float_to_wire_vectors").at("cases")) {
    const std::string literal = c.at("x_literal").get<std::string>();
    SCOPED_TRACE(literal);
    EXPECT_EQ(float_to_wire(std::stod(literal)), c.at("expected").get<std::string>());
  }
}

}  // namespace
}  // namespace orvex::exchange
