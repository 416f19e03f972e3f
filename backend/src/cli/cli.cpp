#include "cli/cli.hpp"

#include <algorithm>
#include <charconv>
#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include "backtest/plan.hpp"
#include "cli/args.hpp"
#include "core/json.hpp"
#include "core/pyfmt.hpp"
#include "market/aggregate.hpp"
#include "parquet/candles.hpp"
#include "strategy/bars.hpp"
#include "strategy/block_registry.hpp"
#include "strategy/composite.hpp"
#include "strategy/extra_data.hpp"
#include "strategy/factory.hpp"

namespace orvex::cli {
namespace {

constexpr std::string_view kMainHelp =
    "usage: orvex-cli <command> [options]\n"
    "\n"
    "Runs strategy-core pieces over a file of 5-minute candles (Parquet: t, o, h, l, c, v)\n"
    "and prints one JSON line per result.\n"
    "\n"
    "commands:\n"
    "  score     score one signal block at every bar of a range\n"
    "  signals   run a strategy over the file and print its signals\n"
    "  backtest  backtest a strategy over the file and print the result\n"
    "\n"
    "'orvex-cli <command> --help' describes a command's options.\n"
    "Exit status: 0 success, 1 the command could not run (unknown block, parameter or\n"
    "type, unreadable file, range beyond the data), 2 malformed command line.\n";

constexpr std::string_view kScoreHelp =
    "usage: orvex-cli score --block NAME [--params JSON] [--extra JSON]\n"
    "                       --data FILE.parquet [--from I] [--to J]\n"
    "\n"
    "Scores the block at every bar position i in [I, J) (default: every bar), each\n"
    "evaluation seeing the bars 0..i only, and prints one JSON line per position:\n"
    "  {\"i\", \"t\", \"score\", \"direction\", \"explanation\", \"metadata\"}\n"
    "\n"
    "  --block NAME      block name in the registry (e.g. sweep_low, ema_trend)\n"
    "  --params JSON     block parameters, an object (default: the block's defaults)\n"
    "  --extra JSON      extra data for the blocks, an object (e.g. {\"lsr\": {...}},\n"
    "                    {\"funding_rates\": [...]})\n"
    "  --data FILE       the candle file\n"
    "  --from I, --to J  bar positions, 0 <= I <= J <= number of bars\n";

constexpr std::string_view kSignalsHelp =
    "usage: orvex-cli signals --type TYPE [--params JSON] [--steps JSON] [--blocks JSON]\n"
    "                         --data FILE.parquet [--prefix]\n"
    "\n"
    "Builds the strategy as the engine and the backtests do and prints one JSON line per\n"
    "signal: {\"i\", \"t\", \"side\", \"entry\", \"stop_loss\", \"take_profit\", \"rr\",\n"
    "\"confidence\", \"reason\"}. 1-hour types run on hourly bars aggregated from the file\n"
    "(i and t are then the hour's); pipelines run bar by bar on one instance over the\n"
    "5-minute bars, with their hourly and daily aggregates as higher timeframes.\n"
    "\n"
    "  --type TYPE     a strategy type (momentum_breakout, ema_trend, ...), \"pipeline\"\n"
    "                  or \"composite\"\n"
    "  --params JSON   strategy parameters, an object; for a pipeline its settings\n"
    "                  (direction, pipeline_window, rr_target, sl_atr_mult,\n"
    "                  cooldown_bars); for a composite its settings (threshold, ...)\n"
    "  --steps JSON    pipeline steps, a list of step objects (pipeline only)\n"
    "  --blocks JSON   composite blocks, a list of {\"name\", \"params\"} (composite only)\n"
    "  --data FILE     the candle file\n"
    "  --prefix        call generate on every prefix instead of iter_signals\n";

constexpr std::string_view kBacktestHelp =
    "usage: orvex-cli backtest --type TYPE [--params JSON] [--steps JSON] --data FILE.parquet\n"
    "                          [--funding FILE.parquet] [--leverage N] [--margin X]\n"
    "                          [--fee-pct X] [--slippage-pct X] [--oos-frac X] [--trades]\n"
    "\n"
    "Backtests the strategy over the file with the backtester the server uses and prints one\n"
    "JSON object: {\"summary\", \"equity_curve\", \"oos\"}, with --trades also \"trades_detail\"\n"
    "(every trade; entry_i and exit_i are bar indexes in the file, or in its hourly\n"
    "aggregate for 1-hour types). The strategy is built as a backtest request builds it: the\n"
    "parameters overlay the request's defaults (swing_n 4, rr_target 3.0, max_hold_bars 48,\n"
    "ema_period 50), and max_hold_bars is also the hold limit.\n"
    "\n"
    "  --type TYPE          a strategy type (momentum_breakout, ema_trend, ...) or \"pipeline\"\n"
    "  --params JSON        strategy parameters, an object; for a pipeline its settings\n"
    "  --steps JSON         pipeline steps, a non-empty list (pipeline only)\n"
    "  --data FILE          5-minute candles (t, o, h, l, c); 1-hour types run on their\n"
    "                       hourly aggregate (a file of hourly candles is used as it is)\n"
    "  --funding FILE       funding history in the market-data cache format\n"
    "                       (<COIN>_funding.parquet: t, r); without it every hour is charged\n"
    "                       the constant rate of 0.00125 % (0.01 % per 8 hours)\n"
    "  --leverage N         leverage, at least 1 (default 10)\n"
    "  --margin X           margin per trade in USD (default 200.0)\n"
    "  --fee-pct X          taker fee in percent of notional (default 0.045)\n"
    "  --slippage-pct X     slippage in percent of price (default 0.02)\n"
    "  --oos-frac X         share of the bars held out of sample, in [0, 1) (default 0.3)\n"
    "  --trades             add every trade\n";

// The command could not run although its command line is well formed.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void write_line(std::ostream& out, const Json& line) { out << dump_json(line) << '\n'; }

parquet::Candles load(const std::string& path) {
  try {
    return parquet::read_candles(path);
  } catch (const std::exception& e) {
    throw Failure("cannot read candles from " + path + ": " + e.what());
  }
}

Json object_option(const Options& options, std::string_view name) {
  auto value = options.get_json(name);
  if (!value || value->is_null()) return Json::object();
  if (!value->is_object())
    throw UsageError("option '--" + std::string(name) + "' needs a JSON object");
  return *value;
}

Json list_option(const Options& options, std::string_view name) {
  auto value = options.get_json(name);
  if (!value) return Json::array();
  if (!value->is_array())
    throw UsageError("option '--" + std::string(name) + "' needs a JSON list");
  return *value;
}

strategy::ExtraData extra_from(const Json& object) {
  strategy::ExtraData extra;
  for (const auto& item : object.items()) extra.set(item.key(), item.value());
  return extra;
}

int score(const Options& options, std::ostream& out) {
  const std::string name = options.require("block");
  const std::string data = options.require("data");
  const Json params = object_option(options, "params");
  const strategy::ExtraData extra = extra_from(object_option(options, "extra"));
  const auto from_opt = options.get_index("from");
  const auto to_opt = options.get_index("to");

  std::unique_ptr<strategy::SignalBlock> block;
  try {
    block = strategy::build_block(name, params);
  } catch (const std::invalid_argument& e) {
    throw Failure(e.what());
  }
  const parquet::Candles candles = load(data);
  const std::size_t n = candles.size();
  const std::size_t from = from_opt.value_or(0);
  const std::size_t to = to_opt.value_or(n);
  if (to > n) {
    throw Failure("--to " + std::to_string(to) + " is beyond the " + std::to_string(n) +
                  " bars of " + data);
  }
  if (from > to) {
    throw Failure("--from " + std::to_string(from) + " is after --to " + std::to_string(to));
  }

  const strategy::Bars bars(candles.h, candles.l, candles.c, candles.t);
  for (std::size_t i = from; i < to; ++i) {
    const strategy::SignalScore s = block->evaluate(i, bars, extra);
    Json line = Json::object();
    line["i"] = i;
    line["t"] = candles.t[i];
    line["score"] = s.score;
    line["direction"] = s.direction ? Json(*s.direction) : Json(nullptr);
    line["explanation"] = s.explanation;
    line["metadata"] = s.metadata;
    write_line(out, line);
  }
  return kExitOk;
}

void write_signal(std::ostream& out, std::size_t i, std::int64_t t,
                  const strategy::StrategySignal& s) {
  Json line = Json::object();
  line["i"] = i;
  line["t"] = t;
  line["side"] = s.side;
  line["entry"] = s.entry;
  line["stop_loss"] = s.stop_loss;
  line["take_profit"] = s.take_profit;
  line["rr"] = s.rr;
  line["confidence"] = s.confidence;
  line["reason"] = s.reason;
  write_line(out, line);
}

// Feeds the whole series to the strategy and prints its signals.
void run_strategy(strategy::Strategy& strat, const market::BarSeries& series, bool prefix,
                  std::ostream& out) {
  auto emit = [&](std::size_t i, const strategy::StrategySignal& s) {
    write_signal(out, i, series.t[i], s);
    return true;
  };
  if (!prefix && strat.has_iter_signals()) {
    strat.iter_signals(series.h, series.l, series.c, emit);
    return;
  }
  const strategy::Bars all(series.h, series.l, series.c, series.t);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (auto s = strat.generate(all.prefix(i + 1))) emit(i, *s);
  }
}

market::BarSeries five_minute(parquet::Candles candles) {
  market::BarSeries s;
  s.h = std::move(candles.h);
  s.l = std::move(candles.l);
  s.c = std::move(candles.c);
  s.t = std::move(candles.t);
  return s;
}

int signals(const Options& options, std::ostream& out) {
  const std::string type = options.require("type");
  const std::string data = options.require("data");
  const Json params = object_option(options, "params");
  const bool prefix = options.has("prefix");
  const bool is_pipeline = strategy::resolve_alias(type) == "pipeline";
  const bool is_composite = strategy::resolve_alias(type) == "composite";
  if (options.has("steps") && !is_pipeline) throw UsageError("--steps is for --type pipeline only");
  if (options.has("blocks") && !is_composite)
    throw UsageError("--blocks is for --type composite only");
  const Json steps = list_option(options, "steps");
  const Json blocks = list_option(options, "blocks");

  try {
    if (is_pipeline) {
      if (steps.empty()) throw Failure("a pipeline needs --steps (a non-empty list of steps)");
      strategy::SequentialPipeline pipeline =
          strategy::build_pipeline("pipeline", steps, strategy::pipeline_options_from_json(params));
      const market::BarSeries base = five_minute(load(data));
      const market::BarSeries hours = market::aggregate_5m_to_1h(base);
      const market::BarSeries days = market::aggregate_5m_to_1d(base);
      const strategy::Bars base_bars(base.h, base.l, base.c, base.t);
      pipeline.set_multi_tf_bars(base_bars, strategy::Bars(hours.h, hours.l, hours.c, hours.t),
                                 strategy::Bars(days.h, days.l, days.c, days.t));
      run_strategy(pipeline, base, prefix, out);
      return kExitOk;
    }
    if (is_composite) {
      if (blocks.empty()) throw Failure("a composite needs --blocks (a non-empty list of blocks)");
      strategy::CompositeStrategy composite = strategy::build_composite(blocks, params);
      run_strategy(composite, five_minute(load(data)), prefix, out);
      return kExitOk;
    }
    strategy::BuiltStrategy built = strategy::build_strategy(type, params);
    market::BarSeries series = five_minute(load(data));
    if (built.interval == "1h") series = market::aggregate_5m_to_1h(series);
    run_strategy(*built.strategy, series, prefix, out);
    return kExitOk;
  } catch (const std::invalid_argument& e) {
    throw Failure(e.what());
  }
}

// A funding cache file (`t`, `r`), read here rather than through the market
// module's reader, which sits with the network code: linking that would load
// the HTTP client's libraries into a tool that never goes online, and that
// loading is most of a short run's time.
std::pair<std::vector<std::int64_t>, std::vector<double>> read_funding(const std::string& path) {
  parquet::Table table = parquet::read_table(path, {"t", "r"});
  if (table.column("t").null_count() > 0 || table.column("r").null_count() > 0) {
    throw parquet::ParquetError(path + ": funding columns hold nulls");
  }
  return {table.int64("t"), table.doubles("r")};
}

double number_option(const Options& options, std::string_view name, double fallback) {
  auto text = options.get(name);
  if (!text) return fallback;
  auto v = pyfmt::parse_float(*text);
  if (!v) throw UsageError("option '--" + std::string(name) + "' needs a number, got '" + *text + "'");
  return *v;
}

std::int64_t integer_option(const Options& options, std::string_view name, std::int64_t fallback) {
  auto text = options.get(name);
  if (!text) return fallback;
  std::int64_t v = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, v);
  if (ec != std::errc() || ptr != end) {
    throw UsageError("option '--" + std::string(name) + "' needs an integer, got '" + *text + "'");
  }
  return v;
}

