#include "exchange/wire.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

#include "core/pyfmt.hpp"

namespace orvex::exchange {
namespace {

constexpr int kSignificantFigures = 5;

double parse_or_throw(const std::string& text) {
  std::optional<double> v = pyfmt::parse_float(text);
  if (!v) throw std::invalid_argument("not a number: " + text);
  return *v;
}

// Decimals allowed at the magnitude of px: 5 significant figures, capped by
// max_decimals, never negative (integers are always valid).
int decimals_at(double px, int max_decimals) {
  const double a = std::fabs(px);
  if (a == 0.0) return max_decimals;
  const int int_digits = static_cast<int>(std::floor(std::log10(a))) + 1;  // <= 0 below 1
  int d = kSignificantFigures - int_digits;
  if (d > max_decimals) d = max_decimals;
  return d < 0 ? 0 : d;
}

}  // namespace

std::string float_to_wire(double x) {
  if (!std::isfinite(x)) throw std::invalid_argument("float_to_wire: not finite");
  std::string rounded = pyfmt::fixed(x, 8);
  if (std::fabs(parse_or_throw(rounded) - x) >= 1e-12)
    throw std::invalid_argument("float_to_wire causes rounding: " + pyfmt::repr(x));
  // Strip trailing zeros, then a bare point.
  if (rounded.find('.') != std::string::npos) {
    while (rounded.back() == '0') rounded.pop_back();
    if (rounded.back() == '.') rounded.pop_back();
  }
  if (rounded == "-0") rounded = "0";
  return rounded;
}

WireInt float_to_int_for_hashing(double x) {
  const double with_decimals = x * 1e8;
  const double r = std::nearbyint(with_decimals);  // half to even, as Python's round()
  if (!std::isfinite(r) || std::fabs(r - with_decimals) >= 1e-3)
    throw std::invalid_argument("float_to_int causes rounding: " + pyfmt::repr(x));
  if (std::fabs(r) >= 1.7e38) throw std::invalid_argument("float_to_int: out of range");
  // The exact integer value of the double r.
  int exp = 0;
  const double mant = std::frexp(std::fabs(r), &exp);
  WireInt v = static_cast<WireInt>(std::ldexp(mant, 53));
  exp -= 53;
  v = exp >= 0 ? v << exp : v >> -exp;
  return r < 0 ? -v : v;
}

WireInt float_to_int_for_hashing(std::int64_t x) { return static_cast<WireInt>(x) * 100'000'000; }

double round_price_nearest(double px, int max_decimals) {
  const double sig = parse_or_throw(fmt::format("{:.5g}", px));
  return pyfmt::round(sig, max_decimals);
}

double round_price_toward(double px, int max_decimals, bool down) {
  const int d = decimals_at(px, max_decimals);
  const double scale = std::pow(10.0, d);
  const double v = px * scale;
  double r = std::nearbyint(v);
  // A bound that is already on the grid stays (binary noise of the scaling
  // must not move it a whole step).
  if (std::fabs(v - r) > 1e-9 * std::fmax(1.0, std::fabs(v))) r = down ? std::floor(v) : std::ceil(v);
  // Crossing a power of ten can leave one digit too many (99999.95 up ->
  // 100000.0): re-round at the new magnitude in the same direction.
  const double out = pyfmt::round(r / scale, d);
  if (decimals_at(out, max_decimals) < d) return round_price_toward(out, max_decimals, down);
  return out;
}

double round_size(double sz, int sz_decimals, bool down) {
  if (!down) return pyfmt::round(sz, sz_decimals);
  const double scale = std::pow(10.0, sz_decimals);
  const double v = sz * scale;
  double r = std::nearbyint(v);
  if (std::fabs(v - r) > 1e-9 * std::fmax(1.0, std::fabs(v))) r = std::trunc(v);
  return pyfmt::round(r / scale, sz_decimals);
}

double slippage_price(double mid, bool is_buy, double slippage, int sz_decimals) {
  const double px = is_buy ? mid * (1 + slippage) : mid * (1 - slippage);
  return round_price_nearest(px, 6 - sz_decimals);
}

}  // namespace orvex::exchange
