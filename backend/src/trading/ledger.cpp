#include "trading/ledger.hpp"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "core/clock.hpp"
#include "core/pyfmt.hpp"
#include "trading/money.hpp"

namespace orvex::trading {

namespace db = orvex::persistence;

Clock system_clock() {
  return [] { return orvex::now_ms(); };
}

int utc_day_key(std::int64_t ms) {
  using namespace std::chrono;
  const sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(ms)));
  const year_month_day ymd(day);
  return static_cast<int>(ymd.year()) * 10000 + static_cast<int>(static_cast<unsigned>(ymd.month())) * 100 +
         static_cast<int>(static_cast<unsigned>(ymd.day()));
}

namespace {

constexpr const char* kStartEquityKey = "start_equity";
constexpr const char* kGrossKey = "realized_gross";
constexpr const char* kFeesKey = "realized_fees";
constexpr const char* kFundingKey = "realized_funding";
constexpr const char* kDayKeyKey = "dd_day_key";
constexpr const char* kDayPeakKey = "dd_day_peak";
constexpr const char* kPeakKey = "peak_equity";

double stored_number(const Json& value, const char* key) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    if (auto parsed = pyfmt::parse_float(value.get_ref<const std::string&>())) return *parsed;
  }
  throw std::runtime_error(std::string("meta ") + key + " is not a number: " + dump_json(value));
}

Decimal stored_decimal(const Json& value, const char* key) {
  try {
    return to_dec(value);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("meta ") + key + " is not a decimal: " + e.what());
  }
}

int stored_day_key(const Json& value) {
  if (value.is_number_integer()) return static_cast<int>(value.get<std::int64_t>());
  const double d = stored_number(value, kDayKeyKey);
  if (!std::isfinite(d) || d != std::trunc(d)) {
    throw std::runtime_error("meta dd_day_key is not an integer: " + dump_json(value));
  }
  return static_cast<int>(d);
}

}  // namespace

Ledger::Ledger(double start_equity, Clock clock)
    : clock_(std::move(clock)),
      start_equity_(start_equity),
      day_key_(utc_day_key(clock_())),
      day_peak_(start_equity),
      peak_equity_(start_equity) {
  if (!std::isfinite(start_equity)) throw std::invalid_argument("start equity must be finite");
  curve_.push_back({clock_(), start_equity_});
}

void Ledger::load_from_db() {
  const Json stored_start = db::get_meta(kStartEquityKey);
  if (!stored_start.is_null()) {
    start_equity_ = stored_number(stored_start, kStartEquityKey);
  } else {
    db::set_meta(kStartEquityKey, start_equity_);
  }

  const Decimal gross = stored_decimal(db::get_meta(kGrossKey, "0"), kGrossKey);
  const Decimal fees = stored_decimal(db::get_meta(kFeesKey, "0"), kFeesKey);
  const Decimal funding = stored_decimal(db::get_meta(kFundingKey, "0"), kFundingKey);

  const Json day_key = db::get_meta(kDayKeyKey);
  const int restored_day_key = day_key.is_null() ? day_key_ : stored_day_key(day_key);
  const Json day_peak = db::get_meta(kDayPeakKey);
  const double restored_day_peak = day_peak.is_null() ? start_equity_ : stored_number(day_peak, kDayPeakKey);
  const Json peak = db::get_meta(kPeakKey);
  const double restored_peak = peak.is_null() ? start_equity_ : stored_number(peak, kPeakKey);

  std::vector<EquityPoint> points = db::load_equity_curve(static_cast<std::int64_t>(kCurveMax));

  // Everything read: only now change the ledger, so a failed read leaves it whole.
  realized_gross_ = gross;
  realized_fees_ = fees;
  realized_funding_ = funding;
  day_key_ = restored_day_key;
  day_peak_ = restored_day_peak;
  peak_equity_ = restored_peak;
  if (!points.empty()) curve_.assign(points.begin(), points.end());
}

std::vector<db::MetaValue> Ledger::counter_values(const TradeBooking& booking) {
  return {{kGrossKey, booking.gross.to_string()},
          {kFeesKey, booking.fees.to_string()},
          {kFundingKey, booking.funding.to_string()}};
}

// The counters, like the peaks, are written in one transaction: a crash or
// an error between two writes would otherwise restart the ledger on a mix
// (the gross of a trade without its fees; today's day key with yesterday's
// peak, a wrong daily drawdown for the risk gate).
void Ledger::persist_realized() {
  db::set_meta_values(counter_values({.ret = 0.0,
                                      .realized_pnl = std::nullopt,
                                      .gross = realized_gross_,
                                      .fees = realized_fees_,
                                      .funding = realized_funding_}));
}

