#pragma once
// A strategy that chains signal blocks into ordered steps — triggers, then
// confirmations, then execute and manage markers — with filter steps gating
// every bar. A state machine that moves once per base (5-minute) bar: a
// setup that starts must complete within bounded waits, or the machine falls
// back to idle, so a stale half-finished setup can never fire many candles
// later. When every trigger and confirm step has hit, generate() turns the
// setup into a signal.
//
// The state lives in the instance: keep one instance and feed it bar after
// bar for setups that develop over several bars (backtests); a fresh instance
// starts idle at the bar it is given (the live engine). Not safe for
// concurrent use.
//
// Blocks read only the series stored by set_multi_tf_bars(); the Bars given
// to generate() serve the price rules of the signal. The pipeline keeps
// views: the arrays behind every stored series must outlive their use.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "strategy/bars.hpp"
#include "strategy/extra_data.hpp"
#include "strategy/pipeline/step_config.hpp"
#include "strategy/pipeline/timeline.hpp"
#include "strategy/signal_block.hpp"
#include "strategy/strategy.hpp"

namespace orvex::strategy {

// Run-time state of one step.
struct RunningStep {
  const StepConfig* config = nullptr;  // the pipeline's own configuration
  StepStatus status = StepStatus::kIdle;
  std::optional<std::int64_t> hit_at_bar{};
  // A copy of the hitting score's metadata; "direction" holds the score's
  // direction when it had one.
  Json metadata = Json::object();
  std::optional<std::int64_t> wait_start{};  // informational
  int wait_count = 0;                        // evaluated misses
};

// The gate of one filter step: its blocks voted together. No blocks: passes.
class FilterGate {
 public:
  struct Member {
    std::unique_ptr<SignalBlock> block;
    double weight = 1.0;
    bool required = false;
  };

  FilterGate(std::vector<Member> members, std::string vote, double threshold);

  bool passes(std::size_t position, const Bars& bars, const ExtraData& extra) const;

  const std::vector<Member>& members() const { return members_; }
  const std::string& vote() const { return vote_; }
  double threshold() const { return threshold_; }

 private:
  std::vector<Member> members_;
  std::string vote_;
  double threshold_;
};

// A structure event that anchored a setup: the anchor's block name and the
// absolute position it reported (sweep_idx, fvg_idx, mss_idx or ob_idx).
struct StructureKey {
  std::string block;
  std::int64_t idx = 0;
  auto operator<=>(const StructureKey&) const = default;
};

// The structure key of a score's metadata, or nullopt when it names none.
std::optional<StructureKey> structure_key(std::string_view block, const Json& metadata);

struct PipelineSettings {
  std::string direction = "both";  // "long", "short" or "both"
  int pipeline_window = 12;        // a setup lives at most 2x this many bars
  double rr_target = 2.0;
  int max_hold_bars = 48;
  double sl_atr_mult = 1.5;
  int cooldown_bars = 0;
};

// Opposite liquidity for a target: among the swing highs (long) or swing lows
// (short) of the last `lookback` bars (all bars when fewer, or when
// `lookback` is not positive), the nearest beyond the entry that offers at
// least `min_rr` times |entry - stop|. nullopt when none does or the risk is
// not positive.
std::optional<double> find_liquidity_target(const Bars& bars, std::string_view side, double entry,
                                            double stop, int lookback = 60, double min_rr = 1.0);

class SequentialPipeline final : public Strategy {
 public:
  // Builds every step's block (filter steps: their gate) through the block
  // registry. Unknown blocks and rejected parameters never raise: the slot
  // stays empty (an empty anchor never starts; an empty trigger or confirm
  // is skipped and the setup ends by time-out; a filter without any block
  // always passes).
  SequentialPipeline(std::string name, std::vector<StepConfig> steps = {},
                     PipelineSettings settings = {});
  SequentialPipeline(SequentialPipeline&&) noexcept = default;
  SequentialPipeline& operator=(SequentialPipeline&&) noexcept = default;

  const std::string& name() const override { return name_; }

  // Runs the bar at bars.size() - 1 and, when that confirms a setup, builds
  // the signal from `bars`. Empty bars: nothing runs.
  std::optional<StrategySignal> generate(const Bars& bars) override;

