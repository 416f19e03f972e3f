#pragma once
// The strategy engine: on every closed 5-minute candle of a symbol it
// evaluates each active, enabled strategy of the library on that symbol's
// closed bars, logs the signals (and each pipeline's step state), asks the
// research enrichment for a note, and hands the proposal payload to the
// proposal lifecycle. It never executes, sizes beyond its fixed constants, or
// touches positions.
//
// Runs on the event-loop thread: one on_candle_close task per closed candle
// and symbol; tasks may overlap at their suspension points (the research
// call and the ingest). Strategy evaluation, aggregation and the two log
// writes run on the loop between them, short and synchronous.
#include <boost/asio/awaitable.hpp>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "market/bar_series.hpp"
#include "trading/clock.hpp"
#include "trading/records.hpp"

namespace orvex::market {
class HyperliquidFeed;
}
namespace orvex::trading {
class Store;
}
namespace orvex::strategy {
class PipelineTimeline;
struct StrategySignal;
}  // namespace orvex::strategy

namespace orvex::engine {

// Interval lengths; any other interval counts as 300,000 ms.
inline constexpr std::array<std::pair<std::string_view, std::int64_t>, 2> INTERVAL_MS{{
    {"5m", 300'000},
    {"1h", 3'600'000},
}};
std::int64_t interval_ms_of(std::string_view interval);

// Confidence texts by rank; an unknown text ranks 0.
inline constexpr std::array<std::pair<std::string_view, int>, 3> CONFIDENCE_RANK{{
    {"low", 0},
    {"medium", 1},
    {"high", 2},
}};
int confidence_rank(std::string_view confidence);

// Short market codes a strategy's `markets` may name, and their symbols.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> MARKET_TO_SYMBOL{{
    {"BTC", "BTC-PERP"},
    {"ETH", "ETH-PERP"},
    {"SOL", "SOL-PERP"},
    {"HYPE", "HYPE-PERP"},
    {"ARB", "ARB-PERP"},
}};

// Fixed sizing and bounds of every proposal.
inline constexpr double kMarginUsd = 100.0;
inline constexpr int kLeverage = 10;
inline constexpr double kNotionalUsd = kMarginUsd * kLeverage;
inline constexpr double kMaxSlippagePct = 0.1;
inline constexpr std::int64_t kValidForMs = 30'000;
inline constexpr int kDefaultHoldBars = 48;
inline constexpr double kTakerFeePct = 0.045;       // percent, for the estimate
inline constexpr double kFundingPctPerHour = 0.011;  // percent per hour, for the estimate
// A strategy cools down for its interval less this, so the next candle of
// its own interval may propose again despite a late close.
inline constexpr std::int64_t kCooldownSlackMs = 30'000;

// The cooldown after a payload for an interval length: interval - 30 s, not below 0.
std::int64_t cooldown_ms(std::int64_t interval_ms);

// entry x 1.002 for "long", x 0.998 for "short", the entry otherwise.
double price_bound(std::string_view side, double entry);

// The fee and funding estimate of a proposal: {entry_fee_usd, exit_fee_usd,
// round_trip_fee_usd, fee_pct_of_margin, est_funding_usd,
// breakeven_move_pct, assumptions: {taker_fee_pct, hold_bars_for_funding,
// funding_rate_pct_h}}, money rounded to cents.
Json _cost_est(double margin, int leverage, double taker_fee_pct = kTakerFeePct,
               double funding_pct_h = kFundingPctPerHour, int hold_bars = kDefaultHoldBars, int bars_per_hour = 12);

// The proposal's confidence: the research note may lower the strategy's
// confidence, never raise it (a "caution" stance caps it at "medium", an
// "against" stance at "low").
std::string _merge_confidence(std::string_view strategy_confidence, const Json& note);

struct AccountSummary {
  double equity = 0.0;  // PnL equity at the feed's prices, USD
  std::int64_t open_positions = 0;
};

// What the research enrichment is asked about one signal.
struct EnrichRequest {
  std::string strategy_name;
  std::string symbol;
  std::string side;
  Json signal;  // {entry, stop_loss, take_profit, rr, confidence}
  std::string strategy_reason;
  Json market;  // the market context
};

