/*
 * Closes one position per call: run() first asks settle_now() whether an answer is possible
 * without an order; only when it returns nullopt does place() send a reduce-only order for the
 * unfilled rest and hand the fill to after_fill(). Every live attempt ends in book() or fail().
 * State survives between attempts in three per-id containers: in_flight_ (an order is out), parts_
 * (size, value and fee already filled) and failures_ (back-off and journaled kinds). Nothing
 * suspends except the order itself, so the checks in settle_now() still hold when place() starts.
 */
#include "engine/position_closer.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/log.hpp"
#include "core/pyfmt.hpp"
#include "trading/money.hpp"
#include "trading/store.hpp"

// g++ 12 reports a mismatched new/delete when it inlines Asio's recycling
// frame allocator into coroutines returning large records; the pair is
// Asio's own (operator new/delete of awaitable_frame_base), so the warning
// is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvex::engine {

namespace asio = boost::asio;

namespace {

std::string side_cn(const std::string& side) { return side == "long" ? "多" : "空"; }

// Removes the id from the in-flight set however the order ends.
class InFlight {
 public:
  // Inserting in the constructor and erasing in the destructor clears the mark on every exit,
  // including a throw from the order or destruction of the suspended coroutine.
  InFlight(std::set<std::string>& set, std::string id) : set_(set), id_(std::move(id)) { set_.insert(id_); }
  ~InFlight() { set_.erase(id_); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::set<std::string>& set_;
  std::string id_;
};

// A remainder at or below half a lot counts as fully closed, which absorbs float drift in summed
// parts; with a lot of 0.001 the tolerance is 0.0005.
double half_lot(const std::string& symbol) { return trading::precision_for(symbol).lot.to_double() / 2.0; }

}  // namespace

PositionCloser::PositionCloser(Deps deps) : deps_(std::move(deps)) {
  if (deps_.store == nullptr) throw std::invalid_argument("PositionCloser: no store");
}

std::int64_t PositionCloser::now() const { return deps_.now_ms ? deps_.now_ms() : deps_.store->now(); }

// No failure record means no back-off, hence 0.
std::int64_t PositionCloser::retry_at(const std::string& id) const {
  auto it = failures_.find(id);
  return it == failures_.end() ? 0 : it->second.retry_at;
}

asio::awaitable<CloseResult> PositionCloser::close(std::string id, double mark, std::string reason) {
  CloseResult r = co_await run(std::move(id), mark, std::move(reason), false);
  co_return r;
}

asio::awaitable<CloseResult> PositionCloser::close_manual(std::string id, double mark, std::string reason) {
  CloseResult r = co_await run(std::move(id), mark, std::move(reason), true);
  co_return r;
}

CloseFn PositionCloser::close_fn() {
  return [this](std::string id, double mark, std::string reason) {
    return close(std::move(id), mark, std::move(reason));
  };
}

std::optional<CloseResult> PositionCloser::settle_now(const std::string& id, double mark, const std::string& reason,
                                                     bool manual) {
  trading::Store& store = *deps_.store;
  const trading::Position* open = store.find_position(id);
  // The position is gone, so its remembered parts and failures are dropped as well.
  if (open == nullptr) {
    parts_.erase(id);
    failures_.erase(id);
    return CloseResult{CloseStatus::not_open, std::nullopt, "持仓不存在或已平仓"};
  }
  if (in_flight_.count(id) != 0) return CloseResult{CloseStatus::in_flight, std::nullopt, "平仓进行中"};
  // Only automatic closes wait out the back-off; a manual close skips this check.
  if (!manual) {
    auto f = failures_.find(id);
    if (f != failures_.end() && now() < f->second.retry_at)
      return CloseResult{CloseStatus::deferred, std::nullopt, "平仓重试等待中"};
  }
  // Anything but live is a simulation: the books close at the mark.
  if (deps_.mode() != "live") {
    // Failures are cleared even if the store finds nothing to close.
    std::optional<trading::Position> closed = store.close_position(id, mark, reason);
    failures_.erase(id);
    if (!closed) return CloseResult{CloseStatus::not_open, std::nullopt, "持仓不存在或已平仓"};
    return CloseResult{CloseStatus::closed, std::move(closed), ""};
  }
  // Earlier parts cover the size within tolerance: book at their size-weighted price. For example,
  // 0.6 at 100 and 0.4 at 110 give a value of 104 over 1.0, so the price is 104.
  auto done = parts_.find(id);
  if (done != parts_.end() && done->second.size > 0 &&
      open->size_contracts - done->second.size <= half_lot(open->symbol)) {
    // Filled earlier, not booked then: book now, without a new order.
    const Parts whole = done->second;
    return book(*open, whole.value / whole.size, whole.fee, reason);
  }
  return std::nullopt;
}

asio::awaitable<CloseResult> PositionCloser::run(std::string id, double mark, std::string reason, bool manual) {
  std::optional<CloseResult> settled = settle_now(id, mark, reason, manual);
  if (!settled) settled = co_await place(std::move(id), mark, std::move(reason));
  co_return std::move(*settled);
}

asio::awaitable<std::optional<CloseResult>> PositionCloser::place(std::string id, double mark, std::string reason) {
  trading::Store& store = *deps_.store;
  // Dereferencing is sound only because settle_now() has just found the position, with no
  // suspension in between.
  const trading::Position position = *store.find_position(id);  // a copy: the book may change meanwhile
  const double lot_half = half_lot(position.symbol);
  // Only what has not filled yet is sent. The count() guard keeps operator[] from inserting an
  // empty entry.
  const double remaining = position.size_contracts - (parts_.count(id) != 0 ? parts_[id].size : 0.0);

  // The guard is taken before the first suspension, so a concurrent request sees in_flight.
  InFlight guard(in_flight_, id);
  asio::awaitable<execution::Fill> order = deps_.place_close(position.symbol, position.side, remaining, mark);
  execution::Fill fill = co_await std::move(order);
  std::optional<CloseResult> out = after_fill(position, remaining, lot_half, mark, reason, fill);
  co_return out;
}

CloseResult PositionCloser::after_fill(const trading::Position& position, double remaining, double lot_half,
                                       double mark, const std::string& reason, const execution::Fill& fill) {
  const std::string& id = position.id;
  // The book is checked again because it may have changed while the order was out.
  if (deps_.store->find_position(id) == nullptr) {
    // Nothing else closes positions, so this would be a bug elsewhere; say so
    // loudly rather than book a second close.
    logf("[closer] 平仓委托返回时持仓 {} 已不在账本中（成交: {}）", id, fill.ok ? "是" : "否");
    parts_.erase(id);
    failures_.erase(id);
    return CloseResult{CloseStatus::not_open, std::nullopt, "持仓不存在或已平仓"};
  }
  if (!fill.ok) return fail(position, fill.reason.empty() ? std::string("平仓委托未成交") : fill.reason);

  double price = fill.price;
  // A missing, zero or non-finite fill price falls back to the mark.
  if (!(std::isfinite(price) && price > 0)) {
    logf("[closer] 平仓成交 {} 未报价格，按标记价 {} 记账", id, pyfmt::repr(mark));
    price = mark;
  }
  // A fill without a size is taken as the whole remainder; a reported size is clamped to it, so
  // the parts never exceed the position.
  const double got = fill.filled_size > 0 ? std::min(fill.filled_size, remaining) : remaining;
  Parts& parts = parts_[id];
  parts.size += got;
  parts.value += got * price;
  parts.fee += std::isfinite(fill.fee_usd) ? fill.fee_usd : 0.0;
  // Still more than half a lot open: this is a failure with back-off, and the next attempt sends
  // only what is left.
  if (position.size_contracts - parts.size > lot_half) {
    return fail(position, "部分成交：已平 " + pyfmt::repr(pyfmt::round(parts.size, 8)) + " / " +
                              pyfmt::repr(position.size_contracts));
  }
  const Parts whole = parts;
  return book(position, whole.value / whole.size, whole.fee, reason);
}

CloseResult PositionCloser::book(const trading::Position& position, double price, double fee,
                                 const std::string& reason) {
  // A throw leaves parts_ in place: the exchange has closed, and the next
  // attempt books it without sending another order.
  std::optional<trading::Position> closed = deps_.store->close_position(position.id, price, reason, fee);
  // Reached only when close_position did not throw, so a database error keeps the parts for a
  // later booking without a new order.
  parts_.erase(position.id);
  failures_.erase(position.id);
  if (!closed) return CloseResult{CloseStatus::not_open, std::nullopt, "持仓不存在或已平仓"};
  return CloseResult{CloseStatus::closed, std::move(closed), ""};
}

CloseResult PositionCloser::fail(const trading::Position& position, const std::string& reason) {
  Failures& f = failures_[position.id];
  // The count is capped at 30 and the delay doubles from 5 s: count 1 gives 5 s, 3 gives 20 s, and
  // 7 reaches 320 s, which is cut to 300 s.
  f.count = std::min(f.count + 1, 30);
  std::int64_t delay = kFirstBackoffMs;
  for (int i = 1; i < f.count && delay < kMaxBackoffMs; ++i) delay *= 2;
  f.retry_at = now() + std::min(delay, kMaxBackoffMs);
  // One event per distinct reason until book() or a vanished position erases the record.
  // Partial-fill reasons include the filled size, so each new partial level is journaled once.
  if (f.recorded.insert(reason).second) {
    logf("[closer] 平仓失败 {}: {}", position.id, reason);
    trading::Event e = deps_.store->add_event("danger", "trade",
                                              "平仓失败 " + position.symbol + " " + side_cn(position.side) + "：" + reason,
                                              std::string("持仓仍保留，交易所与账本一致"),
                                              Json{{"type", "position"}, {"id", position.id}});
    if (deps_.push) deps_.push("event", Json(e));
  }
  return CloseResult{CloseStatus::failed, std::nullopt, reason};
}

}  // namespace orvex::engine
