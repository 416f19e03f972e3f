#pragma once
// The portfolio risk limits: their defaults, JSON form and validation.
//
// A limit is never switched off by a bad value: zero, a negative number, a
// non-finite number or a value of the wrong type is refused with an error
// naming the field, and the limits stay as they were.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace orvex::risk {

// Defaults sized for a small account (1000 USD start equity) trading the
// engine's fixed proposals (100 USD margin at 10x, i.e. 1000 USD notional):
// at most two such positions per symbol and three in all, no leverage above
// the engine's, and no new risk once 5 % of the day's peak could be lost.
struct RiskLimits {
  double max_symbol_exposure_usd = 2000.0;  // position value per symbol, USD
  std::int64_t max_leverage = 10;
  double max_daily_drawdown_pct = 5.0;  // below the day's equity peak, percent
  std::int64_t max_positions = 3;

  bool operator==(const RiskLimits&) const = default;
};

// {max_symbol_exposure_usd, max_leverage, max_daily_drawdown_pct,
// max_positions}: doubles as doubles (2000.0), counts as integers.
void to_json(Json& j, const RiskLimits& limits);

// The largest count a limit may hold (keeps conversions exact).
inline constexpr std::int64_t kMaxCountLimit = 1'000'000'000;

struct FieldError {
  std::string field;
  std::string message;  // Chinese, shown to the user
};

// Every field error of one update; what() joins the messages with "；".
class RiskLimitsError : public std::invalid_argument {
 public:
  explicit RiskLimitsError(std::vector<FieldError> errors);
  const std::vector<FieldError>& errors() const noexcept { return errors_; }

 private:
  std::vector<FieldError> errors_;
};

// A JSON number that is a whole number from 1 to kMaxCountLimit (an integral
// double such as 3.0 counts); nullopt otherwise.
std::optional<std::int64_t> positive_whole(const Json& v);

// `base` with the fields of `partial` applied. `partial` must be a JSON
// object; its limit fields must be valid: the two USD/percent limits finite
// numbers above 0, the two counts whole numbers from 1 to kMaxCountLimit (an
// integral double such as 3.0 counts as whole). A null field leaves the limit
// unchanged; keys that are not limits are ignored. Throws RiskLimitsError
// listing every bad field; nothing is applied then.
RiskLimits merge_limits(const RiskLimits& base, const Json& partial);

}  // namespace orvex::risk