// Hands a payload to the proposal lifecycle; answers {id, status}.
using IngestFn = std::function<boost::asio::awaitable<Json>(Json payload)>;
// The fresh long/short-ratio signal of a coin ("BTC"), or nullopt.
using LsrLookup = std::function<std::optional<Json>(std::string coin)>;
// A research note ({rationale, confidence, stance, key_risks, model, ...}),
// or nullopt for none; may throw.
using EnrichFn = std::function<boost::asio::awaitable<std::optional<Json>>(EnrichRequest request)>;

// What the engine reads of the live market (loop thread only).
struct MarketAccess {
  // nullopt with fewer than min_bars closed 5-minute candles; else the newest max_bars.
  std::function<std::optional<market::BarSeries>(std::string_view symbol, std::size_t min_bars,
                                                 std::size_t max_bars)>
      get_bars;
  std::function<std::optional<double>(std::string_view symbol)> get_mid;
  std::function<std::optional<double>(std::string_view symbol)> get_funding;
  std::function<trading::PriceMap()> mids;
};

// The live feed as the engine reads it; the feed must outlive its use.
MarketAccess feed_market(std::shared_ptr<market::HyperliquidFeed> feed);

struct StrategyEngineDeps {
  MarketAccess market;  // get_bars is required; the others may be empty
  IngestFn ingest;      // required
  // For the account summary; null: no summary.
  std::shared_ptr<trading::Store> store;
  LsrLookup lsr;      // empty: no long/short-ratio fetcher runs
  EnrichFn enrich;    // empty: no research note
  std::function<void(std::int64_t now_ms)> set_heartbeat;  // may be empty
  trading::Clock clock;                                     // empty: the wall clock
};

class StrategyEngine {
 public:
  // std::invalid_argument without an ingest function or a bar source.
  explicit StrategyEngine(StrategyEngineDeps deps);
  StrategyEngine(const StrategyEngine&) = delete;
  StrategyEngine& operator=(const StrategyEngine&) = delete;

  // One candle-close run for `symbol`: every active, enabled strategy in
  // library order, each payload ingested before the next strategy. Any error
  // ends the run with "[orvex] 错误: {e}"; nothing escapes. The engine must
  // outlive the task.
  boost::asio::awaitable<void> on_candle_close(std::string symbol);

  // The payload of one strategy on `symbol` at `now`, or nullopt (market not
  // covered, strategy cannot be built, cooling down, no bars, no signal).
  // Errors other than those of building, the research note and the two logs
  // propagate.
  boost::asio::awaitable<std::optional<Json>> make_proposal_payload(Json strategy, std::string symbol,
                                                                    std::int64_t now,
                                                                    std::optional<AccountSummary> account);

  // The closed bars a strategy of `interval` decides on: for "1h" the
  // 5-minute buffer (12 to 50,000 candles) aggregated to whole hours, at
  // least 3; otherwise 30 to 600 5-minute candles. nullopt when too few.
  std::optional<market::BarSeries> _bars_for(std::string_view symbol, std::string_view interval) const;

  // What the research enrichment sees of the market: {mark, funding,
  // interval, window, change_pct, high, low, equity, open_positions}.
  Json _market_context(std::string_view symbol, const market::BarSeries& bars, std::string_view interval,
                       const std::optional<AccountSummary>& account) const;

  // The latest step state of a pipeline strategy, one row per strategy;
  // failures are logged ("[pipeline_status] {e}") and dropped.
  static void _save_pipeline_status(const std::string& strategy_id, const std::string& strategy_name,
                                    const std::string& symbol, const strategy::PipelineTimeline& timeline,
                                    std::int64_t now);
  // One row of the signal log; failures are logged ("[signal_log] {e}") and dropped.
  static void _log_signal(const std::string& strategy_id, const std::string& strategy_name,
                          const std::string& symbol, const strategy::StrategySignal& signal, std::int64_t now);

  // The account summary from the store at the feed's prices; nullopt when
  // there is no store or it fails.
  std::optional<AccountSummary> account_summary() const;

 private:
  std::int64_t now() const;

  StrategyEngineDeps deps_;
  // (strategy id, symbol) -> time of its last payload-producing signal.
  std::map<std::pair<std::string, std::string>, std::int64_t> _last_proposed;
};

}  // namespace orvex::engine
