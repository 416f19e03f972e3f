#include "ai/candle_source.hpp"

#include <string>

namespace orvex::ai {

std::optional<std::filesystem::path> candle_file_of(const std::filesystem::path& data_dir, std::string_view coin) {
  // A fixed table, never a name built from the request: the coin cannot
  // steer the path.
  if (coin == "BTC") return data_dir / "BTC_5m.parquet";
  if (coin == "ETH") return data_dir / "ETH_5m.parquet";
  return std::nullopt;
}

}  // namespace orvex::ai
