#include "exchange/signing.hpp"

#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "exchange/keccak.hpp"
#include "exchange/msgpack.hpp"

namespace orvex::exchange {
namespace {

// The half order n/2 of secp256k1, big-endian.
constexpr Hash32 kHalfOrder = {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x5D, 0x57, 0x6E, 0x73, 0x57, 0xA4,
                               0x50, 0x1D, 0xDF, 0xE9, 0x2F, 0x46, 0x68, 0x1B, 0x20, 0xA0};

// One context for the process, randomised once against side channels.
// libsecp256k1 allows concurrent use of a context for signing and recovery
// (those calls take it as const).
const secp256k1_context* context() {
  static const secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (c == nullptr) throw SigningError("secp256k1 context could not be created");
    unsigned char seed[32];
    // Randomisation only hardens against side channels; signing is correct
    // without it, so a failure here is not fatal.
    if (RAND_bytes(seed, sizeof seed) == 1 && secp256k1_context_randomize(c, seed) != 1) {
      seed[0] = 0;
    }
    secure_wipe(seed, sizeof seed);
    return c;
  }();
  return ctx;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

void put_u64_be(Bytes& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::string address_of_pubkey(const secp256k1_pubkey& pubkey) {
  unsigned char ser[65];
  std::size_t len = sizeof ser;
  secp256k1_ec_pubkey_serialize(context(), ser, &len, &pubkey, SECP256K1_EC_UNCOMPRESSED);
  Hash32 h = keccak256(std::span<const std::uint8_t>(ser + 1, 64));
  return to_hex(std::span<const std::uint8_t>(h.data() + 12, 20));
}

const Eip712Domain& exchange_domain() {
  static const Eip712Domain d{"Exchange", "1", 1337, Address{}};
  return d;
}

const Eip712Field kAgentFields[] = {{"source", "string"}, {"connectionId", "bytes32"}};

}  // namespace

SecretKey SecretKey::from_hex(std::string_view text) {
  text = trim(text);
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  SecretKey key;
  bool ok = text.size() == 64;
  for (std::size_t i = 0; ok && i < 32; ++i) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    if (ok) key.bytes_[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  if (!ok) throw SigningError("私钥格式无效：应为 64 位十六进制");
  if (secp256k1_ec_seckey_verify(context(), key.bytes_.data()) != 1)
    throw SigningError("私钥无效：不在 secp256k1 的有效范围内");
  return key;
}

SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) {
  secure_wipe(other.bytes_.data(), other.bytes_.size());
}

SecretKey::~SecretKey() { secure_wipe(bytes_.data(), bytes_.size()); }

Json Signature::to_json() const {
  Json j;
  j["r"] = to_hex_minimal(r);
  j["s"] = to_hex_minimal(s);
  j["v"] = v;
  return j;
}

std::optional<Signature> Signature::from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto r = j.find("r");
  auto s = j.find("s");
  auto v = j.find("v");
  if (r == j.end() || s == j.end() || v == j.end() || !r->is_string() || !s->is_string() ||
      !v->is_number_integer())
    return std::nullopt;
  auto rb = from_hex_padded<32>(r->get<std::string>());
  auto sb = from_hex_padded<32>(s->get<std::string>());
  if (!rb || !sb) return std::nullopt;
  return Signature{*rb, *sb, v->get<int>()};
}

std::string address_of(const SecretKey& key) {
  secp256k1_pubkey pubkey;
  if (secp256k1_ec_pubkey_create(context(), &pubkey, key.data()) != 1) throw SigningError("公钥计算失败");
  return address_of_pubkey(pubkey);
}

Signature sign_digest(const SecretKey& key, const Hash32& digest) {
  secp256k1_ecdsa_recoverable_signature rsig;
  // The default nonce function is RFC 6979 (HMAC-SHA256), so a signature is
  // deterministic, and libsecp256k1 always produces the low-s form.
  if (secp256k1_ecdsa_sign_recoverable(context(), &rsig, digest.data(), key.data(), nullptr, nullptr) != 1)
    throw SigningError("签名失败");
  unsigned char compact[64];
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(context(), compact, &recid, &rsig);
  Signature sig;
  std::copy(compact, compact + 32, sig.r.begin());
  std::copy(compact + 32, compact + 64, sig.s.begin());
  sig.v = 27 + recid;
  return sig;
}

std::optional<std::string> recover_address(const Hash32& digest, const Signature& sig) {
  if (sig.v != 27 && sig.v != 28) return std::nullopt;
  unsigned char compact[64];
  std::copy(sig.r.begin(), sig.r.end(), compact);
  std::copy(sig.s.begin(), sig.s.end(), compact + 32);
  secp256k1_ecdsa_recoverable_signature rsig;
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(context(), &rsig, compact, sig.v - 27) != 1)
    return std::nullopt;
  secp256k1_pubkey pubkey;
  if (secp256k1_ecdsa_recover(context(), &pubkey, &rsig, digest.data()) != 1) return std::nullopt;
  return address_of_pubkey(pubkey);
}

bool is_low_s(const Signature& sig) {
  return std::lexicographical_compare(sig.s.begin(), sig.s.end(), kHalfOrder.begin(), kHalfOrder.end()) ||
         sig.s == kHalfOrder;
}

Hash32 action_hash(const Json& action, const std::optional<std::string>& vault_address, std::uint64_t nonce,
                   std::optional<std::uint64_t> expires_after) {
  Bytes data = msgpack_encode(action);
  put_u64_be(data, nonce);
  if (!vault_address) {
    data.push_back(0x00);
  } else {
    std::optional<Address> vault = fixed_from_hex<20>(*vault_address);
    if (!vault) throw std::invalid_argument("vault address is not 20 bytes of hex");
    data.push_back(0x01);
    data.insert(data.end(), vault->begin(), vault->end());
  }
  if (expires_after) {
    data.push_back(0x00);
    put_u64_be(data, *expires_after);
  }
  return keccak256(data);
}

Json phantom_agent(const Hash32& connection_id, bool mainnet) {
  return Json{{"source", mainnet ? "a" : "b"}, {"connectionId", to_hex(connection_id)}};
}

Hash32 l1_action_digest(const Hash32& connection_id, bool mainnet) {
  return typed_data_digest(exchange_domain(), "Agent", kAgentFields, phantom_agent(connection_id, mainnet));
}

Signature sign_l1_action(const SecretKey& key, const Json& action, const std::optional<std::string>& vault_address,
                         std::uint64_t nonce, std::optional<std::uint64_t> expires_after, bool mainnet) {
  const Hash32 connection_id = action_hash(action, vault_address, nonce, expires_after);
  return sign_digest(key, l1_action_digest(connection_id, mainnet));
}

Hash32 user_signed_action_digest(const Json& action, std::string_view primary_type,
                                 std::span<const Eip712Field> fields) {
  auto chain = action.find("signatureChainId");
  if (chain == action.end() || !chain->is_string()) throw std::invalid_argument("missing signatureChainId");
  const std::string hex = chain->get<std::string>();
  std::size_t used = 0;
  const std::uint64_t chain_id = std::stoull(hex, &used, 16);
  if (used != hex.size()) throw std::invalid_argument("signatureChainId is not hex");
  const Eip712Domain domain{"HyperliquidSignTransaction", "1", chain_id, Address{}};
  return typed_data_digest(domain, primary_type, fields, action);
}

}  // namespace orvex::exchange
