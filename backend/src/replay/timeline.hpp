#pragma once
// What the offline replay shows, as a pure function of the update number:
// candle files replayed as if their candles were forming now, with mark
// prices and funding rates derived from the candles, and the exchange
// message texts that carry them.
//
// Times are shifted so that candle `start` of every file opens at the
// 5-minute boundary at or before `now_ms` (the replay's start): the history
// before it ends just before now, as on the exchange. Each streamed candle
// takes kUpdatesPerCandle updates; its price walks open, then the extreme
// nearer the open's side, then the other extreme, then the close (open, low,
// high, close for a rising candle; open, high, low, close otherwise), so
// stops and targets inside the candle's range are crossed as they would be.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "parquet/candles.hpp"

namespace orvex::replay {

inline constexpr std::int64_t kCandleMs = 300'000;
inline constexpr std::int64_t kHourMs = 3'600'000;
inline constexpr std::uint64_t kUpdatesPerCandle = 4;
// Answers are cut like the exchange's: candleSnapshot at 5,000 candles,
// fundingHistory at 500 entries, each counted forward from startTime.
inline constexpr std::size_t kSnapshotLimit = 5'000;
inline constexpr std::size_t kFundingPageLimit = 500;
// Funding per hour: the exchange's interest part (0.01 % per 8 hours), plus
// a premium that follows the price's distance from its mean over the last
// hour of closes (kPremiumScale of that distance, at most kMaxPremium either
// way). Rounded to 8 decimals.
inline constexpr double kBaseFunding = 0.0000125;
inline constexpr double kPremiumScale = 0.01;
inline constexpr double kMaxPremium = 0.0004;
inline constexpr std::size_t kFundingWindow = 12;

// One coin's candles: sorted by open time, each time once, whole 5-minute
// steps apart, prices usable.
struct CoinCandles {
  std::string coin;
  parquet::Candles k;  // v empty when the file has no volume column
};

// Reads a candle file (columns t, o, h, l, c, optionally v). Throws
// std::runtime_error naming the file when it cannot be read, holds no
// candle, has open times that are not whole 5-minute steps apart or repeat,
// or a candle whose prices are not positive numbers with low <= high.
CoinCandles load_candles(std::string coin, const std::filesystem::path& file);

// One coin as one update shows it.
struct Frame {
  std::size_t index = 0;  // candle number in its file
  std::uint64_t step = 0;  // 0 .. kUpdatesPerCandle - 1
  std::int64_t t = 0;     // shifted open time
  double o = 0.0, h = 0.0, l = 0.0, c = 0.0;
  double v = 0.0;
  double price = 0.0;  // the mark and mid price: where the walk stands
  double funding = 0.0;
};

class Timeline {
 public:
  // `start` must be below every file's candle count (std::invalid_argument).
  Timeline(std::vector<CoinCandles> coins, std::size_t start, std::int64_t now_ms);

  std::size_t coin_count() const { return coins_.size(); }
  const std::string& coin(std::size_t i) const { return coins_[i].data.coin; }
  std::optional<std::size_t> find(std::string_view coin) const;
  std::size_t start() const { return start_; }
  std::size_t candle_count(std::size_t coin) const { return coins_[coin].data.k.t.size(); }
  // The coin's candles as read (unshifted times).
  const parquet::Candles& candles(std::size_t coin) const { return coins_[coin].data.k; }

  // The shifted open time of candle `index`.
  std::int64_t shifted(std::size_t coin, std::size_t index) const;
  // The update that shows the coin's last candle whole; past it the coin
  // stays there (its last candle never closes).
  std::uint64_t last_update(std::size_t coin) const;
  std::uint64_t last_update() const;
  // Update `u` of the coin; nullopt past its last_update.
  std::optional<Frame> frame(std::size_t coin, std::uint64_t u) const;
  // Candles closed while update `u` shows (nullopt: before the first
  // update): the history, plus every streamed candle a later one followed.
  std::size_t closed(std::size_t coin, std::optional<std::uint64_t> u) const;
  // The funding rate of candle `index` with its price at `price`.
  double funding(std::size_t coin, std::size_t index, double price) const;

  // Info answers over the first `closed` candles, with shifted times in
  // [start_ms, end_ms], counted forward from start_ms.
  Json candle_snapshot(std::size_t coin, std::int64_t start_ms, std::int64_t end_ms, std::size_t closed) const;
  // Hourly entries: each closed candle that ends on the hour gives one at
  // its end time.
  Json funding_history(std::size_t coin, std::int64_t start_ms, std::int64_t end_ms, std::size_t closed) const;

 private:
  struct Coin {
    CoinCandles data;
    std::int64_t shift = 0;
  };
  std::vector<Coin> coins_;
  std::size_t start_;
};

// Exchange message texts.
std::string candle_message(const std::string& coin, const Frame& f);
std::string asset_ctx_message(const std::string& coin, const Frame& f);
std::string all_mids_message(const std::vector<std::pair<std::string, double>>& mids);
Json candle_json(const std::string& coin, std::int64_t t, double o, double h, double l, double c, double v);

}  // namespace orvex::replay
