#pragma once
// Fills as dictionaries: the result of the local signer and the answer of
// the signing service share one form, read tolerantly.
#include <string_view>

#include "core/json.hpp"
#include "execution/order.hpp"

namespace orvex::execution {

// {"order_id", "price", "fee_usd", "ok", "reason", "size"}.
Json fill_to_json(const Fill& fill);

// Reads a fill dictionary: `order_id` text (a number is taken as its text;
// absent or null is empty), `price`, `fee_usd` and `size` numbers or
// numeric texts (absent or null count as 0), `ok` a boolean (absent counts
// as false), `reason` text (absent or null count as empty). When the
// order_id comes out empty and `missing_id_prefix` is not empty, a fresh
// "{prefix}_…" identifier takes its place. Throws std::invalid_argument for
// a value that is present but unreadable (`ok` must be a real boolean: a
// truthy text must not pass as a fill).
Fill fill_from_json(const Json& answer, std::string_view missing_id_prefix = {});

}  // namespace orvex::execution
