#pragma once
// The proposal lifecycle: every trade proposal, from the in-process strategy
// engine or posted by an outside strategy worker, is de-duplicated, stored
// as pending, possibly executed at once by the auto-approval rules, and
// otherwise waits for the user's decision or its expiry. This is the only
// place where positions are opened from proposals.
//
// ---------------------------------------------------------------------------
// At most one execution per proposal
//
// Everything here runs on the one event-loop thread, so code between two
// suspension points runs without anything else interleaving. The only
// suspension on the way to an order is the order itself (place), plus the
// pushes, which never suspend. Whoever is about to execute a proposal (a
// manual approval, or the automatic attempt of ingest) checks that it is
// pending and not in flight and marks it in flight in one stretch of code
// with no suspension in between; the mark is cleared (RAII) once the
// outcome is booked. Every other path that could execute or decide on it
// meanwhile sees the mark and stops:
//   - a second approval, or any decision while the automatic attempt is
//     placing its order: 409 "提案正在执行中";
//   - a decision on a proposal that is no longer pending: 409 naming its
//     state ("提案已执行", "提案已拒绝", ...), so a late decision never
//     overwrites "executed";
//   - an ingest never touches an existing proposal: a payload for the same
//     strategy and symbol is a duplicate, and every new proposal gets an id
//     no other proposal has (a suffix "_2", "_3"... on a clash within one
//     millisecond), so the book's replace-by-id can never overwrite one.
// The expiry monitor should skip proposals for which is_in_flight() holds.
//
// Executions of different proposals run one at a time, from the risk check
// to the opened position: the gate counts only open positions, so two
// orders out at once could each pass it and together go past the exposure
// and position limits.
// ---------------------------------------------------------------------------
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "execution/order.hpp"
#include "trading/clock.hpp"
#include "trading/records.hpp"

namespace orvex::trading {
class Store;
}
namespace orvex::risk {
class RiskGate;
}
namespace orvex::execution {
class SigningAdapter;
}

namespace orvex::engine {

// A decision that cannot be taken: the route answers `status` with the
// message as `detail`.
class ProposalDecisionError : public std::runtime_error {
 public:
  ProposalDecisionError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }
  std::string message() const { return what(); }

 private:
  int status_;
};

// CONFIDENCE_RANK: "low" 0, "medium" 1, "high" 2; anything else (another
// text, a number, absent) ranks `unknown_rank`.
int confidence_rank(const Json& value, int unknown_rank);

// Hands a push (type, data) to the clients.
using PushFn = std::function<void(const std::string& type, const Json& data)>;
// The latest price of a symbol, or nullopt.
using MidFn = std::function<std::optional<double>(const std::string& symbol)>;
// Places an order at about `mark` (the signing adapter's place_async).
using PlaceFn =
    std::function<boost::asio::awaitable<execution::Fill>(execution::Order order, std::optional<double> mark)>;
// A strategy's stored record (strategy repository), or nullopt.
using StrategyLookup = std::function<std::optional<Json>(const std::string& strategy_id)>;

// place_async of the one adapter, which must outlive the returned function.
PlaceFn place_with(std::shared_ptr<execution::SigningAdapter> adapter);

struct ProposalDeps {
  trading::Store* store = nullptr;
  MidFn mid;
  PlaceFn place;
  risk::RiskGate* gate = nullptr;
  std::function<Json()> auto_approve_config;  // the global {enabled, confidence, max_amount}
  StrategyLookup strategy_config;
  std::function<std::string()> mode;            // MODE: "dryrun" or "live"
  std::function<std::string()> signing_status;  // the signing service's health status
  PushFn push;
  trading::Clock clock;
};

// What an execution came to: the opened position, or the reason why not.
struct ExecutionOutcome {
  std::optional<trading::Position> position;
  std::string reason;
  std::string order_id;
};

class ProposalService {
 public:
  static constexpr std::int64_t kDefaultValidForMs = 30'000;
  static constexpr std::int64_t kDefaultHoldBars = 48;
  static constexpr std::int64_t kDefaultIntervalMs = 300'000;
  static constexpr std::int64_t kSigningWarnIntervalMs = 60'000;
  static constexpr std::int64_t kDebugValidForMs = 60'000;

