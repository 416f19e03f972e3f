#pragma once
// The two sweeps that keep the trading state honest between market events:
// the position monitor closes open positions whose stop-loss or take-profit
// the price has reached, or whose holding time has run out (the independent
// sweep beside the price tick's own rules), and the expiry monitor marks
// pending proposals whose validity has passed as expired, so they leave the
// pending list even when nobody reloads it.
//
// Both run on the loop thread: the first sweep one interval after the
// start, then one per interval, until stop() or the task's cancellation.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/close_result.hpp"
#include "engine/price_tick.hpp"
#include "trading/records.hpp"

namespace orvex::market {
class HyperliquidFeed;
}
namespace orvex::trading {
class Store;
}

namespace orvex::engine {

inline constexpr double kMonitorIntervalS = 2.0;

// The position monitor's reason to close at `mid` (above 0) at time `now`:
// "止损 {stop_loss:.0f}（标记 {mid:.0f}）", "止盈 {take_profit:.0f}（标记
// {mid:.0f}）", or — only when neither price test fires — "持仓超时" once
// `now` is past max_hold_until; nullopt otherwise.
std::optional<std::string> monitor_close_reason(const trading::Position& position, double mid, std::int64_t now);

class PositionMonitor {
 public:
  // `ex`: the loop's executor. `feed` gives the prices; `close` is the one
  // closer; without `push` nothing is pushed. Throws std::invalid_argument
  // on a missing feed or closer or an interval that is not above 0.
  PositionMonitor(boost::asio::any_io_executor ex, const market::HyperliquidFeed* feed, trading::Store& store,
                  CloseFn close, PushFn push = {}, double interval_s = kMonitorIntervalS);
  PositionMonitor(const PositionMonitor&) = delete;
  PositionMonitor& operator=(const PositionMonitor&) = delete;

  // The task. Spawn once, on the loop.
  boost::asio::awaitable<void> monitor_positions();
  // One sweep over a snapshot of the open positions; never throws.
  boost::asio::awaitable<void> sweep();
  // Loop thread: ends the task at once when it waits, otherwise after the
  // close in flight (which is never abandoned).
  void stop();

 private:
  boost::asio::awaitable<void> run_sweep();
  boost::asio::awaitable<void> close_one(std::string id, double mid, std::string reason);

  const market::HyperliquidFeed* feed_;
  trading::Store& store_;
  CloseFn close_;
  PushFn push_;
  double interval_s_;
  boost::asio::steady_timer timer_;
  bool stopped_ = false;
};

class ExpiryMonitor {
 public:
  // `ex`: the loop's executor. Without `push` nothing is pushed. Throws
  // std::invalid_argument on an interval that is not above 0.
  ExpiryMonitor(boost::asio::any_io_executor ex, trading::Store& store, PushFn push = {},
                double interval_s = kMonitorIntervalS);
  ExpiryMonitor(const ExpiryMonitor&) = delete;
  ExpiryMonitor& operator=(const ExpiryMonitor&) = delete;

  // The task. Spawn once, on the loop.
  boost::asio::awaitable<void> monitor_expiry();
  // One sweep: every pending proposal whose expires_at is at or before now
  // becomes "expired", with its decision, event and push. Never throws.
  void sweep();
  // Loop thread: ends the task at once.
  void stop();
  // Proposals for which this holds (an execution under way) are left alone.
  void set_in_flight(std::function<bool(const std::string& id)> in_flight) { in_flight_ = std::move(in_flight); }

 private:
  void run_sweep();
  void expire(const std::string& id);

  trading::Store& store_;
  PushFn push_;
  std::function<bool(const std::string& id)> in_flight_;
  double interval_s_;
  boost::asio::steady_timer timer_;
  bool stopped_ = false;
};

}  // namespace orvex::engine
