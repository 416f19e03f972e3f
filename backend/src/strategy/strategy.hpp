#pragma once
// The strategy protocol: decide at the current bar of a Bars, using nothing
// beyond it. One object serves the live engine and backtests.
//
// Optional capabilities are virtual members whose default means "absent";
// callers test for them (has_iter_signals(), signal_fn(), max_hold_bars()).
// scan_signals() has a default built on iter_signals().
// Strategies that keep state between calls must be driven by one caller,
// bar after bar.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "strategy/bars.hpp"
#include "strategy/signal.hpp"

namespace orvex::strategy {

class Strategy {
 public:
  // Receives (bar position, signal) in increasing position; returning false
  // stops the iteration.
  using SignalSink = std::function<bool(std::size_t, const StrategySignal&)>;
  // (i, full series) -> what generate() returns for the prefix [0..i].
  using SignalFn = std::function<std::optional<StrategySignal>(std::size_t, const Bars&)>;

  virtual ~Strategy() = default;

  virtual const std::string& name() const = 0;

  // Decides at position bars.size() - 1; nullopt when there is no trade.
  virtual std::optional<StrategySignal> generate(const Bars& bars) = 0;

  // Every bar at which the strategy signals, over whole arrays (positions
  // stand in for times). Only when has_iter_signals() is true.
  virtual bool has_iter_signals() const { return false; }
  virtual void iter_signals(std::span<const double> /*highs*/, std::span<const double> /*lows*/,
                            std::span<const double> /*closes*/, const SignalSink& /*sink*/) {
    throw std::logic_error("iter_signals is not offered by strategy " + name());
  }

  // How a backtest reads signals: like iter_signals(), but after each signal
  // the caller names the first position it wants the next one at, so the
  // bars it would drop anyway (a position is open) cost nothing. A strategy
  // that keeps no state between bars skips them; one that does (pipelines)
  // still runs them and drops their signals. Only when has_iter_signals().
  static constexpr std::size_t kScanStop = static_cast<std::size_t>(-1);
  struct ScanSink {
    // A signal at position i; answers the next wanted position (i + 1 for
    // every signal, kScanStop to stop).
    std::function<std::size_t(std::size_t, const StrategySignal&)> signal;
    // Called now and then with the position reached; false stops the scan.
    // May be empty.
    std::function<bool(std::size_t)> progress;
  };
  // This default runs iter_signals() and drops the signals before the wanted
  // position (progress is then reported at signals only).
  virtual void scan_signals(std::span<const double> highs, std::span<const double> lows,
                            std::span<const double> closes, const ScanSink& sink) {
    std::size_t wanted = 0;
    iter_signals(highs, lows, closes, [&](std::size_t i, const StrategySignal& s) {
      if (sink.progress && !sink.progress(i)) return false;
      if (i < wanted) return true;
      wanted = sink.signal(i, s);
      return wanted != kScanStop;
    });
  }

  virtual std::optional<SignalFn> signal_fn() { return std::nullopt; }

  // Holding limit in bars of the strategy's own interval, when it has one.
  virtual std::optional<int> max_hold_bars() const { return std::nullopt; }

 protected:
  Strategy() = default;
  Strategy(const Strategy&) = default;
  Strategy& operator=(const Strategy&) = default;
};

}  // namespace orvex::strategy
