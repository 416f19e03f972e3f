#pragma once
// The ledger: turns open positions, realised trades, fees and funding into
// equity, PnL, peaks, drawdown and a down-sampled equity curve.
//
// Money sums are exact decimals (money.hpp); returns and drawdowns are
// doubles. The realised counters are written to `meta` as decimal text on
// every close; peaks go with every curve point (at most one per 15 s), in
// the point's transaction.
// Database errors propagate; a failed write of the realised counters leaves
// the ledger (and the position being closed) exactly as it was.
//
// A position close books its trade in two steps around its one database
// write: book_trade works out the booking without changing anything, the
// close stores the counters with the rest of the close, and only then
// apply_booking takes the counters over in memory.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "persistence/state_repo.hpp"
#include "trading/clock.hpp"
#include "trading/decimal.hpp"
#include "trading/records.hpp"

namespace orvex::trading {

using persistence::EquityPoint;

// A trade worked out by book_trade and not yet applied.
struct TradeBooking {
  double ret = 0.0;                    // the trade's return, a fraction
  std::optional<double> realized_pnl;  // net, to the cent; none when nothing is realised
  Decimal gross;                       // the three counters after the trade
  Decimal fees;
  Decimal funding;
};

class Ledger {
 public:
  static constexpr std::int64_t kCurveIntervalMs = 15000;
  static constexpr std::size_t kCurveMax = 2000;
  static constexpr double kDefaultStartEquity = 1000.0;

  explicit Ledger(double start_equity = kDefaultStartEquity, Clock clock = system_clock());

  // Restores start equity, realised counters, peaks and the newest
  // kCurveMax curve points; writes `start_equity` on a fresh database.
  // A stored value that cannot be read is an error, never a silent reset.
  void load_from_db();

  // Each writes its three `meta` values in one transaction: all or none.
  void persist_realized();
  void persist_peaks();

  // Books a closing trade at `close_price`: sets the position's
  // `realized_pnl` (net, to the cent) and adds the unrounded gross, fees
  // and funding to the counters. Returns the trade's return as a fraction.
  // A position with no positive entry realises nothing and returns 0.
  // Throws (changing nothing) when the price is not finite or the counters
  // cannot be written.
  double realize_trade(Position& position, double close_price);

  // The booking of a close at `close_price`, changing nothing. A position
  // with no positive entry realises nothing (return 0, counters as they
  // are). std::invalid_argument when the price is not finite.
  TradeBooking book_trade(const Position& position, double close_price) const;
  // The `meta` rows that store the counters of `booking`.
  static std::vector<persistence::MetaValue> counter_values(const TradeBooking& booking);
  // Memory only: takes over the counters of a booking that has been stored.
  void apply_booking(const TradeBooking& booking);

  // A new UTC day restarts the day's peak at `equity`; then both peaks rise
  // to it. Memory only. Non-finite equity is ignored.
  void update_peaks(double equity);
  // Percent below the day's peak (updates the peaks first).
  double current_drawdown(double equity);

  // The PnL record over `positions` marked at `mids` (a missing or
  // non-finite price marks at the entry). Updates the peaks in memory.
  Pnl calc_pnl(std::span<const Position> positions, const PriceMap& mids);

  // Updates the peaks and, at most every kCurveIntervalMs (always on the
  // first call of the process), appends and stores a curve point and the
  // peaks. Non-finite equity is ignored.
  void record_equity(double equity);

  int today_key() const { return utc_day_key(clock_()); }

  double start_equity() const { return start_equity_; }
  const std::deque<EquityPoint>& equity_curve() const { return curve_; }
  std::int64_t last_curve_ts() const { return last_curve_ts_; }
  int day_key() const { return day_key_; }
  double day_peak() const { return day_peak_; }
  double peak_equity() const { return peak_equity_; }
  Decimal realized_gross() const { return realized_gross_; }
  Decimal realized_fees() const { return realized_fees_; }
  Decimal realized_funding() const { return realized_funding_; }

 private:
  // dd_day_key, dd_day_peak and peak_equity as they are in memory.
  std::vector<persistence::MetaValue> peak_values() const;

  Clock clock_;
  double start_equity_;
  std::deque<EquityPoint> curve_;
  std::int64_t last_curve_ts_ = 0;  // 0: no point taken in this process
  int day_key_;
  double day_peak_;
  double peak_equity_;
  Decimal realized_gross_;
  Decimal realized_fees_;
  Decimal realized_funding_;
};

}  // namespace orvex::trading
