#pragma once
// orvex-cli: runs strategy-core pieces over a candle file, one JSON line per
// result, so blocks, strategies and backtests can be checked against
// recorded data without the server.
//
//   orvex-cli score   --block NAME [--params JSON] [--extra JSON]
//                     --data FILE.parquet [--from I] [--to J]
//   orvex-cli signals --type TYPE [--params JSON] [--steps JSON] [--blocks JSON]
//                     --data FILE.parquet [--prefix]
//   orvex-cli backtest --type TYPE [--params JSON] [--steps JSON] --data FILE.parquet
//                      [--funding FILE.parquet] [--leverage N] [--margin X] [--fee-pct X]
//                      [--slippage-pct X] [--oos-frac X] [--trades]
//
// Exit status: 0 on success, 2 for a malformed command line (unknown option,
// missing value, bad number or JSON), 1 when the arguments are well formed
// but cannot be run (unknown block, parameter or type, unreadable file,
// positions beyond the data).
#include <ostream>
#include <span>
#include <string>

namespace orvex::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// `args` without the program name. Results go to `out`, messages to `err`.
int run(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace orvex::cli
