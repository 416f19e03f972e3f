#pragma once
// Trading costs of a simulated trade: the taker fee on notional and the
// slippage that moves every fill against the trader, both in percent.
#include <string_view>

namespace orvex::backtest {

class CostModel {
 public:
  // Percent values (0.045 means 0.045 %). Throws std::invalid_argument for
  // a negative or non-finite value, or a slippage of 100 % or more (a fill
  // at a non-positive price).
  CostModel(double taker_fee_pct, double slippage_pct);

  double taker_fee_pct() const { return taker_fee_pct_; }
  double slippage_pct() const { return slippage_pct_; }

  // The fee on a notional in USD.
  double fee(double notional_usd) const { return notional_usd * fee_rate_; }
  // Fill prices moved against the trader: a long buys higher and sells
  // lower, a short the reverse.
  double entry_fill(bool is_long, double price) const {
    return is_long ? price * (1.0 + slip_rate_) : price * (1.0 - slip_rate_);
  }
  double exit_fill(bool is_long, double price) const {
    return is_long ? price * (1.0 - slip_rate_) : price * (1.0 + slip_rate_);
  }

 private:
  double taker_fee_pct_;
  double slippage_pct_;
  double fee_rate_;
  double slip_rate_;
};

}  // namespace orvex::backtest