int backtest(const Options& options, std::ostream& out) {
  backtest::BacktestRequest request;
  request.strategy_type = options.require("type");
  const std::string data = options.require("data");
  const bool is_pipeline = request.strategy_type == "pipeline";
  if (options.has("steps") && !is_pipeline) throw UsageError("--steps is for --type pipeline only");
  request.params = object_option(options, "params");
  request.steps = list_option(options, "steps");
  request.leverage = integer_option(options, "leverage", request.leverage);
  request.margin = number_option(options, "margin", request.margin);
  request.taker_fee_pct = number_option(options, "fee-pct", request.taker_fee_pct);
  request.slippage_pct = number_option(options, "slippage-pct", request.slippage_pct);
  request.oos_frac = number_option(options, "oos-frac", request.oos_frac);
  const bool with_trades = options.has("trades");
  if (is_pipeline && request.steps.empty()) {
    throw Failure("a pipeline needs --steps (a non-empty list of steps)");
  }

  backtest::BacktestPlan plan = [&] {
    try {
      return backtest::BacktestPlan::make(request, std::nullopt, "pipeline");
    } catch (const backtest::BacktestValidationError& e) {
      throw Failure(e.what());
    }
  }();

  parquet::Candles candles;
  try {
    candles = parquet::read_price_candles(data);
  } catch (const std::exception& e) {
    throw Failure("cannot read candles from " + data + ": " + e.what());
  }
  market::BarSeries series = five_minute(std::move(candles));
  if (plan.interval() == "1h" && series.size() >= 2 && series.t[1] - series.t[0] < market::kHourMs) {
    series = market::aggregate_5m_to_1h(series);
  }

  backtest::FundingRates funding;
  if (auto path = options.get("funding")) {
    try {
      auto [times, rates] = read_funding(*path);
      funding = backtest::FundingRates(std::move(times), std::move(rates));
    } catch (const std::exception& e) {
      throw Failure("cannot read funding rates from " + *path + ": " + e.what());
    }
  }

  backtest::BacktestRun result;
  try {
    result = plan.run(series, funding);
  } catch (const backtest::BacktestValidationError& e) {
    throw Failure(e.what());
  }
  Json j = Json::object();
  j["summary"] = backtest::to_json(result.summary);
  j["equity_curve"] = backtest::to_json(result.equity_curve);
  if (with_trades) j["trades_detail"] = backtest::to_json(result.trades);
  j["oos"] = backtest::to_json(result.oos);
  write_line(out, j);
  return kExitOk;
}

}  // namespace

