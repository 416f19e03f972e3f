#pragma once
// The price tick: the live feed's update action. After every feed message
// that changed a price, a funding rate or a candle it accrues funding,
// recomputes PnL and equity (in live mode the exchange balance is the
// equity), samples the equity curve, closes the positions that reached their
// stop-loss, take-profit or time limit, and pushes the new figures.
//
// The feed waits for the tick before it reads its next message, so the tick
// never waits for a close: each due close runs as its own task on the loop
// and pushes "position.close" when it has booked. A position whose close
// task is still running is not handed to the closer again.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/json.hpp"
#include "engine/close_result.hpp"
#include "execution/local_signer.hpp"
#include "market/feed.hpp"
#include "trading/portfolio.hpp"
#include "trading/records.hpp"
#include "trading/store.hpp"

namespace orvex::engine {

// Hands a push (type, data) to the clients (the application's hub); empty:
// nothing is pushed.
using PushFn = trading::portfolio::PushFn;
// The system status record for a mode (the application's build_status).
using StatusFn = std::function<Json(const std::string& mode)>;
// The exchange balance (execution::fetch_hl_balance: 30 s cache, blocks on
// a miss).
using BalanceFn = std::function<execution::BalanceEntry()>;

// Why the tick closes `position` at `mark` at time `now`: "stop_loss",
// "take_profit", "time_limit" (which wins over the other two), or nullopt.
std::optional<std::string> tick_close_reason(const trading::Position& position, double mark, std::int64_t now);

// The position's mark for the tick: the latest price, or the entry when
// there is none (or it is not above 0).
double tick_mark(const trading::Position& position, std::optional<double> mid);

struct PriceTickDeps {
  trading::Store* store = nullptr;  // required
  CloseFn close;                    // required: every close goes through it
  PushFn push;
  StatusFn build_status;  // required
  // Required: runs the balance read (blocking on a cache miss) off the loop.
  boost::asio::any_io_executor blocking;
  BalanceFn balance = &execution::fetch_hl_balance;
};

class PriceTick {
 public:
  static constexpr std::int64_t kErrorLogIntervalMs = 60'000;

  // Throws std::invalid_argument when a required dependency is missing.
  explicit PriceTick(PriceTickDeps deps);
  PriceTick(const PriceTick&) = delete;
  PriceTick& operator=(const PriceTick&) = delete;

  // One tick, on the loop thread, for the feed that just changed. An error
  // ends this tick only: it propagates to the feed, which logs it and reads
  // its next message. The mode is read from the settings at every tick.
  boost::asio::awaitable<void> tick(market::HyperliquidFeed* feed);

  // The feed's update action (for HyperliquidFeed::run).
  market::HyperliquidFeed::UpdateCallback update_action();

  // Loop thread: later ticks do nothing. Close tasks already started run
  // to their end (an order under way is never abandoned half-booked).
  void stop();
  bool stopped() const { return shared_->stopped; }

  // Positions whose close task is still running.
  std::size_t closes_in_flight() const { return shared_->in_flight.size(); }

 private:
  // What the close tasks share with the tick; they hold it, so a task that
  // ends after the tick object is gone still finds it.
  struct Shared {
    PriceTickDeps deps;
    std::set<std::string, std::less<>> in_flight;
    // Position id -> when its last close error was logged: a close that
    // keeps throwing is retried at every tick but logged once a minute.
    std::map<std::string, std::int64_t, std::less<>> error_logged;
    bool stopped = false;
  };

  static boost::asio::awaitable<void> run_close(std::shared_ptr<Shared> shared, std::string id, double mark,
                                                std::string reason);

  std::shared_ptr<Shared> shared_;
};

}  // namespace orvex::engine
