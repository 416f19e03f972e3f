#pragma once
// The risk gate: the deterministic check every execution passes, the
// current limits and the kill switch.
//
// Rules of check(), each measured after the trade, i.e. with the proposal
// itself counted:
//   - kill switch: while tripped, every check fails ("Kill switch ...");
//   - leverage: the proposal's leverage at most max_leverage ("杠杆 ...");
//   - open positions: open positions + 1 at most max_positions;
//   - symbol exposure: the entry value (notional_usd) of every open position
//     of the symbol, longs and shorts alike, plus the proposal's notional at
//     most max_symbol_exposure_usd;
//   - daily drawdown: the drawdown below the ledger's peak of the UTC day if
//     the proposal then lost its worst case, at most max_daily_drawdown_pct.
//     Equity is marked at the latest prices (set_marks); the worst case is
//     the loss at the proposal's stop-loss, or its whole margin when it has
//     no usable stop (none, or not on the losing side of the entry).
// A limit reached exactly still passes; a note about an exceeded limit
// contains "超过". A proposal whose side or sizing cannot be read fails
// closed. Exposure is compared to the cent, drawdown to 1/10000 of a percent,
// so values at a limit are not refused for binary rounding noise.
//
// Threads: check() and get_limits() read the trading store and run where the
// store allows (the event-loop thread). The limits are replaced whole and the
// kill switch is atomic, so get_config(), set_limits() and the kill switch
// may be used from any thread while checks run.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "risk/risk_limits.hpp"
#include "trading/records.hpp"

namespace orvex::trading {
class Store;
}

namespace orvex::risk {

enum class KillSwitch { armed, tripped };
std::string_view to_text(KillSwitch state);  // "armed" / "tripped"

struct RiskCheck {
  bool passed = true;
  std::vector<std::string> notes;

  // The notes joined with "；" (the refusal reason of a failed check).
  std::string reason() const;
};
// {passed, notes}: the proposal's `risk_check`.
void to_json(Json& j, const RiskCheck& check);

// One limit's usage, for the risk status.
struct LimitUsage {
  std::string key;    // the limit's field name
  std::string label;  // shown to the user
  double used = 0.0;
  double limit = 0.0;
  std::string unit;  // "usd", "pct" or "count"
};
void to_json(Json& j, const LimitUsage& usage);

// The latest price per symbol, for marking open positions.
using MarksFn = std::function<trading::PriceMap()>;

// The view of a proposal that check() reads: id, symbol, side, signal, sizing.
Json proposal_view(const trading::Proposal& proposal);

class RiskGate {
 public:
  RiskGate();
  RiskGate(const RiskGate&) = delete;
  RiskGate& operator=(const RiskGate&) = delete;

  // Where the latest prices come from (the live feed). Without one, open
  // positions are marked at their entry.
  void set_marks(MarksFn marks);

  // `view`: {id, symbol, side, signal {entry, stop_loss, ...}, sizing
  // {margin_usd, leverage, notional_usd, ...}}. Every failing rule adds a
  // note, the kill switch's first.
  RiskCheck check(const Json& view, trading::Store& store) const;
  RiskCheck check(const trading::Proposal& proposal, trading::Store& store) const;

  // Merges and applies a partial configuration; the full one afterwards.
  // RiskLimitsError (nothing changed) on a bad value.
  RiskLimits set_limits(const Json& partial);
  // Replaces the limits with an already valid configuration.
  void replace_limits(const RiskLimits& limits);
  // Back to the defaults, which it returns.
  RiskLimits reset_limits();
  RiskLimits get_config() const;

  // The usage of each limit, in the order of the configuration: the largest
  // symbol exposure, the highest open leverage, today's drawdown, the number
  // of open positions.
  std::vector<LimitUsage> get_limits(trading::Store& store) const;

  KillSwitch kill_switch() const { return tripped_.load() ? KillSwitch::tripped : KillSwitch::armed; }
  void set_kill_switch(KillSwitch state) { tripped_.store(state == KillSwitch::tripped); }

 private:
  std::shared_ptr<const RiskLimits> limits() const;
  MarksFn marks() const;

  mutable std::mutex mu_;
  std::shared_ptr<const RiskLimits> limits_;
  MarksFn marks_;
  std::atomic<bool> tripped_{false};
};

}  // namespace orvex::risk