int run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  static constexpr std::array<OptionDef, 7> kScoreOptions = {{{"block", true},
                                                              {"params", true},
                                                              {"extra", true},
                                                              {"data", true},
                                                              {"from", true},
                                                              {"to", true},
                                                              {"help", false}}};
  static constexpr std::array<OptionDef, 7> kSignalsOptions = {{{"type", true},
                                                                {"params", true},
                                                                {"steps", true},
                                                                {"blocks", true},
                                                                {"data", true},
                                                                {"prefix", false},
                                                                {"help", false}}};
  static constexpr std::array<OptionDef, 12> kBacktestOptions = {{{"type", true},
                                                                  {"params", true},
                                                                  {"steps", true},
                                                                  {"data", true},
                                                                  {"funding", true},
                                                                  {"leverage", true},
                                                                  {"margin", true},
                                                                  {"fee-pct", true},
                                                                  {"slippage-pct", true},
                                                                  {"oos-frac", true},
                                                                  {"trades", false},
                                                                  {"help", false}}};
  if (args.empty()) {
    err << "orvex-cli: missing command\n\n" << kMainHelp;
    return kExitUsage;
  }
  const std::string& command = args.front();
  if (command == "--help" || command == "-h" || command == "help") {
    out << kMainHelp;
    return kExitOk;
  }
  const std::span<const std::string> rest = args.subspan(1);
  const bool wants_help = std::any_of(
      rest.begin(), rest.end(), [](const std::string& a) { return a == "--help" || a == "-h"; });
  try {
    if (command == "score") {
      if (wants_help) {
        out << kScoreHelp;
        return kExitOk;
      }
      return score(Options(rest, kScoreOptions), out);
    }
    if (command == "signals") {
      if (wants_help) {
        out << kSignalsHelp;
        return kExitOk;
      }
      return signals(Options(rest, kSignalsOptions), out);
    }
    if (command == "backtest") {
      if (wants_help) {
        out << kBacktestHelp;
        return kExitOk;
      }
      return backtest(Options(rest, kBacktestOptions), out);
    }
    err << "orvex-cli: unknown command '" << command << "'\n\n" << kMainHelp;
    return kExitUsage;
  } catch (const UsageError& e) {
    err << "orvex-cli " << command << ": " << e.what() << "\n(see 'orvex-cli " << command
        << " --help')\n";
    return kExitUsage;
  } catch (const Failure& e) {
    err << "orvex-cli " << command << ": " << e.what() << '\n';
    return kExitFailure;
  } catch (const std::exception& e) {
    err << "orvex-cli " << command << ": " << e.what() << '\n';
    return kExitFailure;
  }
}

}  // namespace orvex::cli