  // generate() on every prefix [0..i], i from 1 (position 0 never runs), with
  // positions as times.
  bool has_iter_signals() const override { return true; }
  void iter_signals(std::span<const double> highs, std::span<const double> lows,
                    std::span<const double> closes, const SignalSink& sink) override;
  // As iter_signals(): every bar still runs (the state machine moves once
  // per bar); signals before the wanted position are dropped. Reports
  // progress every 1,024 bars.
  void scan_signals(std::span<const double> highs, std::span<const double> lows,
                    std::span<const double> closes, const ScanSink& sink) override;
  // Calls generate() on this instance, which must outlive the callable.
  std::optional<SignalFn> signal_fn() override;
  std::optional<int> max_hold_bars() const override { return settings_.max_hold_bars; }

  // The series the steps read: the base series under "5m" and each higher
  // one that is given (one not given keeps what was stored before). A step
  // on "1h" or "1d" reads, at base bar b, the last higher bar opened at or
  // before b's open time (so the base series needs its times); steps on any
  // other timeframe read the base series. Without a base series every step
  // reads no bars.
  void set_multi_tf_bars(const Bars& bars_5m, const std::optional<Bars>& bars_1h = std::nullopt,
                         const std::optional<Bars>& bars_1d = std::nullopt);
  void set_extra_data(ExtraData data);
  // An object's entries (arrays of numbers become double arrays); anything
  // else, null included, stores nothing.
  void set_extra_data(const Json& data);

  // One snapshot per processed bar, never trimmed.
  const PipelineTimeline& get_timeline() const { return timeline_; }

  // Back to idle: the phase, the step states, the start and the last bar.
  // Consumed keys, cooldown, anchor key, optional filter results, timeline,
  // series and extra data are kept.
  void reset();

  // Read access to the state.
  PipelinePhase phase() const { return phase_; }
  std::span<const RunningStep> step_states() const { return states_; }
  const std::vector<StepConfig>& steps() const { return steps_; }
  const PipelineSettings& settings() const { return settings_; }
  const SignalBlock* block(std::size_t step) const;
  const FilterGate* gate(std::size_t step) const;
  std::optional<std::int64_t> start_bar() const { return start_bar_; }
  std::optional<std::int64_t> last_bar() const { return last_bar_; }
  std::int64_t cooldown_until() const { return cooldown_until_; }
  const std::optional<StructureKey>& anchor_key() const { return anchor_key_; }
  const std::set<StructureKey>& consumed_keys() const { return consumed_keys_; }

 private:
  struct StepInput {
    const Bars* bars;
    std::size_t position;
    const ExtraData* extra;
  };

  void run_bar(std::int64_t b);
  void init_steps();
  void try_start(std::int64_t b);
  void advance(std::int64_t b);
  void activate_next(std::int64_t b);
  bool all_trigger_confirm_hit() const;
  bool gap_exceeded(std::size_t k, std::int64_t b) const;
  void mark_hit(std::size_t k, std::int64_t b, SignalScore score);
  // The step that must hit first; an after_step naming no step counts as none.
  std::optional<std::size_t> dependency(std::size_t k) const;
  bool is_base_step(std::size_t k) const;
  StepInput input_for(std::size_t k, std::int64_t b) const;
  void snapshot(std::int64_t b);
  std::optional<StrategySignal> build_signal(const Bars& bars);

  std::string name_;
  std::vector<StepConfig> steps_;
  PipelineSettings settings_;
  std::vector<std::unique_ptr<SignalBlock>> blocks_;
  std::vector<std::unique_ptr<FilterGate>> gates_;

  PipelinePhase phase_ = PipelinePhase::kIdle;
  std::vector<RunningStep> states_{};
  std::optional<std::int64_t> start_bar_{};
  std::optional<std::int64_t> last_bar_{};
  PipelineTimeline timeline_;
  std::optional<Bars> series_5m_{};
  std::optional<Bars> series_1h_{};
  std::optional<Bars> series_1d_{};
  ExtraData extra_{};
  ExtraData extra_without_arrays_{};
  std::set<StructureKey> consumed_keys_{};
  std::int64_t cooldown_until_ = -1;
  std::optional<StructureKey> anchor_key_{};
  std::vector<std::optional<bool>> optional_results_{};  // per step: last optional filter result
  std::vector<PipelineTimeline::StepMark> marks_scratch_{};
};

}  // namespace orvex::strategy