std::vector<db::MetaValue> Ledger::peak_values() const {
  return {{kDayKeyKey, day_key_}, {kDayPeakKey, day_peak_}, {kPeakKey, peak_equity_}};
}

void Ledger::persist_peaks() { db::set_meta_values(peak_values()); }

TradeBooking Ledger::book_trade(const Position& position, double close_price) const {
  TradeBooking booking{0.0, std::nullopt, realized_gross_, realized_fees_, realized_funding_};
  if (!(position.entry > 0)) return booking;
  booking.ret = position_return(position, close_price);
  const Decimal gross = Decimal::from_double_product(booking.ret, position.notional_usd);
  const Decimal fees = to_dec(position.fees_paid);
  const Decimal funding = to_dec(position.funding_paid);
  booking.realized_pnl = quantize_usd(gross - fees - funding).to_double();
  booking.gross += gross;
  booking.fees += fees;
  booking.funding += funding;
  return booking;
}

void Ledger::apply_booking(const TradeBooking& booking) {
  realized_gross_ = booking.gross;
  realized_fees_ = booking.fees;
  realized_funding_ = booking.funding;
}

double Ledger::realize_trade(Position& position, double close_price) {
  if (!(position.entry > 0)) return 0.0;
  const TradeBooking booking = book_trade(position, close_price);
  // Stored first, in one transaction; memory follows only once it is, so a
  // failed write changes nothing and a retry books the trade exactly once.
  db::set_meta_values(counter_values(booking));
  apply_booking(booking);
  position.realized_pnl = booking.realized_pnl;
  return booking.ret;
}

void Ledger::update_peaks(double equity) {
  if (!std::isfinite(equity)) return;
  const int today = today_key();
  if (today != day_key_) {
    day_key_ = today;
    day_peak_ = equity;
  }
  if (equity > day_peak_) day_peak_ = equity;
  if (equity > peak_equity_) peak_equity_ = equity;
}

double Ledger::current_drawdown(double equity) {
  update_peaks(equity);
  if (!(day_peak_ > 0)) return 0.0;
  return (day_peak_ - equity) / day_peak_ * 100.0;
}

Pnl Ledger::calc_pnl(std::span<const Position> positions, const PriceMap& mids) {
  Decimal gross = realized_gross_;
  Decimal fees = realized_fees_;
  Decimal funding = realized_funding_;
  for (const Position& p : positions) {
    if (!(p.entry > 0)) continue;
    double mark = p.entry;
    if (auto it = mids.find(p.symbol); it != mids.end() && std::isfinite(it->second)) mark = it->second;
    gross += Decimal::from_double_product(position_return(p, mark), p.notional_usd);
    fees += to_dec(p.fees_paid);
    funding += to_dec(p.funding_paid);
  }
  const Decimal net = gross - fees - funding;
  const Decimal start = to_dec(start_equity_);
  const Decimal equity = start + net;
  const double dd = current_drawdown(equity.to_double());

  Pnl out;
  out.as_of = clock_();
  out.equity_usd = quantize_usd(equity).to_double();
  out.start_equity_usd = start_equity_;
  out.today.gross_pnl_usd = quantize_usd(gross).to_double();
  out.today.fees_usd = quantize_usd(-fees).to_double();
  out.today.funding_usd = quantize_usd(-funding).to_double();
  out.today.net_pnl_usd = quantize_usd(net).to_double();
  out.today.net_pnl_pct = start.is_zero() ? 0.0 : quantize_usd(net * to_dec(100) / start).to_double();
  out.max_drawdown_pct = pyfmt::round(dd, 2);
  return out;
}

void Ledger::record_equity(double equity) {
  if (!std::isfinite(equity)) return;
  update_peaks(equity);
  const std::int64_t now = clock_();
  if (last_curve_ts_ != 0 && now - last_curve_ts_ < kCurveIntervalMs) return;
  last_curve_ts_ = now;
  const EquityPoint point{now, pyfmt::round(equity, 2)};
  curve_.push_back(point);
  while (curve_.size() > kCurveMax) curve_.pop_front();
  // The point and the peaks it was taken with are stored together.
  db::commit_equity_point(point, peak_values());
}

}  // namespace orvex::trading
