#pragma once
// Numbers as the exchange wants them on the wire, and its price and size
// grids. A perpetual's size has at most szDecimals decimals; its price at
// most 5 significant figures and at most 6 - szDecimals decimals, and an
// integer price is always valid.
#include <cstdint>
#include <string>

namespace orvex::exchange {

// The wire text of a number: 8 decimals at most, no trailing zeros, no
// exponent, "0" for zero and negative zero ("100", "0.0147", "1670.1").
// Throws std::invalid_argument when 8 decimals would change the value (the
// exchange would then see another number than the one meant).
std::string float_to_wire(double x);

__extension__ typedef __int128 WireInt;

// x * 10^8 as an integer, for actions that carry amounts as integers: the
// product of the double with 1e8, rounded (half to even). Throws
// std::invalid_argument when that drops 1e-3 or more (x has more than 8
// decimals).
WireInt float_to_int_for_hashing(double x);
// An integer amount scales exactly (no double product in between).
WireInt float_to_int_for_hashing(std::int64_t x);

// Rounds a price as the exchange's clients do for a market order: to 5
// significant figures, then to `max_decimals` (6 - szDecimals) decimals,
// each to the nearest.
double round_price_nearest(double px, int max_decimals);

// The nearest valid price on the side of `px` that `down` names (down: not
// above px, else not below). For order limits that must never pass a bound.
double round_price_toward(double px, int max_decimals, bool down);

// A size on the grid of `sz_decimals` decimals: toward zero with `down`,
// else to the nearest.
double round_size(double sz, int sz_decimals, bool down);

// The slippage price of a market order: mid * (1 + slippage) for a buy,
// mid * (1 - slippage) for a sell, rounded with round_price_nearest.
double slippage_price(double mid, bool is_buy, double slippage, int sz_decimals);

}  // namespace orvex::exchange
