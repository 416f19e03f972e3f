#include "backtest/cost_model.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/pyfmt.hpp"

namespace orvex::backtest {

CostModel::CostModel(double taker_fee_pct, double slippage_pct)
    : taker_fee_pct_(taker_fee_pct),
      slippage_pct_(slippage_pct),
      fee_rate_(taker_fee_pct / 100.0),
      slip_rate_(slippage_pct / 100.0) {
  if (!std::isfinite(taker_fee_pct) || taker_fee_pct < 0.0) {
    throw std::invalid_argument("taker_fee_pct 需为非负数，收到 " + pyfmt::repr(taker_fee_pct));
  }
  if (!std::isfinite(slippage_pct) || slippage_pct < 0.0 || slippage_pct >= 100.0) {
    throw std::invalid_argument("slippage_pct 需在 0 到 100 之间，收到 " +
                                pyfmt::repr(slippage_pct));
  }
}

}  // namespace orvex::backtest
