#pragma once
// The stored 5-minute candle files that reviews and charts read: one per
// coin the feed records, so only those coins have a price history here.
#include <filesystem>
#include <optional>
#include <string_view>

namespace orvex::ai {

// The candle file of a coin key ("BTC", "ETH"; exact, upper case) in
// `data_dir`, or nullopt for a coin without one. Whether the file exists is
// the caller's question.
std::optional<std::filesystem::path> candle_file_of(const std::filesystem::path& data_dir, std::string_view coin);

}  // namespace orvex::ai
