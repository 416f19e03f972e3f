#include "engine/monitors.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/pyfmt.hpp"
#include "market/feed.hpp"
#include "trading/journal.hpp"
#include "trading/store.hpp"

namespace orvex::engine {

namespace asio = boost::asio;

namespace {

void check_interval(double interval_s) {
  if (!(interval_s > 0) || !std::isfinite(interval_s)) {
    throw std::invalid_argument("monitor: the interval must be a positive number of seconds");
  }
}

// Waits one interval; false when the task is to end (stopped, or its
// cancellation was requested).
asio::awaitable<bool> wait_interval(asio::steady_timer* timer, double interval_s, const bool* stopped) {
  // A cancellation may have come during the sweep (a close in flight).
  const asio::cancellation_type before = (co_await asio::this_coro::cancellation_state).cancelled();
  if (*stopped || before != asio::cancellation_type::none) co_return false;
  const std::chrono::duration<double> interval(interval_s);
  timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval));
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  const asio::cancellation_type cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  co_return !*stopped && cancelled == asio::cancellation_type::none;
}

std::string error_text(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// A signal figure for the decision record: the number as given, or null.
Json signal_number(const Json& signal, const char* key) {
  if (!signal.is_object()) return nullptr;
  auto it = signal.find(key);
  return (it != signal.end() && it->is_number()) ? *it : Json(nullptr);
}

std::optional<std::string> signal_confidence(const Json& signal) {
  if (!signal.is_object()) return std::nullopt;
  auto it = signal.find("confidence");
  if (it == signal.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<std::string> monitor_close_reason(const trading::Position& position, double mid, std::int64_t now) {
  const double sl = position.stop_loss;
  const double tp = position.take_profit;
  const bool is_long = position.side == "long";
  const bool stop_hit = sl != 0 && (is_long ? mid <= sl : mid >= sl);
  const bool target_hit = tp != 0 && (is_long ? mid >= tp : mid <= tp);
  if (stop_hit) return fmt::format("止损 {}（标记 {}）", pyfmt::fixed(sl, 0), pyfmt::fixed(mid, 0));
  if (target_hit) return fmt::format("止盈 {}（标记 {}）", pyfmt::fixed(tp, 0), pyfmt::fixed(mid, 0));
  if (position.max_hold_until > 0 && now > position.max_hold_until) return std::string("持仓超时");
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Position monitor

PositionMonitor::PositionMonitor(asio::any_io_executor ex, const market::HyperliquidFeed* feed, trading::Store& store,
                                 CloseFn close, PushFn push, double interval_s)
    : feed_(feed), store_(store), close_(std::move(close)), push_(std::move(push)), interval_s_(interval_s),
      timer_(std::move(ex)) {
  if (feed_ == nullptr) throw std::invalid_argument("position monitor: no feed");
  if (!close_) throw std::invalid_argument("position monitor: no closer");
  check_interval(interval_s_);
}

void PositionMonitor::stop() {
  stopped_ = true;
  timer_.cancel();
}

asio::awaitable<void> PositionMonitor::monitor_positions() {
  for (;;) {
    const bool go_on = co_await wait_interval(&timer_, interval_s_, &stopped_);
    if (!go_on) break;
    co_await sweep();
  }
}

asio::awaitable<void> PositionMonitor::sweep() {
  std::exception_ptr failure;
  try {
    co_await run_sweep();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) logf("[monitor] 巡检异常: {}", error_text(failure));
}

asio::awaitable<void> PositionMonitor::run_sweep() {
  // Closing changes the book, and a close may suspend: work over a copy.
  const std::vector<trading::Position> open = store_.positions();
  const std::int64_t now = store_.now();
  for (const trading::Position& p : open) {
    if (stopped_) break;
    const std::optional<double> mid = feed_->get_mid(p.symbol);
    // Without a price the position waits for one (time limit included).
    if (!mid || !(*mid > 0)) continue;
    std::optional<std::string> reason = monitor_close_reason(p, *mid, now);
    if (!reason) continue;
    co_await close_one(p.id, *mid, std::move(*reason));
  }
}

asio::awaitable<void> PositionMonitor::close_one(std::string id, double mid, std::string reason) {
  CloseResult result;
  std::exception_ptr failure;
  try {
    auto op = close_(id, mid, reason);
    result = co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    logf("[monitor] 平仓失败 {}: {}", id, error_text(failure));
    co_return;
  }
  // Closed elsewhere meanwhile, a close under way or backing off: nothing to
  // say. Failed: the closer has recorded it; the next sweep tries again.
  if (result.status != CloseStatus::closed || !result.position) co_return;

  const trading::Position& closed = *result.position;
  // The price the books closed at (in live mode the fill, not the mark).
  const double price = closed.close_price.value_or(mid);
  std::string message = fmt::format("[{}] {} → 平仓 @ {}", closed.symbol, reason, pyfmt::fixed(price, 0));
  if (closed.realized_pnl) message += " PnL $" + pyfmt::fixed(*closed.realized_pnl, 2);
  log_line("[monitor] " + message);
  try {
    store_.add_event("info", "monitor", message, std::nullopt, Json{{"type", "position"}, {"id", closed.id}});
  } catch (const std::exception& e) {
    // The close is booked: the front end must still hear of it.
    logf("[monitor] 记录平仓事件失败 {}: {}", closed.id, e.what());
  }
  if (push_) push_("position.close", Json{{"id", closed.id}});
}

// ---------------------------------------------------------------------------
// Expiry monitor

ExpiryMonitor::ExpiryMonitor(asio::any_io_executor ex, trading::Store& store, PushFn push, double interval_s)
    : store_(store), push_(std::move(push)), interval_s_(interval_s), timer_(std::move(ex)) {
  check_interval(interval_s_);
}

void ExpiryMonitor::stop() {
  stopped_ = true;
  timer_.cancel();
}

asio::awaitable<void> ExpiryMonitor::monitor_expiry() {
  for (;;) {
    const bool go_on = co_await wait_interval(&timer_, interval_s_, &stopped_);
    if (!go_on) break;
    sweep();
  }
}

void ExpiryMonitor::sweep() {
  try {
    run_sweep();
  } catch (const std::exception& e) {
    logf("[expiry] 巡检异常: {}", e.what());
  }
}

void ExpiryMonitor::run_sweep() {
  const std::int64_t now = store_.now();
  // The book keeps every proposal of the process: collect the ids only.
  std::vector<std::string> due;
  for (const trading::Proposal& p : store_.proposals()) {
    // A proposal whose order is out is settled by its execution, not here.
    if (p.status == "pending" && p.expires_at <= now && !(in_flight_ && in_flight_(p.id))) due.push_back(p.id);
  }
  for (const std::string& id : due) expire(id);
}

void ExpiryMonitor::expire(const std::string& id) {
  trading::Proposal* live = store_.get_proposal(id);
  if (live == nullptr || live->status != "pending") return;
  live->status = "expired";
  const trading::Proposal p = *live;
  try {
    store_.record_decision({.proposal_id = p.id,
                            .symbol = p.symbol,
                            .side = p.side,
                            .decision = "expire",
                            .result = "expired",
                            .reason = std::string("TTL 已过"),
                            .is_auto = true,
                            .entry = signal_number(p.signal, "entry"),
                            .stop_loss = signal_number(p.signal, "stop_loss"),
                            .take_profit = signal_number(p.signal, "take_profit"),
                            .confidence = signal_confidence(p.signal),
                            .strategy = p.strategy_id()});
    const std::string side_cn = p.side == "long" ? "做多" : "做空";
    store_.add_event("info", "orvex", fmt::format("提案过期：{} {}（未在有效期内审批）", p.symbol, side_cn),
                     std::nullopt, Json{{"type", "proposal"}, {"id", p.id}});
  } catch (const std::exception& e) {
    logf("[expiry] 记录过期失败 {}: {}", p.id, e.what());
  }
  // The proposal is expired either way: the pending list must drop it.
  if (push_) push_("proposal.update", Json{{"id", p.id}, {"status", "expired"}});
}

}  // namespace orvex::engine
