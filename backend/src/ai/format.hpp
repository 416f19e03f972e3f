#pragma once
// The number and value texts of the assistant's live snapshot and briefing.
#include <string>

#include "core/json.hpp"

namespace orvex::ai {

// Thousands-grouped fixed point ("97,123.46", "-1,234.50"); "—" when the
// value is absent or not a number.
std::string _fmt(const Json& n, int nd = 2);
std::string _fmt(double n, int nd = 2);

// Amounts in Chinese units: "1.50万亿", "23.45亿", "5.7万", "9999"; "—" when
// absent or not a number.
std::string _oi_fmt(const Json& usd);

// How a long/short ratio reads: "（多占优）" at 1.05 and above, "（空占优）"
// at 0.95 and below, "（均衡）" between; empty when absent or not a number.
std::string _ls_read(const Json& ratio);

// A value printed as Python prints it: numbers in their shortest round-trip
// form, texts unchanged, "True"/"False", and "None" for null or absent.
std::string raw(const Json& value);

}  // namespace orvex::ai
