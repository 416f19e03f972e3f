#pragma once
// Byte strings and their 0x-hex text, as Ethereum-style APIs write them.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::exchange {

using Bytes = std::vector<std::uint8_t>;
using Hash32 = std::array<std::uint8_t, 32>;
using Address = std::array<std::uint8_t, 20>;

// Lower-case hex with a "0x" prefix, every byte two digits.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Lower-case hex of a big-endian unsigned number without leading zero
// digits ("0x0" for zero): the form the exchange's clients send r and s in.
std::string to_hex_minimal(std::span<const std::uint8_t> big_endian);

// Hex text with or without "0x" (either case) to bytes; nullopt when the
// text is not an even number of hex digits.
std::optional<Bytes> from_hex(std::string_view text);

// Exactly N bytes of hex, else nullopt. A shorter big-endian number is not
// padded: callers that accept minimal hex use from_hex_padded.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed_from_hex(std::string_view text) {
  std::optional<Bytes> b = from_hex(text);
  if (!b || b->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = (*b)[i];
  return out;
}

// A big-endian number of at most N bytes in hex (leading zero digits may be
// missing, an odd digit count is allowed), left-padded to N bytes.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> from_hex_padded(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.empty() || text.size() > 2 * N) return std::nullopt;
  std::string even(2 * N - text.size(), '0');
  even += text;
  return fixed_from_hex<N>(even);
}

// Overwrites memory in a way the optimiser may not remove (for secrets).
void secure_wipe(void* data, std::size_t size);

}  // namespace orvex::exchange
