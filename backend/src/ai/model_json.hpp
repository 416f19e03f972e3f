#pragma once
// Reading a JSON object out of a model's free text.
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace orvex::ai {

// The object a model answered, tolerating a code fence and prose around it:
// trimmed; inside the first ``` fence pair when there is one; then from the
// first "{" to the last "}". nullopt when there is no such span, it does not
// parse, or it is not an object.
std::optional<Json> extract_json_object(std::string_view text);

}  // namespace orvex::ai
