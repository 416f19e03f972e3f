#include "exchange/eip712.hpp"

#include <algorithm>
#include <stdexcept>

#include "exchange/keccak.hpp"

namespace orvex::exchange {
namespace {

void append(Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// A uintN value as 32 big-endian bytes.
Hash32 encode_uint(const Json& v, const std::string& name) {
  Hash32 word{};
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    std::uint64_t n = v.get<std::uint64_t>();
    for (int i = 31; i >= 24; --i) {
      word[i] = static_cast<std::uint8_t>(n);
      n >>= 8;
    }
    return word;
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.starts_with("0x") || s.starts_with("0X")) {
      if (auto padded = from_hex_padded<32>(s)) return *padded;
    } else if (!s.empty() && s.size() <= 78 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // Decimal text: word = word * 10 + digit, in base 256.
      for (char c : s) {
        unsigned carry = static_cast<unsigned>(c - '0');
        for (int i = 31; i >= 0; --i) {
          unsigned x = word[i] * 10u + carry;
          word[i] = static_cast<std::uint8_t>(x);
          carry = x >> 8;
        }
        if (carry != 0) throw std::invalid_argument("eip712: " + name + " exceeds 256 bits");
      }
      return word;
    }
  }
  throw std::invalid_argument("eip712: " + name + " is not an unsigned integer");
}

Hash32 encode_value(const std::string& type, const Json& v, const std::string& name) {
  Hash32 word{};
  if (type == "string") {
    if (!v.is_string()) throw std::invalid_argument("eip712: " + name + " is not a string");
    return keccak256(v.get_ref<const std::string&>());
  }
  if (type == "bytes32") {
    std::optional<Hash32> h = v.is_string() ? fixed_from_hex<32>(v.get_ref<const std::string&>()) : std::nullopt;
    if (!h) throw std::invalid_argument("eip712: " + name + " is not 32 bytes of hex");
    return *h;
  }
  if (type == "address") {
    std::optional<Address> a = v.is_string() ? fixed_from_hex<20>(v.get_ref<const std::string&>()) : std::nullopt;
    if (!a) throw std::invalid_argument("eip712: " + name + " is not an address");
    std::copy(a->begin(), a->end(), word.begin() + 12);
    return word;
  }
  if (type == "bool") {
    if (!v.is_boolean()) throw std::invalid_argument("eip712: " + name + " is not a bool");
    word[31] = v.get<bool>() ? 1 : 0;
    return word;
  }
  if (type.starts_with("uint")) return encode_uint(v, name);
  throw std::invalid_argument("eip712: unsupported type " + type);
}

}  // namespace

std::string encode_type(std::string_view primary_type, std::span<const Eip712Field> fields) {
  std::string out(primary_type);
  out += '(';
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    out += fields[i].type + " " + fields[i].name;
  }
  out += ')';
  return out;
}

Hash32 hash_struct(std::string_view primary_type, std::span<const Eip712Field> fields, const Json& message) {
  Bytes data;
  append(data, keccak256(encode_type(primary_type, fields)));
  for (const Eip712Field& f : fields) {
    auto it = message.find(f.name);
    if (it == message.end()) throw std::invalid_argument("eip712: missing member " + f.name);
    append(data, encode_value(f.type, *it, f.name));
  }
  return keccak256(data);
}

Hash32 domain_separator(const Eip712Domain& domain) {
  static const Eip712Field kFields[] = {
      {"name", "string"}, {"version", "string"}, {"chainId", "uint256"}, {"verifyingContract", "address"}};
  Json message = {{"name", domain.name},
                  {"version", domain.version},
                  {"chainId", domain.chain_id},
                  {"verifyingContract", to_hex(domain.verifying_contract)}};
  return hash_struct("EIP712Domain", kFields, message);
}

Hash32 typed_data_digest(const Eip712Domain& domain, std::string_view primary_type,
                         std::span<const Eip712Field> fields, const Json& message) {
  Bytes data = {0x19, 0x01};
  append(data, domain_separator(domain));
  append(data, hash_struct(primary_type, fields, message));
  return keccak256(data);
}

}  // namespace orvex::exchange
