#pragma once
#include <string>
#include <string_view>

namespace orvex::execution {

// "{prefix}_{epoch ms}_{random 1000..9998}": identifiers of fills made on
// our side ("paper", "local", "dry").
std::string make_order_id(std::string_view prefix);

}  // namespace orvex::execution
