/*
 * Turns JSON values into display text: grouped fixed-point numbers, open-interest sums scaled by
 * magnitude, a long/short ratio label, and a plain rendering of any value; the number helpers give
 * a dash or empty text for non-numbers.
 */
#include "ai/format.hpp"

#include <cmath>
#include <optional>

#include "core/pyfmt.hpp"

namespace orvex::ai {

namespace {
// A JSON number, or a text that reads as one; booleans are not numbers.
std::optional<double> number_of(const Json& v) {
  // Booleans fail is_number, so true never reads as 1.
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return pyfmt::parse_float(v.get_ref<const std::string&>());
  return std::nullopt;
}
}  // namespace

std::string _fmt(double n, int nd) { return pyfmt::grouped_fixed(n, nd); }

// Unlike _oi_fmt, numeric strings are not read here and give the dash.
std::string _fmt(const Json& n, int nd) {
  if (!n.is_number()) return "—";
  return _fmt(n.get<double>(), nd);
}

// The unit is chosen by magnitude with the sign kept: 2.5e8 gives "2.50亿", 12,345 gives "1.2万",
// -3e12 gives "-3.00万亿".
std::string _oi_fmt(const Json& usd) {
  const std::optional<double> v = number_of(usd);
  if (!v) return "—";
  const double a = std::fabs(*v);
  if (a >= 1e12) return pyfmt::fixed(*v / 1e12, 2) + "万亿";
  if (a >= 1e8) return pyfmt::fixed(*v / 1e8, 2) + "亿";
  if (a >= 1e4) return pyfmt::fixed(*v / 1e4, 1) + "万";
  return pyfmt::fixed(*v, 0);
}

// At least 1.05 and at most 0.95 are the two one-sided labels; anything between, e.g. 1.02, is
// balanced.
std::string _ls_read(const Json& ratio) {
  const std::optional<double> v = number_of(ratio);
  if (!v) return "";
  if (*v >= 1.05) return "（多占优）";
  if (*v <= 0.95) return "（空占优）";
  return "（均衡）";
}

// Integers are dumped as JSON and floats through pyfmt::repr, so 3 and 3.0 print differently;
// strings come out unquoted, arrays and objects as JSON.
std::string raw(const Json& value) {
  if (value.is_null()) return "None";
  if (value.is_boolean()) return std::string(pyfmt::py_bool(value.get<bool>()));
  if (value.is_number_integer()) return dump_json(value);
  if (value.is_number_float()) return pyfmt::repr(value.get<double>());
  if (value.is_string()) return value.get<std::string>();
  return dump_json(value);
}

}  // namespace orvex::ai
