#pragma once
// The command line of orvex-replay.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvex::replay {

// A malformed command line; the message says what is wrong.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr double kMaxSpeed = 1000.0;  // candles per second
inline constexpr std::size_t kDefaultStart = 600;

struct ReplayConfig {
  std::vector<std::pair<std::string, std::filesystem::path>> data;  // coin, file; in the order given
  std::uint16_t port = 0;  // 0: a free one
  double speed = 1.0;      // candles per second
  std::optional<std::size_t> start;
  bool help = false;
};

// Throws UsageError. "--name value" and "--name=value"; --data repeats.
ReplayConfig parse_args(std::span<const std::string> args);

std::string usage_text();

}  // namespace orvex::replay
