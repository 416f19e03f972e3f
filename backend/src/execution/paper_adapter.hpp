#pragma once
// Simulated fills: the full allowed slippage is always charged against the
// trader, the fill price sits on the symbol's price grid, the bound is
// checked and the taker fee is rounded to the cent.
#include <optional>
#include <string>

#include "execution/execution_adapter.hpp"

namespace orvex::execution {

class PaperAdapter : public ExecutionAdapter {
 public:
  // `taker_fee_pct` in percent (0.045 means 0.045 %).
  explicit PaperAdapter(double taker_fee_pct = 0.045);

  // The fee as a fraction (0.00045).
  double taker_fee() const { return taker_fee_; }

  // Without a mark price every order fails ("无标记价").
  Fill place(const Order& order) override { return place(order, std::nullopt); }
  Fill place(const Order& order, std::optional<double> mark);

  // Fills the whole size at the mark itself, without a fee (closes in
  // simulation cost nothing beyond the mark).
  Fill place_close(const std::string& symbol, const std::string& side, double size,
                   std::optional<double> mark) override;

 private:
  double taker_fee_;
};

// Whether a mark price is usable: present, finite and above 0.
bool has_mark(const std::optional<double>& mark);

}  // namespace orvex::execution
