#include "exchange/msgpack.hpp"

#include <bit>
#include <cstring>
#include <stdexcept>

namespace orvex::exchange {
namespace {

void put_be(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_unsigned(Bytes& out, std::uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v <= 0xFF) {
    out.push_back(0xcc);
    put_be(out, v, 1);
  } else if (v <= 0xFFFF) {
    out.push_back(0xcd);
    put_be(out, v, 2);
  } else if (v <= 0xFFFFFFFFULL) {
    out.push_back(0xce);
    put_be(out, v, 4);
  } else {
    out.push_back(0xcf);
    put_be(out, v, 8);
  }
}

void put_signed(Bytes& out, std::int64_t v) {
  if (v >= 0) return put_unsigned(out, static_cast<std::uint64_t>(v));
  auto bits = static_cast<std::uint64_t>(v);
  if (v >= -32) {
    out.push_back(static_cast<std::uint8_t>(bits));  // negative fixint
  } else if (v >= -128) {
    out.push_back(0xd0);
    put_be(out, bits, 1);
  } else if (v >= -32768) {
    out.push_back(0xd1);
    put_be(out, bits, 2);
  } else if (v >= -2147483648LL) {
    out.push_back(0xd2);
    put_be(out, bits, 4);
  } else {
    out.push_back(0xd3);
    put_be(out, bits, 8);
  }
}

// The header of a str, array or map: the fix form when small enough, else
// the 16- or 32-bit length form.
void put_header(Bytes& out, std::size_t n, std::uint8_t fix, std::size_t fix_max, std::uint8_t b8,
                std::uint8_t b16, std::uint8_t b32) {
  if (n <= fix_max) {
    out.push_back(static_cast<std::uint8_t>(fix | n));
  } else if (b8 != 0 && n <= 0xFF) {
    out.push_back(b8);
    put_be(out, n, 1);
  } else if (n <= 0xFFFF) {
    out.push_back(b16);
    put_be(out, n, 2);
  } else if (n <= 0xFFFFFFFFULL) {
    out.push_back(b32);
    put_be(out, n, 4);
  } else {
    throw std::invalid_argument("msgpack: value too long");
  }
}

void put_string(Bytes& out, const std::string& s) {
  put_header(out, s.size(), 0xa0, 31, 0xd9, 0xda, 0xdb);
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

void msgpack_append(Bytes& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out.push_back(0xc0);
      return;
    case Json::value_t::boolean:
      out.push_back(value.get<bool>() ? 0xc3 : 0xc2);
      return;
    case Json::value_t::number_unsigned:
      put_unsigned(out, value.get<std::uint64_t>());
      return;
    case Json::value_t::number_integer:
      put_signed(out, value.get<std::int64_t>());
      return;
    case Json::value_t::number_float:
      out.push_back(0xcb);
      put_be(out, std::bit_cast<std::uint64_t>(value.get<double>()), 8);
      return;
    case Json::value_t::string:
      put_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array:
      put_header(out, value.size(), 0x90, 15, 0, 0xdc, 0xdd);
      for (const Json& item : value) msgpack_append(out, item);
      return;
    case Json::value_t::object:
      put_header(out, value.size(), 0x80, 15, 0, 0xde, 0xdf);
      for (const auto& [key, item] : value.items()) {
        put_string(out, key);
        msgpack_append(out, item);
      }
      return;
    default:
      throw std::invalid_argument("msgpack: unsupported JSON value");
  }
}

Bytes msgpack_encode(const Json& value) {
  Bytes out;
  msgpack_append(out, value);
  return out;
}

}  // namespace orvex::exchange
