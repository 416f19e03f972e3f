#pragma once
// The scanner service: what the radar routes and the research view call.
// It orchestrates the ICT detector, the chart export, the options client and
// scanner and the scanner repository over the live feed and the candle
// history.
//
// Threading: every operation blocks (SQLite, the candle history, the options
// exchange) and runs on a worker thread. The live feed belongs to the event
// loop, so the operations that read it take a FeedSnapshot, copied on the
// loop by snapshot_feed() beforehand; nothing here touches the feed itself.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "market/bar_series.hpp"
#include "parquet/candles.hpp"
#include "scanner/ict_detector.hpp"

namespace orvex::market {
class HyperliquidFeed;
}

namespace orvex::scanner {

class BybitClient;

inline constexpr std::array<const char*, 3> DEFAULT_ICT_SYMBOLS{"BTC", "ETH", "SOL"};
inline constexpr std::int64_t MS_PER_DAY = 86'400'000;
inline constexpr double kScanMinScore = 30.0;
inline constexpr std::int64_t kScanHistoryDays = 14;
inline constexpr std::int64_t kChartHistoryDays = 30;
// Live bars asked of the feed for a scan, and the fewest worth scanning.
inline constexpr std::size_t kScanMinBars = 60;
inline constexpr std::size_t kScanMaxBars = 300;
// 1-hour bars need this many 5-minute bars before they are scanned.
inline constexpr std::size_t kScanMinBars1h = 120;
// 24 hours of 5-minute closes.
inline constexpr std::size_t kBarsPerDay = 288;
inline constexpr std::int64_t kStatusStructLimit = 20;

// The feed symbol of a coin: X -> X-PERP (BTC-PERP, ETH-PERP, SOL-PERP).
std::string SYMBOL_TO_FEED(std::string_view coin);

// The candle history could not be had for a chart; carries the cause.
class ScannerDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the scans read of the live feed, copied on the loop thread.
struct FeedSymbolState {
  std::string symbol;
  std::optional<double> mid;
  std::optional<double> funding;
  market::BarSeries bars;  // the newest closed 5-minute bars, at most kScanMaxBars
};
struct FeedSnapshot {
  std::vector<FeedSymbolState> symbols;  // in feed order
  const FeedSymbolState* find(std::string_view symbol) const;
};

// Loop thread only (the feed's thread).
FeedSnapshot snapshot_feed(const market::HyperliquidFeed& feed);

struct ScannerDeps {
  // 5-minute history (highs, lows, closes, times) of a feed symbol between
  // two epoch-ms bounds. Default: market::history_5m in data_dir.
  std::function<market::BarSeries(const std::string& symbol, std::int64_t start_ms, std::int64_t end_ms)> history_5m;
  // The candle file of a coin (true opens, and volumes where it keeps
  // them), or nullopt. Default: <COIN>_5m.parquet in data_dir when readable.
  std::function<std::optional<parquet::Candles>(const std::string& coin)> candle_file;
  // A fresh options client per call. Default: BybitClient().
  std::function<std::shared_ptr<const BybitClient>()> options_client;
  // The detector. Default: scan_symbol.
  std::function<std::vector<IctStructure>(const ScanInput&)> detect;
  std::function<std::int64_t()> clock;  // default: now_ms
  std::filesystem::path data_dir;       // default: persistence::data_dir()
};

class ScannerService {
 public:
  explicit ScannerService(ScannerDeps deps = {});

  std::vector<Json> list_ict_structures(bool active_only = true, double min_strength = 0.0,
                                        const std::optional<std::string>& symbol = std::nullopt,
                                        std::int64_t limit = 50) const;
  std::optional<Json> get_ict_structure(const std::string& structure_id) const;
  // {"scanned", "structures_found", "saved"}.
  Json scan_ict(const FeedSnapshot& feed, const std::optional<std::string>& symbol = std::nullopt) const;
  // IctChartData or nullopt when not stored; throws ScannerDataError.
  std::optional<Json> get_ict_chart(const std::string& structure_id) const;
  // IctStatusItem list, in feed order.
  Json ict_status(const FeedSnapshot& feed) const;
  // {"BTC": status, "ETH": status}.
  Json options_status() const;
  std::vector<Json> list_options_alerts(const std::optional<std::string>& severity = std::nullopt,
                                        const std::optional<std::string>& currency = std::nullopt,
                                        std::int64_t limit = 50) const;
  // {"alerts_found", "saved", "btc_status", "eth_status"}.
  Json scan_options() const;
  // [{"expiry", "label"}], by expiry.
  Json options_expiries(const std::string& currency = "BTC") const;
  static Json empty_option_status(const std::string& currency);

 private:
  std::vector<std::optional<double>> file_values(const std::string& coin, const market::BarSeries& bars,
                                                 bool volumes) const;

  ScannerDeps deps_;
};

}  // namespace orvex::scanner
