#pragma once
// Shared pieces of the execution tests: the test key, order dictionaries,
// and running a coroutine on a real event loop with a worker pool.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <string>

#include "async/loop.hpp"
#include "core/json.hpp"
#include "exchange/signing.hpp"
#include "execution/order.hpp"

namespace orvex::execution::test {

// The private key of the exchange's own signing tests; never a real wallet.
inline constexpr const char* kTestKey = "0x0123456789012345678901234567890123456789012345678901234567890123";
inline constexpr const char* kAccount = "0x1719884eb866cb12b2287399b15f7db5e7d775ea";

inline std::string test_key_address() { return exchange::address_of(exchange::SecretKey::from_hex(kTestKey)); }

inline Order btc_order(const std::string& side, double notional, double max_price, double slippage_pct = 0.1) {
  return Order{"BTC-PERP", side, notional, max_price, slippage_pct};
}

// Runs one coroutine to completion on `loop` (the calling thread becomes
// the loop thread) and returns its result.
template <typename T>
T run_on(async::EventLoop& loop, boost::asio::awaitable<T> task) {
  auto fut = boost::asio::co_spawn(loop.context(), std::move(task), boost::asio::use_future);
  loop.context().restart();
  loop.run();
  return fut.get();
}

}  // namespace orvex::execution::test
