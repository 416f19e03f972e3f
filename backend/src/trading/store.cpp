#include "trading/store.hpp"

namespace orvex::trading {

Store::Store(ThreadAffinity affinity, double start_equity, Clock clock)
    : affinity_(affinity),
      clock_(std::move(clock)),
      ledger_(start_equity, clock_),
      journal_(clock_),
      position_store_(clock_) {}

void Store::load_from_db() {
  check("load_from_db");
  ledger_.load_from_db();
  journal_.load_from_db();
  const std::size_t restored = position_store_.load_from_db();
  if (restored > 0) {
    journal_.add_event("info", "system", "恢复 " + std::to_string(restored) + " 个未平仓持仓");
  }
}

Event Store::add_event(std::string level, std::string category, std::string title,
                       std::optional<std::string> detail, Json ref) {
  check("add_event");
  return journal_.add_event(std::move(level), std::move(category), std::move(title), std::move(detail),
                            std::move(ref));
}

Json Store::recent_events(std::int64_t limit) const {
  check("recent_events");
  return journal_.recent_events(limit);
}

void Store::open_position(Position position) {
  check("open_position");
  position_store_.open(std::move(position), journal_);
}

std::optional<Position> Store::close_position(const std::string& id, double close_price,
                                              const std::string& reason, double close_fee) {
  check("close_position");
  return position_store_.close(id, close_price, reason, ledger_, journal_, close_fee);
}

Json Store::active_positions() const {
  check("active_positions");
  return position_store_.active();
}

PositionView Store::position_view(const Position& position, std::optional<double> mid) const {
  check("position_view");
  return PositionStore::view(position, mid);
}

void Store::accrue_funding(const PriceMap& /*mids*/, const PriceMap& rates) {
  check("accrue_funding");
  position_store_.accrue_funding(rates, clock_());
}

void Store::add_proposal(Proposal proposal) {
  check("add_proposal");
  proposal_store_.add(std::move(proposal));
}

Proposal* Store::get_proposal(std::string_view id) {
  check("get_proposal");
  return proposal_store_.get(id);
}

Json Store::pending_proposals() const {
  check("pending_proposals");
  return proposal_store_.pending(clock_());
}

const Proposal* Store::find_active_duplicate(std::string_view strategy_id, std::string_view symbol) const {
  check("find_active_duplicate");
  return proposal_store_.find_active_duplicate(strategy_id, symbol, clock_());
}

Decision Store::record_decision(DecisionArgs args) {
  check("record_decision");
  return journal_.record_decision(std::move(args));
}

Json Store::recent_decisions(std::int64_t limit) const {
  check("recent_decisions");
  return journal_.recent_decisions(limit);
}

Pnl Store::calc_pnl(const PriceMap& mids) {
  check("calc_pnl");
  return ledger_.calc_pnl(position_store_.positions(), mids);
}

void Store::record_equity(double equity) {
  check("record_equity");
  ledger_.record_equity(equity);
}

const std::deque<EquityPoint>& Store::get_equity_curve() const {
  check("get_equity_curve");
  return ledger_.equity_curve();
}

double Store::current_drawdown(double equity) {
  check("current_drawdown");
  return ledger_.current_drawdown(equity);
}

std::int64_t Store::now() const {
  check("now");
  return clock_();
}

int Store::today_key() const {
  check("today_key");
  return ledger_.today_key();
}

std::string Store::new_id(std::string_view prefix) {
  check("new_id");
  return journal_.new_id(prefix);
}

const Ledger& Store::ledger() const {
  check("ledger");
  return ledger_;
}
const Journal& Store::journal() const {
  check("journal");
  return journal_;
}
const PositionStore& Store::position_store() const {
  check("position_store");
  return position_store_;
}
const ProposalStore& Store::proposal_store() const {
  check("proposal_store");
  return proposal_store_;
}

double Store::start_equity() const { return ledger().start_equity(); }
std::int64_t Store::last_curve_ts() const { return ledger().last_curve_ts(); }
int Store::day_key() const { return ledger().day_key(); }
double Store::day_peak() const { return ledger().day_peak(); }
double Store::peak_equity() const { return ledger().peak_equity(); }
Decimal Store::realized_gross() const { return ledger().realized_gross(); }
Decimal Store::realized_fees() const { return ledger().realized_fees(); }
Decimal Store::realized_funding() const { return ledger().realized_funding(); }
const std::deque<Event>& Store::events() const { return journal().events(); }
const std::deque<Decision>& Store::decisions() const { return journal().decisions(); }
const std::deque<Proposal>& Store::proposals() const { return proposal_store().proposals(); }
const std::vector<Position>& Store::positions() const { return position_store().positions(); }
const Position* Store::find_position(std::string_view id) const { return position_store().find(id); }

}  // namespace orvex::trading