  // Every dependency is required (std::invalid_argument otherwise). The
  // store and the gate must outlive the service.
  explicit ProposalService(ProposalDeps deps);
  ProposalService(const ProposalService&) = delete;
  ProposalService& operator=(const ProposalService&) = delete;

  // A pending proposal from a payload at `now`, with the id in its plain
  // form. std::invalid_argument when the payload lacks `side`, `signal`,
  // `sizing` or `est_cost` (or `symbol`), or one has the wrong kind.
  static trading::Proposal build_proposal(const Json& payload, std::int64_t now);

  // "pending": the pending proposals that have not expired; any other
  // status: every proposal with exactly that status. As records.
  Json list_proposals(const std::string& status = "pending") const;

  // Stores a payload's proposal (or finds its duplicate), tries the
  // automatic execution, journals and pushes. {id, status} with status
  // "duplicate", "pending" or "executed". A payload build_proposal refuses
  // throws with nothing stored.
  boost::asio::awaitable<Json> ingest(Json payload);

  // A manual "approve" or "reject": {id, status, order_id, reason}.
  // ProposalDecisionError: 404 unknown, 409 in flight or no longer pending.
  boost::asio::awaitable<Json> decide(std::string proposal_id, std::string decision);

  // The fixed test proposal, stored, journaled and pushed: {id, status}.
  Json create_debug_proposal();

  // True while an execution of this proposal is under way.
  bool is_in_flight(std::string_view proposal_id) const;

  // Time of the last "signing service down" warning, epoch ms (0: none yet).
  std::int64_t _last_signing_warn_ms() const { return last_signing_warn_ms_; }

  // The steps of the lifecycle, public so each rule can be tested alone.

  // The strategy's own rule, then the global one.
  bool _qualifies_auto(const trading::Proposal& proposal, const std::optional<Json>& strategy) const;

  // The automatic attempt on a stored proposal: the opened position, or
  // nullopt when it stays as it was (not qualified, refused, failed).
  boost::asio::awaitable<std::optional<trading::Position>> _try_auto_execute(std::string proposal_id,
                                                                             std::optional<Json> strategy,
                                                                             std::int64_t hold_bars,
                                                                             std::int64_t interval_ms);

  // Risk gate, mark price, order, fill, position. The caller must hold the
  // proposal's in-flight mark (std::logic_error otherwise).
  boost::asio::awaitable<ExecutionOutcome> _execute_proposal(std::string proposal_id, std::int64_t hold_bars,
                                                             std::int64_t interval_ms, bool is_auto);

  // A refusal of the risk gate: begins with "杠杆", or contains "超过" or
  // "Kill switch".
  static bool _is_risk_reason(std::string_view reason);

  // The position a fill opens, at the current time.
  trading::Position _build_position(const trading::Proposal& proposal, const execution::Fill& fill,
                                    std::int64_t hold_bars, std::int64_t interval_ms, bool is_auto);

 private:
  // Marks a proposal in flight for its lifetime.
  class InFlightMark {
   public:
    InFlightMark(std::set<std::string, std::less<>>& set, std::string id);
    ~InFlightMark();
    InFlightMark(const InFlightMark&) = delete;
    InFlightMark& operator=(const InFlightMark&) = delete;

   private:
    std::set<std::string, std::less<>>& set_;
    std::string id_;
  };

  std::string unique_proposal_id(const std::string& base) const;
  std::string unique_position_id(std::int64_t now);
  Json position_view(const trading::Position& position) const;
  // Opens it in the store; the proposal becomes "executed" once the
  // position is in the book.
  void open_position(trading::Proposal* proposal, const trading::Position& position);
  void push(const std::string& type, const Json& data) const;
  void record(const trading::Proposal& proposal, const std::string& decision, const std::string& result,
              std::optional<std::string> reason, bool is_auto);

  ProposalDeps deps_;
  trading::Store& store_;
  std::set<std::string, std::less<>> in_flight_;
  // The execution lock: held while an execution runs; waiters in order.
  boost::asio::awaitable<void> lock_execution();
  void unlock_execution();
  bool executing_ = false;
  std::deque<std::shared_ptr<boost::asio::steady_timer>> execution_waiters_;
  std::int64_t last_signing_warn_ms_ = 0;
  std::int64_t last_position_ms_ = 0;
  int position_seq_ = 0;
};

}  // namespace orvex::engine
