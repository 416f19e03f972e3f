#pragma once
// A strategy that evaluates weighted signal blocks side by side at the
// current bar, fires when their weighted mean score reaches a threshold,
// takes its side from a vote of the blocks' directions and places stop and
// target at fixed ATR distances. Keeps no state between calls.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "strategy/bars.hpp"
#include "strategy/extra_data.hpp"
#include "strategy/signal_block.hpp"
#include "strategy/strategy.hpp"

namespace orvex::strategy {

struct BlockWeight {
  std::shared_ptr<const SignalBlock> block;
  double weight = 1.0;
  bool required = false;
};

struct CompositeSettings {
  double threshold = 0.5;                   // least weighted mean score to fire
  std::string direction_rule = "majority";  // "bullish_only", "bearish_only", else the vote
  double rr_target = 2.0;
  int max_hold_bars = 48;
  double sl_atr_mult = 1.5;
  std::optional<ExtraData> extra_data{};  // handed to every block
};

// The weighted mean and the scores evaluated, in block order.
struct CompositeEvaluation {
  double mean = 0.0;
  std::vector<SignalScore> scores{};
};

class CompositeStrategy final : public Strategy {
 public:
  CompositeStrategy(std::string name, std::vector<BlockWeight> blocks = {},
                    CompositeSettings settings = {});

  const std::string& name() const override { return name_; }
  std::optional<StrategySignal> generate(const Bars& bars) override;

  // generate() on every prefix [0..i], i from 1, positions as times.
  bool has_iter_signals() const override { return true; }
  void iter_signals(std::span<const double> highs, std::span<const double> lows,
                    std::span<const double> closes, const SignalSink& sink) override;
  // Stateless: positions before the wanted one are not evaluated. Reports
  // progress every 1,024 bars.
  void scan_signals(std::span<const double> highs, std::span<const double> lows,
                    std::span<const double> closes, const ScanSink& sink) override;
  std::optional<SignalFn> signal_fn() override;
  std::optional<int> max_hold_bars() const override { return settings_.max_hold_bars; }

  // Every block at position i, in order. A required block scoring exactly
  // 0.0 vetoes: the mean is 0.0 and the blocks after it are not evaluated.
  // Otherwise the mean is sum(score * weight) / max(sum(weight), 0.0001).
  // `extra`: used when non-empty, else the configured extra data.
  CompositeEvaluation evaluate_all(std::size_t i, const Bars& bars,
                                   const ExtraData* extra = nullptr) const;

  // "long" or "short" from the scores' directions under the direction rule
  // (a tie, no directions included, is "long").
  std::string resolve_direction(std::span<const SignalScore> scores) const;

  const std::vector<BlockWeight>& blocks() const { return blocks_; }
  const CompositeSettings& settings() const { return settings_; }

 private:
  std::string name_;
  std::vector<BlockWeight> blocks_;
  CompositeSettings settings_;
};

// Builds a composite from block configurations: each a map with "name"
// (required) and optional "params". A block the registry refuses is skipped
// with the log line "[factory] 积木 '{name}' 构建失败，跳过: {error}". Every
// block gets weight 1.0 (a "weight" in the element is not used) and is
// required when it declares produces_direction. Settings: "name" (default
// "搜索策略"), "threshold" (0.4), "direction_rule" ("majority"), "rr_target"
// (2.0), "max_hold_bars" (48), "sl_atr_mult" (1.5); null counts as absent.
// Throws std::invalid_argument when `blocks_config` is not a list, an element
// has no "name", or a setting has the wrong kind.
CompositeStrategy build_composite(const Json& blocks_config, const Json& settings = Json::object());

}  // namespace orvex::strategy
