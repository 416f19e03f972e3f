#pragma once
// The one execution interface: the proposal lifecycle opens and every close
// goes through it, whatever the mode, so neither branches on the mode.
#include <optional>
#include <string>

#include "execution/order.hpp"

namespace orvex::execution {

class ExecutionAdapter {
 public:
  virtual ~ExecutionAdapter() = default;

  // Opens: the order to a fill.
  virtual Fill place(const Order& order) = 0;

  // Closes `size` coins of a position whose side is `side` ("long" or
  // "short") at about the mark: a real close is a reduce-only order in the
  // opposite direction, which can only shrink the position at the exchange.
  // A fill's filled_size may be smaller than `size` (a partial close).
  virtual Fill place_close(const std::string& symbol, const std::string& side, double size,
                           std::optional<double> mark) = 0;
};

}  // namespace orvex::execution
