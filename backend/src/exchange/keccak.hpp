#pragma once
// Keccak-256 as Ethereum uses it: the original Keccak padding (domain byte
// 0x01), not the standardised SHA3-256 (0x06), which gives other digests.
// OpenSSL 3.0 has no Keccak-256, so the permutation is here.
#include <cstdint>
#include <span>
#include <string_view>

#include "exchange/bytes.hpp"

namespace orvex::exchange {

Hash32 keccak256(std::span<const std::uint8_t> data);
Hash32 keccak256(std::string_view text);

namespace detail {
// The same sponge (rate 136 bytes, 256-bit output) with another padding
// domain byte; 0x06 gives SHA3-256, which the tests check against OpenSSL to
// cover the permutation and multi-block absorption independently.
Hash32 keccak_sponge_256(std::span<const std::uint8_t> data, std::uint8_t domain);
}  // namespace detail

}  // namespace orvex::exchange
