#pragma once
// Signing of exchange actions with secp256k1 (libsecp256k1).
//
// L1 actions (orders, cancels, ...) are signed through a "phantom agent":
// connectionId = keccak256(msgpack(action) || nonce as 8 bytes big-endian ||
// vault flag [|| 0x00 || expires_after as 8 bytes]), and the signed digest is
// the EIP-712 hash of Agent{source, connectionId} in the domain "Exchange",
// version "1", chain id 1337, zero verifying contract; source is "a" on the
// main network and "b" elsewhere. Signatures are recoverable, deterministic
// (RFC 6979) and low-s; v is 27 + the recovery id.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "exchange/bytes.hpp"
#include "exchange/eip712.hpp"

namespace orvex::exchange {

class SigningError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A private key held only as long as it is needed: not copyable, wiped when
// destroyed. Its bytes never appear in any text this code produces.
class SecretKey {
 public:
  // 32 bytes of hex, "0x" optional, surrounding white space ignored. Throws
  // SigningError (whose text never contains the key) when the text is not a
  // valid secp256k1 private key.
  static SecretKey from_hex(std::string_view text);

  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&&) = delete;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey();

  const std::uint8_t* data() const { return bytes_.data(); }

 private:
  SecretKey() = default;
  Hash32 bytes_{};
};

struct Signature {
  Hash32 r{};
  Hash32 s{};
  int v = 27;  // 27 or 28

  // {"r": "0x…", "s": "0x…", "v": 27}, r and s without leading zero digits,
  // as the exchange's clients send them.
  Json to_json() const;
  // Reads that form back (leading zeros may be missing); nullopt when malformed.
  static std::optional<Signature> from_json(const Json& j);
};

// "0x" and 40 lower-case hex digits: the last 20 bytes of the keccak256 of
// the uncompressed public key.
std::string address_of(const SecretKey& key);

Signature sign_digest(const SecretKey& key, const Hash32& digest);

// The address whose key made `sig` over `digest`, or nullopt when the
// signature is malformed (bad v, r or s out of range) or recovers nothing.
std::optional<std::string> recover_address(const Hash32& digest, const Signature& sig);

// Whether s lies in the lower half of the curve order (the form the
// exchange accepts; the other half is a malleated copy).
bool is_low_s(const Signature& sig);

// The connectionId of an L1 action. `vault_address` is 20 bytes of hex.
Hash32 action_hash(const Json& action, const std::optional<std::string>& vault_address, std::uint64_t nonce,
                   std::optional<std::uint64_t> expires_after = std::nullopt);

// {"source": "a"|"b", "connectionId": "0x…"}.
Json phantom_agent(const Hash32& connection_id, bool mainnet);

// The digest that is signed for an L1 action with this connectionId.
Hash32 l1_action_digest(const Hash32& connection_id, bool mainnet);

Signature sign_l1_action(const SecretKey& key, const Json& action, const std::optional<std::string>& vault_address,
                         std::uint64_t nonce, std::optional<std::uint64_t> expires_after, bool mainnet);

// The digest of a user-signed action (transfers, withdrawals): EIP-712 in
// the domain "HyperliquidSignTransaction", version "1", chain id taken from
// the action's signatureChainId (hex), zero verifying contract.
Hash32 user_signed_action_digest(const Json& action, std::string_view primary_type,
                                 std::span<const Eip712Field> fields);

}  // namespace orvex::exchange
