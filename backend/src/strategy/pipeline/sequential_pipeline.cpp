#include "strategy/pipeline/sequential_pipeline.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "strategy/block_registry.hpp"
#include "strategy/conditions.hpp"

namespace orvex::strategy {
namespace {

const Bars& no_bars() {
  static const Bars empty;
  return empty;
}

const ExtraData& no_extra() {
  static const ExtraData empty;
  return empty;
}

// The block, or null when the registry refuses the name or the parameters.
std::unique_ptr<SignalBlock> try_build(const std::string& name, const Json& params) {
  try {
    return build_block(name, params);
  } catch (const UnknownBlock&) {
    return nullptr;
  } catch (const ParameterError&) {
    return nullptr;
  }
}

std::unique_ptr<FilterGate> build_gate(const StepConfig& step) {
  std::vector<FilterGate::Member> members;
  if (!step.conditions.empty()) {
    for (const StepCondition& c : step.conditions) {
      if (c.block.empty()) continue;
      auto block = try_build(c.block, c.params);
      if (!block) continue;
      members.push_back(FilterGate::Member{std::move(block), c.weight, c.required});
    }
    if (members.empty()) return nullptr;
    return std::make_unique<FilterGate>(std::move(members),
                                        step.vote.empty() ? "weighted" : step.vote, step.threshold);
  }
  auto block = try_build(step.block, step.params);
  if (!block) return nullptr;
  members.push_back(FilterGate::Member{std::move(block), 1.0, false});
  // A lone filter block passes at a score of 0.3 or more.
  return std::make_unique<FilterGate>(std::move(members), "weighted", 0.3);
}

}  // namespace

FilterGate::FilterGate(std::vector<Member> members, std::string vote, double threshold)
    : members_(std::move(members)), vote_(std::move(vote)), threshold_(threshold) {}

bool FilterGate::passes(std::size_t position, const Bars& bars, const ExtraData& extra) const {
  if (members_.empty()) return true;
  std::vector<GradedCondition> graded;
  graded.reserve(members_.size());
  for (const Member& m : members_) {
    graded.push_back(
        GradedCondition{m.block->evaluate(position, bars, extra), m.weight, m.required});
  }
  return eval_conditions(graded, vote_, threshold_).passes;
}

std::optional<StructureKey> structure_key(std::string_view block, const Json& metadata) {
  if (!metadata.is_object() || metadata.empty()) return std::nullopt;
  static constexpr std::array<const char*, 4> kKeys = {"sweep_idx", "fvg_idx", "mss_idx", "ob_idx"};
  for (const char* key : kKeys) {
    auto it = metadata.find(key);
    if (it == metadata.end()) continue;
    if (it->is_number_integer()) return StructureKey{std::string(block), it->get<std::int64_t>()};
    if (it->is_number_float() && std::isfinite(it->get<double>())) {
      return StructureKey{std::string(block),
                          static_cast<std::int64_t>(std::trunc(it->get<double>()))};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

SequentialPipeline::SequentialPipeline(std::string name, std::vector<StepConfig> steps,
                                       PipelineSettings settings)
    : name_(std::move(name)),
      steps_(std::move(steps)),
      settings_(std::move(settings)),
      timeline_(steps_),
      optional_results_(steps_.size()) {
  blocks_.reserve(steps_.size());
  gates_.reserve(steps_.size());
  for (const StepConfig& step : steps_) {
    if (step.role == StepRole::kFilter) {
      blocks_.push_back(nullptr);
      gates_.push_back(build_gate(step));
    } else {
      blocks_.push_back(try_build(step.block, step.params));
      gates_.push_back(nullptr);
    }
  }
}

const SignalBlock* SequentialPipeline::block(std::size_t step) const {
  return step < blocks_.size() ? blocks_[step].get() : nullptr;
}

const FilterGate* SequentialPipeline::gate(std::size_t step) const {
  return step < gates_.size() ? gates_[step].get() : nullptr;
}

void SequentialPipeline::set_multi_tf_bars(const Bars& bars_5m, const std::optional<Bars>& bars_1h,
                                           const std::optional<Bars>& bars_1d) {
  series_5m_ = bars_5m;
  if (bars_1h) series_1h_ = *bars_1h;
  if (bars_1d) series_1d_ = *bars_1d;
}

void SequentialPipeline::set_extra_data(ExtraData data) {
  extra_ = std::move(data);
  extra_without_arrays_ = extra_.without_arrays();
}

void SequentialPipeline::set_extra_data(const Json& data) {
  ExtraData out;
  if (data.is_object()) {
    for (const auto& item : data.items()) out.set(item.key(), item.value());
  }
  set_extra_data(std::move(out));
}

void SequentialPipeline::reset() {
  phase_ = PipelinePhase::kIdle;
  states_.clear();
  start_bar_.reset();
  last_bar_.reset();
}

std::optional<std::size_t> SequentialPipeline::dependency(std::size_t k) const {
  const auto& after = steps_[k].after_step;
  if (!after || *after < 0 || *after >= static_cast<std::int64_t>(steps_.size()))
    return std::nullopt;
  return static_cast<std::size_t>(*after);
}

bool SequentialPipeline::is_base_step(std::size_t k) const {
  const std::string& tf = steps_[k].timeframe;
  return tf.empty() || tf == "5m" || !series_5m_;
}

SequentialPipeline::StepInput SequentialPipeline::input_for(std::size_t k, std::int64_t b) const {
  const ExtraData* extra = &no_extra();
  if (!extra_.empty()) extra = is_base_step(k) ? &extra_ : &extra_without_arrays_;

  const auto pos = static_cast<std::size_t>(b);
  if (!series_5m_) return StepInput{&no_bars(), 0, extra};
  const std::string& tf = steps_[k].timeframe;
  const Bars* higher = nullptr;
  if (tf == "1h" && series_1h_) higher = &*series_1h_;
  if (tf == "1d" && series_1d_) higher = &*series_1d_;
  if (higher == nullptr) return StepInput{&*series_5m_, pos, extra};

  // The higher bar that contains base bar b: the last one opened at or
  // before b's open time.
  const auto base_ts = series_5m_->ts();
  if (pos >= base_ts.size()) return StepInput{&no_bars(), 0, extra};
  const auto ts = higher->ts();
  const auto count =
      static_cast<std::size_t>(std::upper_bound(ts.begin(), ts.end(), base_ts[pos]) - ts.begin());
  std::size_t target = count > 0 ? count - 1 : 0;
  if (higher->size() > 0) target = std::min(target, higher->size() - 1);
  return StepInput{higher, target, extra};
}

void SequentialPipeline::init_steps() {
  states_.assign(steps_.size(), RunningStep{});
  for (std::size_t k = 0; k < steps_.size(); ++k) states_[k].config = &steps_[k];
  for (std::size_t k = 0; k < steps_.size(); ++k) {
    const StepRole role = steps_[k].role;
    if (role != StepRole::kTrigger && role != StepRole::kExecute) continue;
    if (!dependency(k)) states_[k].status = StepStatus::kWaiting;
    break;
  }
}

void SequentialPipeline::mark_hit(std::size_t k, std::int64_t b, SignalScore score) {
  RunningStep& st = states_[k];
  st.status = StepStatus::kHit;
  st.hit_at_bar = b;
  st.metadata = score.metadata.is_object() ? std::move(score.metadata) : Json::object();
  if (score.direction) st.metadata["direction"] = *score.direction;
}

void SequentialPipeline::activate_next(std::int64_t b) {
  for (std::size_t k = 0; k < states_.size(); ++k) {
    RunningStep& st = states_[k];
    if (st.status == StepStatus::kWaiting) {
      if (!st.wait_start) st.wait_start = b;
      return;
    }
    if (st.status != StepStatus::kIdle) continue;
    if (steps_[k].role == StepRole::kFilter) continue;
    if (const auto dep = dependency(k); dep && states_[*dep].status != StepStatus::kHit) continue;
    st.status = StepStatus::kWaiting;
    st.wait_start = b;
    return;
  }
}

bool SequentialPipeline::all_trigger_confirm_hit() const {
  for (std::size_t k = 0; k < states_.size(); ++k) {
    const StepRole role = steps_[k].role;
    if ((role == StepRole::kTrigger || role == StepRole::kConfirm) &&
        states_[k].status != StepStatus::kHit)
      return false;
  }
  return true;
}

bool SequentialPipeline::gap_exceeded(std::size_t k, std::int64_t b) const {
  const auto dep = dependency(k);
  if (!dep) return false;
  const auto& hit = states_[*dep].hit_at_bar;
  return hit && b - *hit > steps_[k].max_gap;
}

void SequentialPipeline::try_start(std::int64_t b) {
  if (b <= cooldown_until_) return;
  std::size_t anchor = steps_.size();
  for (std::size_t k = 0; k < steps_.size(); ++k) {
    if (steps_[k].role != StepRole::kFilter) {
      anchor = k;
      break;
    }
  }
  if (anchor == steps_.size() || !blocks_[anchor]) return;
  const StepInput in = input_for(anchor, b);
  SignalScore score = blocks_[anchor]->evaluate(in.position, *in.bars, *in.extra);
  if (!is_hit(score.score)) return;
  auto key = structure_key(steps_[anchor].block, score.metadata);
  if (key && consumed_keys_.contains(*key)) return;

  anchor_key_ = std::move(key);
  mark_hit(anchor, b, std::move(score));
  phase_ = PipelinePhase::kBuilding;
  start_bar_ = b;
  activate_next(b);
}

void SequentialPipeline::advance(std::int64_t b) {
  for (std::size_t k = 0; k < states_.size(); ++k) {
    if (states_[k].status != StepStatus::kWaiting) continue;
    if (!blocks_[k]) {
      states_[k].status = StepStatus::kSkipped;
      activate_next(b);
      if (all_trigger_confirm_hit()) phase_ = PipelinePhase::kConfirmed;
      continue;
    }
    if (gap_exceeded(k, b)) continue;
    const StepInput in = input_for(k, b);
    SignalScore score = blocks_[k]->evaluate(in.position, *in.bars, *in.extra);
    if (is_hit(score.score)) {
      mark_hit(k, b, std::move(score));
      if (all_trigger_confirm_hit()) phase_ = PipelinePhase::kConfirmed;
      activate_next(b);
      continue;
    }
    RunningStep& st = states_[k];
    if (!st.wait_start) st.wait_start = b;
    ++st.wait_count;
    if (st.wait_count >= steps_[k].max_wait) {
      st.status = StepStatus::kTimeout;
      phase_ = PipelinePhase::kTimeout;
      reset();
      return;
    }
  }
}

void SequentialPipeline::snapshot(std::int64_t b) {
  marks_scratch_.clear();
  for (const RunningStep& st : states_) {
    marks_scratch_.push_back(PipelineTimeline::StepMark{st.hit_at_bar.value_or(-1), st.status});
  }
  timeline_.append(b, phase_, marks_scratch_);
}

void SequentialPipeline::run_bar(std::int64_t b) {
  if (last_bar_ && *last_bar_ == b) return;
  last_bar_ = b;
  if (states_.empty()) init_steps();

  for (std::size_t k = 0; k < steps_.size(); ++k) {
    if (steps_[k].role != StepRole::kFilter || !gates_[k]) continue;
    const StepInput in = input_for(k, b);
    const bool pass = gates_[k]->passes(in.position, *in.bars, *in.extra);
    if (steps_[k].required) {
      if (!pass) {
        reset();
        return;  // this bar gets no snapshot
      }
    } else {
      optional_results_[k] = pass;
    }
  }

  if (phase_ == PipelinePhase::kIdle) try_start(b);
  if (phase_ == PipelinePhase::kBuilding) {
    advance(b);
    // Runs even when the advance just confirmed: a stale setup never fires.
    if (start_bar_ && b - *start_bar_ > 2 * static_cast<std::int64_t>(settings_.pipeline_window)) {
      phase_ = PipelinePhase::kTimeout;
      reset();
    }
  }
  snapshot(b);
}

std::optional<StrategySignal> SequentialPipeline::generate(const Bars& bars) {
  if (bars.empty()) return std::nullopt;
  run_bar(static_cast<std::int64_t>(bars.size()) - 1);
  if (phase_ != PipelinePhase::kConfirmed) return std::nullopt;
  return build_signal(bars);
}

void SequentialPipeline::iter_signals(std::span<const double> highs, std::span<const double> lows,
                                      std::span<const double> closes, const SignalSink& sink) {
  const std::size_t n = std::min({highs.size(), lows.size(), closes.size()});
  const std::vector<std::int64_t> positions = bar_positions(n);
  const Bars all(highs, lows, closes, positions);
  for (std::size_t i = 1; i < n; ++i) {
    if (auto signal = generate(all.prefix(i + 1)); signal && !sink(i, *signal)) return;
  }
}

void SequentialPipeline::scan_signals(std::span<const double> highs, std::span<const double> lows,
                                      std::span<const double> closes, const ScanSink& sink) {
  constexpr std::size_t kProgressEvery = 1024;
  const std::size_t n = std::min({highs.size(), lows.size(), closes.size()});
  const std::vector<std::int64_t> positions = bar_positions(n);
  const Bars all(highs, lows, closes, positions);
  std::size_t wanted = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (i % kProgressEvery == 0 && sink.progress && !sink.progress(i)) return;
    auto signal = generate(all.prefix(i + 1));
    if (!signal || i < wanted) continue;
    wanted = sink.signal(i, *signal);
    if (wanted == kScanStop) return;
  }
}

std::optional<Strategy::SignalFn> SequentialPipeline::signal_fn() {
  return SignalFn([this](std::size_t i, const Bars& bars) { return generate(bars.prefix(i + 1)); });
}

}  // namespace orvex::strategy
