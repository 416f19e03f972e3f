#pragma once
// EIP-712 typed-data hashing for flat structs: the exchange's phantom agent
// and its user-signed actions. Supported member types: string, bytes32,
// address, bool and uint8..uint256 (a JSON integer, or hex/decimal text).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "exchange/bytes.hpp"

namespace orvex::exchange {

struct Eip712Field {
  std::string name;
  std::string type;
};

struct Eip712Domain {
  std::string name;
  std::string version;
  std::uint64_t chain_id = 0;
  Address verifying_contract{};
};

// "Name(type1 name1,type2 name2)".
std::string encode_type(std::string_view primary_type, std::span<const Eip712Field> fields);

// hashStruct(message): keccak256(typeHash || encodeData). Throws
// std::invalid_argument for a missing member or a value of the wrong kind.
Hash32 hash_struct(std::string_view primary_type, std::span<const Eip712Field> fields, const Json& message);

Hash32 domain_separator(const Eip712Domain& domain);

// keccak256(0x19 0x01 || domainSeparator || hashStruct(message)): the digest
// that is signed.
Hash32 typed_data_digest(const Eip712Domain& domain, std::string_view primary_type,
                         std::span<const Eip712Field> fields, const Json& message);

}  // namespace orvex::exchange
