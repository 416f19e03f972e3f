#pragma once
// The options anomaly scanner: reads every option ticker of BTC and ETH and
// raises alerts where the options market says something a perp trader
// should know, with a summary status per currency.
//
// What is read per ticker: mark IV (Bybit's fraction, turned into percent),
// open interest and 24-hour volume (in coins), underlying price, gamma.
// Tickers without a readable symbol or with no open interest and no volume
// are left out: an empty strike says nothing.
//
// Alerts (kind: what fires it; severity at the higher bound):
//   iv_spike          a near-the-money option (strike within
//                     kIvStrikeBand of the underlying) whose IV is
//                     kIvSpikeRatio times its expiry's mean IV or more;
//                     "danger" from kIvSpikeDangerRatio.
//   oi_concentration  one strike holding kOiConcentrationShare of the
//                     currency's open interest or more (all expiries);
//                     "danger" from kOiConcentrationDangerShare.
//   skew_shift        put IV over call IV moved by kSkewShiftDelta or more
//                     since the last scan; "danger" from
//                     kSkewShiftDangerDelta.
//   gamma_wall        the strike with the largest gamma exposure, within
//                     kGammaWallBand of the underlying, holding
//                     kGammaWallShare of all gamma exposure or more
//                     ("info": price tends to pin there; "warning" from
//                     kGammaWallWarningShare).
//   volume_spike      an option that traded kVolumeSpikeRatio of its open
//                     interest or more in 24 hours, worth at least
//                     kVolumeSpikeMinUsd; "danger" from
//                     kVolumeSpikeDangerRatio.
// Every bound is inclusive: a value at the bound fires (ratios are judged
// at six decimals, so a bound met in decimal is met here).
//
// Alert ids name the currency, kind, subject (symbol or strike) and the UTC
// hour of the scan, so scans within the same hour refresh one alert instead
// of stacking copies.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace orvex::scanner {

class BybitClient;

// Options a few strikes from the money carry the information; the wings'
// IV is rich by nature (the smile), so they are not compared.
inline constexpr double kIvStrikeBand = 0.10;
// Half again its expiry's mean IV is a bid for protection worth a look.
inline constexpr double kIvSpikeRatio = 1.5;
// Twice the expiry's mean is someone paying up for an event.
inline constexpr double kIvSpikeDangerRatio = 2.0;
// A tenth of all open interest on one strike makes it a level dealers defend.
inline constexpr double kOiConcentrationShare = 0.10;
// A fifth on one strike dominates expiry-day flows.
inline constexpr double kOiConcentrationDangerShare = 0.20;
// Ten points of put/call IV ratio between scans is a real change of fear.
inline constexpr double kSkewShiftDelta = 0.10;
// Twenty points is a repricing of crash risk.
inline constexpr double kSkewShiftDangerDelta = 0.20;
// Gamma far from the money does not move the underlying today.
inline constexpr double kGammaWallBand = 0.10;
// A strike with a quarter of all gamma exposure is a magnet for the price.
inline constexpr double kGammaWallShare = 0.25;
// Half of all gamma on one strike pins the price into expiry.
inline constexpr double kGammaWallWarningShare = 0.50;
// Half the open interest traded in a day is fresh positioning.
inline constexpr double kVolumeSpikeRatio = 0.5;
// Turning over the whole open interest in a day is an aggressive bet.
inline constexpr double kVolumeSpikeDangerRatio = 1.0;
// Below a million dollars of premium-bearing size, a volume ratio is noise.
inline constexpr double kVolumeSpikeMinUsd = 1'000'000.0;
// At most this many alerts of one kind per currency and scan, strongest
// first: a screen of forty IV alerts hides the one that matters.
inline constexpr std::size_t kMaxAlertsPerKind = 5;
// Fewer strikes than this make shares meaningless (a half-listed market).
inline constexpr std::size_t kMinTickersForShares = 10;

struct CurrencyScan {
  std::vector<Json> alerts;  // OptionAlert records
  Json status;               // OptionMarketStatus (alert_count = alerts.size())
};

// One currency's scan from its tickers (pure). `previous` is the status of
// the previous scan (for the skew shift), when there was one.
CurrencyScan scan_currency(const std::string& currency, const std::vector<Json>& tickers, std::int64_t now_ms,
                           const std::optional<Json>& previous);

struct OptionsScanResult {
  std::vector<Json> alerts;  // BTC's, then ETH's
  Json btc_status;
  Json eth_status;
};

class OptionsScanner {
 public:
  using PreviousStatus = std::function<std::optional<Json>(const std::string& currency)>;
  // `previous` reads the last stored status of a currency (may be empty).
  OptionsScanner(std::shared_ptr<const BybitClient> client, PreviousStatus previous,
                 std::function<std::int64_t()> clock = {});

  // Tickers of BTC and ETH through the client (blocking; its errors
  // propagate), then scan_currency on each.
  OptionsScanResult scan_both() const;

 private:
  std::shared_ptr<const BybitClient> client_;
  PreviousStatus previous_;
  std::function<std::int64_t()> clock_;
};

}  // namespace orvex::scanner
