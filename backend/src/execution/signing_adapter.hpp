#pragma once
// The execution adapter the system uses. One instance is created at start
// from SIGNING_SERVICE_URL; place_async picks the way of executing at each
// call, first matching rule wins:
//   1. no mark price: a failure ("无标记价");
//   2. a local key (has_local_key): the local signer on the worker pool,
//      with the mode and the taker fee (in dryrun it fills like the paper
//      adapter, so a configured key never sends an order in simulation);
//   3. mode "dryrun": an in-process fill at the mark itself;
//   4. otherwise the signing service: POST {base_url}/sign_and_send.
//
// Signing-service protocol. Request: a JSON object with the order's fields
// (symbol, side, notional_usd, max_price, max_slippage_pct) and mid_price;
// for a close also `reduce_only` true and `size` (coins to close), with
// `side` the direction of the closing trade ("short" sells a long away) and
// max_price the slippage bound around the mark. Answer: a JSON object read
// tolerantly (fill_from_json; `size` optional). Every failure — no
// connection, time-out, a status outside 2xx, an unreadable body — is a
// fill whose reason starts "签名服务不可达：".
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "execution/execution_adapter.hpp"

namespace orvex::execution {

// The settings execution reads at every use (the app wires them to the
// process settings: MODE and TAKER_FEE_PCT).
struct ExecutionSettings {
  std::function<std::string()> mode = [] { return std::string("dryrun"); };
  std::function<double()> taker_fee_pct = [] { return 0.045; };
};

class SigningAdapter : public ExecutionAdapter {
 public:
  static constexpr double kDefaultTimeout = 10.0;  // seconds

  // `base_url` loses its trailing "/". `pool` runs the blocking work (the
  // local signer, the service's HTTP call) off the event loop.
  SigningAdapter(std::string base_url, double timeout, boost::asio::any_io_executor pool,
                 ExecutionSettings settings = {});

  const std::string& base_url() const { return base_url_; }
  double timeout() const { return timeout_; }

  // The operation the system uses, on the event loop; several may be in
  // flight at once.
  boost::asio::awaitable<Fill> place_async(Order order, std::optional<double> mark);

  // Closes `size` coins of a position on `side` at about the mark: the local
  // signer's reduce-only order, a fill at the mark in dryrun (no fee, as
  // simulated closes have always been), or the service with reduce_only.
  boost::asio::awaitable<Fill> place_close_async(std::string symbol, std::string side, double size,
                                                 std::optional<double> mark);

  // Synchronous form for the interface. With a local key the order goes to
  // the local signer without a mark price, which refuses it; without one
  // this throws std::runtime_error. Nothing in the system calls it.
  Fill place(const Order& order) override;

  // Blocking form of place_close_async, on the caller's thread.
  Fill place_close(const std::string& symbol, const std::string& side, double size,
                   std::optional<double> mark) override;

 private:
  boost::asio::awaitable<Fill> run_local(Json request);
  Fill dryrun_fill(const Order& order, double mark) const;

  std::string base_url_;
  double timeout_;
  boost::asio::any_io_executor pool_;
  ExecutionSettings settings_;
};

// The order's five fields, plus mid_price when given.
Json order_to_json(const Order& order, std::optional<double> mid_price);

}  // namespace orvex::execution
