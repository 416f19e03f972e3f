#include "strategy/composite.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/log.hpp"
#include "strategy/block_registry.hpp"
#include "strategy/signal.hpp"
#include "strategy/strategy_params.hpp"
#include "strategy/structure.hpp"

namespace orvex::strategy {

CompositeStrategy::CompositeStrategy(std::string name, std::vector<BlockWeight> blocks,
                                     CompositeSettings settings)
    : name_(std::move(name)), blocks_(std::move(blocks)), settings_(std::move(settings)) {}

CompositeEvaluation CompositeStrategy::evaluate_all(std::size_t i, const Bars& bars,
                                                    const ExtraData* extra) const {
  static const ExtraData kNone;
  const ExtraData* use = &kNone;
  if (extra != nullptr && !extra->empty()) {
    use = extra;
  } else if (settings_.extra_data && !settings_.extra_data->empty()) {
    use = &*settings_.extra_data;
  }

  CompositeEvaluation out;
  out.scores.reserve(blocks_.size());
  double sum = 0.0;
  double total = 0.0;
  for (const BlockWeight& bw : blocks_) {
    out.scores.push_back(bw.block->evaluate(i, bars, *use));
    const double score = out.scores.back().score;
    // The composite's own veto: exactly 0.0, unlike eval_conditions' <= 0.
    if (bw.required && score == 0.0) {
      out.mean = 0.0;
      return out;
    }
    sum += score * bw.weight;
    total += bw.weight;
  }
  out.mean = sum / std::max(total, 0.0001);
  return out;
}

std::string CompositeStrategy::resolve_direction(std::span<const SignalScore> scores) const {
  if (settings_.direction_rule == "bullish_only") return "long";
  if (settings_.direction_rule == "bearish_only") return "short";
  std::size_t bullish = 0;
  std::size_t bearish = 0;
  for (const SignalScore& s : scores) {
    if (s.direction == "bullish") ++bullish;
    if (s.direction == "bearish") ++bearish;
  }
  return bearish > bullish ? "short" : "long";
}

std::optional<StrategySignal> CompositeStrategy::generate(const Bars& bars) {
  if (bars.empty()) return std::nullopt;
  const std::size_t i = bars.size() - 1;
  const CompositeEvaluation eval = evaluate_all(i, bars);
  if (eval.mean < settings_.threshold) return std::nullopt;

  StrategySignal signal;
  signal.side = resolve_direction(eval.scores);
  const double range = atr(bars.highs(), bars.lows(), bars.closes());
  const double entry = bars.closes().back();
  const double risk = range * settings_.sl_atr_mult;
  const bool is_long = signal.side == "long";
  signal.entry = entry;
  signal.stop_loss = is_long ? entry - risk : entry + risk;
  signal.take_profit =
      is_long ? entry + risk * settings_.rr_target : entry - risk * settings_.rr_target;
  signal.rr = settings_.rr_target;
  for (const SignalScore& s : eval.scores) {
    if (!is_hit(s.score)) continue;
    if (!signal.reason.empty()) signal.reason += " | ";
    signal.reason += s.explanation;
  }
  signal.confidence = eval.mean > 0.7 ? "high" : eval.mean > 0.4 ? "medium" : "low";
  return signal;
}

void CompositeStrategy::iter_signals(std::span<const double> highs, std::span<const double> lows,
                                     std::span<const double> closes, const SignalSink& sink) {
  const std::size_t n = std::min({highs.size(), lows.size(), closes.size()});
  const std::vector<std::int64_t> positions = bar_positions(n);
  const Bars all(highs, lows, closes, positions);
  for (std::size_t i = 1; i < n; ++i) {
    if (auto signal = generate(all.prefix(i + 1)); signal && !sink(i, *signal)) return;
  }
}

void CompositeStrategy::scan_signals(std::span<const double> highs, std::span<const double> lows,
                                     std::span<const double> closes, const ScanSink& sink) {
  constexpr std::size_t kProgressEvery = 1024;
  const std::size_t n = std::min({highs.size(), lows.size(), closes.size()});
  const std::vector<std::int64_t> positions = bar_positions(n);
  const Bars all(highs, lows, closes, positions);
  std::size_t wanted = 1;
  for (std::size_t i = 1; i < n; ++i) {
    if (i % kProgressEvery == 0 && sink.progress && !sink.progress(i)) return;
    if (i < wanted) continue;
    if (auto signal = generate(all.prefix(i + 1))) {
      wanted = sink.signal(i, *signal);
      if (wanted == kScanStop) return;
    }
  }
}

std::optional<Strategy::SignalFn> CompositeStrategy::signal_fn() {
  return SignalFn([this](std::size_t i, const Bars& bars) { return generate(bars.prefix(i + 1)); });
}

CompositeStrategy build_composite(const Json& blocks_config, const Json& settings) {
  if (!blocks_config.is_array()) {
    throw std::invalid_argument("组合策略的积木配置需要列表，收到 " + dump_json(blocks_config));
  }
  std::vector<BlockWeight> blocks;
  for (const Json& element : blocks_config) {
    auto name_it = element.is_object() ? element.find("name") : element.end();
    if (!element.is_object() || name_it == element.end() || !name_it->is_string()) {
      throw std::invalid_argument("组合策略的积木配置缺少 name: " + dump_json(element));
    }
    const std::string name = name_it->get<std::string>();
    auto params_it = element.find("params");
    const Json params = params_it == element.end() ? Json::object() : *params_it;
    try {
      std::shared_ptr<const SignalBlock> block = build_block(name, params);
      const bool required = block->meta().produces_direction;
      blocks.push_back(BlockWeight{std::move(block), 1.0, required});
    } catch (const UnknownBlock& e) {
      logf("[factory] 积木 '{}' 构建失败，跳过: {}", name, e.what());
    } catch (const ParameterError& e) {
      logf("[factory] 积木 '{}' 构建失败，跳过: {}", name, e.what());
    }
  }

  const ParamReader reader(settings, "composite");
  std::string name;
  reader.read("name", name);
  if (name.empty()) name = "搜索策略";
  CompositeSettings s;
  s.threshold = 0.4;
  reader.read("threshold", s.threshold);
  reader.read("direction_rule", s.direction_rule);
  reader.read("rr_target", s.rr_target);
  reader.read("max_hold_bars", s.max_hold_bars);
  reader.read("sl_atr_mult", s.sl_atr_mult);
  return CompositeStrategy(std::move(name), std::move(blocks), std::move(s));
}

}  // namespace orvex::strategy
