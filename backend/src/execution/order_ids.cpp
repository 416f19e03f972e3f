#include "execution/order_ids.hpp"

#include <fmt/format.h>

#include <random>

#include "core/clock.hpp"

namespace orvex::execution {

std::string make_order_id(std::string_view prefix) {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> dist(1000, 9998);
  return fmt::format("{}_{}_{}", prefix, now_ms(), dist(rng));
}

}  // namespace orvex::execution
