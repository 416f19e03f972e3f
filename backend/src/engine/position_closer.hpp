#pragma once
// The one way positions are closed. Whoever decides that a position must go
// (the user, a stop, a target, a time limit) asks the closer, so that in
// live mode no close is booked without an order at the exchange and no
// failed order leaves the books thinking the position is gone.
//
// live:   the reduce-only closing order goes out first (place_close); the
//         books change only once it has filled, at the fill price, with the
//         order's fee. A failed order keeps the position open, records one
//         event per kind of failure and position, and backs off before the
//         next automatic attempt (5 s, doubling, at most 5 minutes), so a
//         stop that keeps failing never turns into a storm of orders. A
//         manual close is tried at once whatever the back-off.
//         A partial fill is remembered: the next attempt sends only the rest,
//         and the books close at the size-weighted price of all the parts
//         once the whole size has filled. (A reduce-only order can never
//         overshoot, so a restart that forgets the parts just sends the
//         whole size again and the exchange closes what is left.)
//         A fill that cannot be booked (a database error) is remembered as
//         filled too: the next attempt books it without a new order.
//  dryrun: the books close at the mark, as simulated closes always have.
//
// At most one close per position is under way at a time: a second request
// while one is in flight answers `in_flight` at once. Everything runs on the
// event-loop thread; the only suspension is the order itself.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/json.hpp"
#include "engine/close_result.hpp"
#include "execution/order.hpp"
#include "trading/records.hpp"

namespace orvex::trading {
class Store;
}

namespace orvex::engine {

class PositionCloser {
 public:
  // Sends the reduce-only close of `size` coins of a `side` position.
  using PlaceCloseFn = std::function<boost::asio::awaitable<execution::Fill>(
      std::string symbol, std::string side, double size, std::optional<double> mark)>;
  // Hands a push (type, data) to the clients.
  using PushFn = std::function<void(const std::string& type, const Json& data)>;

  static constexpr std::int64_t kFirstBackoffMs = 5'000;
  static constexpr std::int64_t kMaxBackoffMs = 300'000;

  struct Deps {
    trading::Store* store = nullptr;
    PlaceCloseFn place_close;
    std::function<std::string()> mode = [] { return std::string("dryrun"); };
    PushFn push;                                   // failure events; may be empty
    std::function<std::int64_t()> now_ms;          // epoch ms; the store's clock when empty
  };

  explicit PositionCloser(Deps deps);
  PositionCloser(const PositionCloser&) = delete;
  PositionCloser& operator=(const PositionCloser&) = delete;

  // An automatic close (stop, target, time limit): honours the back-off.
  boost::asio::awaitable<CloseResult> close(std::string id, double mark, std::string reason);
  // A close the user asked for: tried now, back-off or not.
  boost::asio::awaitable<CloseResult> close_manual(std::string id, double mark, std::string reason);

  // close() as the shared close interface; the closer must outlive it.
  CloseFn close_fn();

  // For the status of one position: true while its order is out.
  bool in_flight(const std::string& id) const { return in_flight_.count(id) != 0; }
  // Epoch ms before which automatic attempts are deferred; 0 when none.
  std::int64_t retry_at(const std::string& id) const;

 private:
  struct Parts {  // what the exchange has already closed of one position
    double size = 0.0;
    double value = 0.0;  // sum of size × price
    double fee = 0.0;
  };
  struct Failures {
    int count = 0;
    std::int64_t retry_at = 0;
    std::set<std::string> recorded;  // failure kinds already journaled
  };

  boost::asio::awaitable<CloseResult> run(std::string id, double mark, std::string reason, bool manual);
  // The outcome when no order is needed (not open, in flight, deferred,
  // simulated, or filled earlier); nullopt when an order must go out.
  std::optional<CloseResult> settle_now(const std::string& id, double mark, const std::string& reason, bool manual);
  boost::asio::awaitable<std::optional<CloseResult>> place(std::string id, double mark, std::string reason);
  CloseResult after_fill(const trading::Position& position, double remaining, double lot_half, double mark,
                         const std::string& reason, const execution::Fill& fill);
  CloseResult book(const trading::Position& position, double price, double fee, const std::string& reason);
  CloseResult fail(const trading::Position& position, const std::string& reason);
  std::int64_t now() const;

  Deps deps_;
  std::set<std::string> in_flight_;
  std::map<std::string, Parts> parts_;
  std::map<std::string, Failures> failures_;
};

}  // namespace orvex::engine
