#pragma once
// System symbols ("BTC-PERP") and the exchange's coin names ("BTC").
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::market {

struct SymbolPair {
  std::string_view from;
  std::string_view to;
};

// System symbol to exchange coin.
inline constexpr std::array<SymbolPair, 2> SYMBOL_MAP{{{"BTC-PERP", "BTC"}, {"ETH-PERP", "ETH"}}};
// Exchange coin to system symbol. Live messages are recognised only for
// these coins.
inline constexpr std::array<SymbolPair, 2> REVERSE_MAP{{{"BTC", "BTC-PERP"}, {"ETH", "ETH-PERP"}}};

// The exchange coin of a symbol: its SYMBOL_MAP entry, else the text before
// the first "-" (the whole text when there is none).
std::string coin_of(std::string_view symbol);

// The system symbol of an exchange coin per REVERSE_MAP, or nullopt.
std::optional<std::string_view> symbol_of_coin(std::string_view coin);

// File names in the data directory are built from coins and intervals that
// come from settings and callers: throws std::invalid_argument naming `what`
// when `part` could name a file outside the directory (empty, "." or "..",
// a leading dot, path separators, control characters).
void check_file_name_part(std::string_view part, std::string_view what);

}  // namespace orvex::market
