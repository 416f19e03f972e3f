#include "execution/paper_adapter.hpp"

#include <fmt/format.h>

#include <cmath>
#include <exception>

#include "core/pyfmt.hpp"
#include "execution/order_ids.hpp"
#include "trading/money.hpp"

namespace orvex::execution {

using trading::Decimal;
using trading::Rounding;
using trading::to_dec;

bool has_mark(const std::optional<double>& mark) { return mark && std::isfinite(*mark) && *mark > 0; }

PaperAdapter::PaperAdapter(double taker_fee_pct) : taker_fee_(taker_fee_pct / 100) {}

Fill PaperAdapter::place(const Order& order, std::optional<double> mark) {
  if (!has_mark(mark)) return failed_fill("无标记价");
  try {
    const trading::Precision prec = trading::precision_for(order.symbol);
    const bool is_long = order.side == "long";
    const Decimal slip = to_dec(order.max_slippage_pct) / to_dec(100);
    const Decimal one = to_dec(1);
    const Decimal raw = to_dec(*mark) * (is_long ? one + slip : one - slip);
    // On the grid, rounded against the trader like the slippage itself.
    const Decimal fill_dec = trading::quantize_price(raw, prec.tick, is_long ? Rounding::ceiling : Rounding::floor);
    const double fill_price = fill_dec.to_double();
    if (!(fill_price > 0)) return failed_fill(fmt::format("成交价 {} 无效", pyfmt::fixed(fill_price, 2)));
    if ((is_long && fill_price > order.max_price) || (!is_long && fill_price < order.max_price)) {
      return failed_fill(
          fmt::format("成交价 {} 超出限价 {}", pyfmt::fixed(fill_price, 2), pyfmt::fixed(order.max_price, 2)));
    }
    const Decimal fee_fraction = to_dec(taker_fee_);
    Fill f;
    f.order_id = make_order_id("paper");
    f.price = fill_price;
    f.fee_usd = trading::quantize_usd(to_dec(order.notional_usd) * fee_fraction).to_double();
    f.ok = true;
    f.filled_size = trading::quantize_qty(to_dec(order.notional_usd) / fill_dec, prec.lot).to_double();
    return f;
  } catch (const std::exception& e) {
    // Non-finite or absurd inputs: a failure like any other, never a throw.
    return failed_fill(fmt::format("模拟成交失败：{}", e.what()));
  }
}

Fill PaperAdapter::place_close(const std::string& symbol, const std::string& side, double size,
                               std::optional<double> mark) {
  (void)symbol;
  (void)side;
  if (!has_mark(mark)) return failed_fill("无标记价");
  if (!(std::isfinite(size) && size > 0)) return failed_fill("平仓数量无效");
  Fill f;
  f.order_id = make_order_id("paper");
  f.price = *mark;
  f.ok = true;
  f.filled_size = size;
  return f;
}

}  // namespace orvex::execution
