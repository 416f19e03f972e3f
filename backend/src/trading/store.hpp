#pragma once
// The one trading store of the process: ledger, journal, position book and
// proposal book, and every change of positions, proposals, events,
// decisions, PnL and equity.
//
// ---------------------------------------------------------------------------
// Serialisation with the event loop
//
// The store has no lock. Every store operation runs on the event-loop
// thread, and only there:
// - Code already on the loop (price tick, monitors, strategy engine,
//   cooperative routes) calls the store directly.
// - A worker thread (plain route handlers, execution workers) reaches the
//   store only through `store.on_loop(fn)`, which runs fn(store) on the
//   loop and blocks until it has finished (async::run_on_loop_sync), so the
//   worker's whole operation is one step of the loop. fn must return values
//   (records, copies), never references or pointers into the store, and
//   must not itself wait on a worker.
// - Every public operation, including the read-only accessors, checks the
//   thread first and throws std::logic_error when called from anywhere
//   else, in every build: an unserialised access fails loudly instead of
//   racing. This includes start-up: load_from_db must run on the loop
//   (post it to the loop before or while it runs).
// - Tests and tools that run no loop bind the store to their own thread
//   with ThreadAffinity::bound_to_current_thread().
// References returned by accessors are valid on the loop thread only, until
// the next store operation. An iteration over positions that closes
// positions works on a copy (positions() returns the live list).
// ---------------------------------------------------------------------------
//
// The store's operations write to the database synchronously while they run
// and let database errors propagate. A close is stored in one transaction
// and applied to memory only once stored: a failed close changes nothing.
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "async/loop.hpp"
#include "core/json.hpp"
#include "trading/clock.hpp"
#include "trading/journal.hpp"
#include "trading/ledger.hpp"
#include "trading/position_store.hpp"
#include "trading/proposal_store.hpp"
#include "trading/records.hpp"
#include "trading/thread_affinity.hpp"

namespace orvex::trading {

class Store {
 public:
  explicit Store(ThreadAffinity affinity, double start_equity = Ledger::kDefaultStartEquity,
                 Clock clock = system_clock());
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs fn(*this) on the owner thread and returns its result by value,
  // copied there (a reference result is copied, never handed across), or
  // rethrows its exception. From the owner thread fn runs at once; from a
  // worker it is handed to the loop and the caller blocks until it is done.
  // A store bound to a plain thread has no loop to hand work to:
  // std::logic_error. A loop that stops before running fn fails the caller
  // with async::LoopStopped.
  template <typename F>
  std::decay_t<std::invoke_result_t<F&, Store&>> on_loop(F fn) {
    if (affinity_.on_owner_thread()) return fn(*this);
    async::EventLoop* loop = affinity_.loop();
    if (loop == nullptr) throw std::logic_error("trading store: on_loop from a foreign thread, but the store has no loop");
    return async::run_on_loop_sync(
        *loop, [this, f = std::move(fn)]() mutable -> std::decay_t<std::invoke_result_t<F&, Store&>> {
          return f(*this);
        });
  }

  const ThreadAffinity& affinity() const { return affinity_; }

  // Restores the ledger, the journal and the position book, in this order;
  // journals "恢复 {n} 个未平仓持仓" when positions were restored.
  void load_from_db();

  Event add_event(std::string level, std::string category, std::string title,
                  std::optional<std::string> detail = std::nullopt, Json ref = nullptr);
  Json recent_events(std::int64_t limit = 50) const;

  void open_position(Position position);
  // See PositionStore::close (nullopt when not open; throws with nothing
  // changed when the close cannot be stored).
  std::optional<Position> close_position(const std::string& id, double close_price, const std::string& reason,
                                         double close_fee = 0.0);
  Json active_positions() const;
  PositionView position_view(const Position& position, std::optional<double> mid) const;
  // `mids` is accepted for the price tick's convenience and not used.
  void accrue_funding(const PriceMap& mids, const PriceMap& rates);

  void add_proposal(Proposal proposal);
  // Null when unknown; change the status in place, never the id.
  Proposal* get_proposal(std::string_view id);
  Json pending_proposals() const;
  // The first pending, unexpired proposal of this strategy and symbol, now.
  const Proposal* find_active_duplicate(std::string_view strategy_id, std::string_view symbol) const;

  Decision record_decision(DecisionArgs args);
  Json recent_decisions(std::int64_t limit = 200) const;

  Pnl calc_pnl(const PriceMap& mids);
  void record_equity(double equity);
  const std::deque<EquityPoint>& get_equity_curve() const;
  double current_drawdown(double equity);

  std::int64_t now() const;
  int today_key() const;
  std::string new_id(std::string_view prefix);

  // The parts, read-only: changes go through the operations above.
  const Ledger& ledger() const;
  const Journal& journal() const;
  const PositionStore& position_store() const;
  const ProposalStore& proposal_store() const;

  // Fields of the parts.
  double start_equity() const;
  std::int64_t last_curve_ts() const;
  int day_key() const;
  double day_peak() const;
  double peak_equity() const;
  Decimal realized_gross() const;
  Decimal realized_fees() const;
  Decimal realized_funding() const;
  const std::deque<Event>& events() const;
  const std::deque<Decision>& decisions() const;
  const std::deque<Proposal>& proposals() const;
  const std::vector<Position>& positions() const;
  const Position* find_position(std::string_view id) const;

 private:
  void check(std::string_view operation) const { affinity_.require(operation); }

  ThreadAffinity affinity_;
  Clock clock_;
  Ledger ledger_;
  Journal journal_;
  PositionStore position_store_;
  ProposalStore proposal_store_;
};

}  // namespace orvex::trading
