/*
 * Validates and parses a search request into a SearchConfig, then runs the genetic search over
 * bars already loaded. run_search checks the configuration and bar count and builds a Search,
 * whose run() draws a random population and, each generation, scores the unscored candidates and
 * breeds the next one. Each gene's score series is computed once over the in-sample bars, cached
 * under its gene key with the generation that last used it, and evicted least recently used first
 * when the cache passes its byte budget. Scored candidates live in scored_, with index_ mapping
 * canonical key to position, so a duplicate is never rescored. finish() ranks every candidate,
 * keeps distinct top ones, re-runs them on all bars for out-of-sample verdicts and assembles the
 * result, including the deflated Sharpe.
 */
#include "search/genetic_search.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <map>
#include <memory>
#include <set>

#include "backtest/backtester.hpp"
#include "core/pyfmt.hpp"
#include "search/column_composite.hpp"
#include "search/fitness.hpp"
#include "search/genome.hpp"
#include "strategy/block_registry.hpp"
#include "strategy/composite.hpp"

namespace orvex::search {
namespace {

// Together with kBarMs this turns bar counts into days: 86,400,000 / 300,000 = 288 bars a day.
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kBarMs = 300'000;
// 2^53 − 1 = 9007199254740991, the largest integer a double holds exactly; it matches the bound in
// validate's message.
constexpr std::uint64_t kMaxSeed = (std::uint64_t{1} << 53) - 1;
constexpr std::size_t kRegistryBlocks = 24;
// Score series kept between generations; beyond this the least recently
// used go (and are recomputed, identically, if a later candidate needs them).
constexpr std::size_t kColumnBudgetBytes = std::size_t{192} << 20;
// Probabilities passed to chance(): with probability 0.8 a child is the crossover of its parents,
// otherwise a copy of the first; then, with probability 0.4, it is mutated.
constexpr double kCrossoverRate = 0.8;
constexpr double kMutationRate = 0.4;
// Tournament size: three ranks are drawn with replacement and the best-ranked of them wins.
constexpr std::size_t kTournament = 3;

bool is_int(const Json& v) {
  if (v.is_number_integer()) return true;
  return v.is_number_float() && std::isfinite(v.get<double>()) && std::floor(v.get<double>()) == v.get<double>() &&
         std::fabs(v.get<double>()) < 9.0e15;
}

// An unsigned value above INT64_MAX saturates to INT64_MAX, so check_range reports it as out of
// range rather than seeing it wrap to a negative number. Floats are truncated, which is exact
// because is_int already required them whole.
std::int64_t as_int(const Json& v) {
  if (v.is_number_integer()) return v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX ? INT64_MAX : v.get<std::int64_t>();
  return static_cast<std::int64_t>(v.get<double>());
}

// ASCII letters, digits and '-' only, 1 to 32 characters.
bool valid_symbol(const std::string& s) {
  if (s.empty() || s.size() > 32) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
  });
}

// Bounds are inclusive: with lo 1 and hi 200, both 1 and 200 pass.
void check_range(std::vector<ConfigError>& errors, const char* field, std::int64_t v, std::int64_t lo, std::int64_t hi) {
  if (v < lo || v > hi) {
    errors.push_back({field, std::string(field) + " 需为 " + std::to_string(lo) + " 到 " + std::to_string(hi) +
                                 " 之间的整数，收到 " + std::to_string(v)});
  }
}

}  // namespace

// Unset optional fields are written as JSON null, so the output always has all twelve keys.
Json to_json(const SearchConfig& c) {
  Json j = Json::object();
  j["symbol"] = c.symbol;
  j["days"] = c.days;
  j["generations"] = c.generations;
  j["population_size"] = c.population_size;
  j["min_blocks"] = c.min_blocks;
  j["max_blocks"] = c.max_blocks;
  j["rr_target"] = c.rr_target;
  j["max_hold_bars"] = c.max_hold_bars;
  j["leverage"] = c.leverage;
  j["margin"] = c.margin;
  j["enabled_block_names"] = c.enabled_block_names ? Json(*c.enabled_block_names) : Json(nullptr);
  j["random_seed"] = c.random_seed ? Json(*c.random_seed) : Json(nullptr);
  return j;
}

// Runs every check and collects each failing field instead of stopping at the first, adding at
// most one error per field.
std::vector<ConfigError> validate(const SearchConfig& c) {
  std::vector<ConfigError> e;
  if (!valid_symbol(c.symbol)) e.push_back({"symbol", "symbol 需为 1 到 32 个字母、数字或 '-'"});
  // A day is 288 bars, fewer than a search needs (kMinBars).
  check_range(e, "days", c.days, 2, 365);
  check_range(e, "generations", c.generations, 1, 200);
  check_range(e, "population_size", c.population_size, 4, 500);
  check_range(e, "min_blocks", c.min_blocks, 1, static_cast<std::int64_t>(kRegistryBlocks));
  // Checked against min_blocks as given: min_blocks 3 with max_blocks 2 fails here even though
  // each value lies within 1..24.
  if (c.max_blocks < c.min_blocks || c.max_blocks > static_cast<std::int64_t>(kRegistryBlocks)) {
    e.push_back({"max_blocks", "max_blocks 需在 min_blocks（" + std::to_string(c.min_blocks) + "）到 " +
                                   std::to_string(kRegistryBlocks) + " 之间，收到 " + std::to_string(c.max_blocks)});
  }
  // Written as a negation so that NaN fails too, since every comparison with NaN is false.
  if (!(c.rr_target > 0.0 && c.rr_target <= 20.0)) {
    e.push_back({"rr_target", "rr_target 需在 (0, 20] 内，收到 " + pyfmt::repr(c.rr_target)});
  }
  check_range(e, "max_hold_bars", c.max_hold_bars, 1, 2000);
  check_range(e, "leverage", c.leverage, 1, 100);
  if (!(c.margin > 0.0 && c.margin <= 1e7)) {
    e.push_back({"margin", "margin 需在 (0, 10000000] 内，收到 " + pyfmt::repr(c.margin)});
  }
  if (c.enabled_block_names) {
    const auto& names = *c.enabled_block_names;
    if (names.empty()) {
      e.push_back({"enabled_block_names", "enabled_block_names 不能为空列表（null 表示全部积木）"});
    } else {
      // Only the first unknown name is reported. The count against min_blocks uses distinct names,
      // so ["a", "a"] counts as one block.
      std::string unknown;
      const std::vector<const strategy::BlockMeta*> metas = strategy::list_block_meta();
      std::set<std::string> distinct;
      for (const std::string& n : names) {
        distinct.insert(n);
        const bool known = std::any_of(metas.begin(), metas.end(),
                                       [&n](const strategy::BlockMeta* m) { return m->name == n; });
        if (!known && unknown.empty()) unknown = n;
      }
      if (!unknown.empty()) {
        e.push_back({"enabled_block_names", "未知积木: " + unknown});
      } else if (static_cast<std::int64_t>(distinct.size()) < c.min_blocks) {
        e.push_back({"enabled_block_names", "可用积木（" + std::to_string(distinct.size()) + " 个）少于 min_blocks（" +
                                                std::to_string(c.min_blocks) + "）"});
      }
    }
  }
  // The field is unsigned, so only the upper bound needs checking.
  if (c.random_seed && *c.random_seed > kMaxSeed) {
    e.push_back({"random_seed", "random_seed 需为 0 到 9007199254740991 之间的整数"});
  }
  return e;
}

// Starts from the defaults and overwrites each key that is present and not null; absent or null
// keys keep their default. Errors are appended to `errors`, and the config is returned even when
// some were found.
SearchConfig config_from_json(const Json& body, std::vector<ConfigError>& errors) {
  SearchConfig c;
  // A non-object body gives a single error, and the defaults come back without any further checks.
  if (!body.is_object()) {
    errors.push_back({"body", "请求体需为 JSON 对象"});
    return c;
  }
  // A field whose kind was wrong keeps its default; recording it lets the final validate pass skip
  // that field so it gets only one message.
  std::set<std::string> wrong;  // fields whose kind was wrong: no range message for them
  // Treats null exactly like an absent key.
  auto present = [&body](const char* key) -> const Json* {
    auto it = body.find(key);
    return it == body.end() || it->is_null() ? nullptr : &*it;
  };
  auto read_int = [&](const char* key, std::int64_t& out) {
    if (const Json* v = present(key)) {
      if (is_int(*v)) {
        out = as_int(*v);
      } else {
        errors.push_back({key, std::string(key) + " 需为整数，收到 " + dump_json(*v)});
        wrong.insert(key);
      }
    }
  };
  auto read_number = [&](const char* key, double& out) {
    if (const Json* v = present(key)) {
      if (v->is_number()) {
        out = v->get<double>();
      } else {
        errors.push_back({key, std::string(key) + " 需为数字，收到 " + dump_json(*v)});
        wrong.insert(key);
      }
    }
  };
  if (const Json* v = present("symbol")) {
    if (v->is_string()) {
      c.symbol = v->get<std::string>();
    } else {
      errors.push_back({"symbol", "symbol 需为文本，收到 " + dump_json(*v)});
      wrong.insert("symbol");
    }
  }
  read_int("days", c.days);
  read_int("generations", c.generations);
  read_int("population_size", c.population_size);
  read_int("min_blocks", c.min_blocks);
  read_int("max_blocks", c.max_blocks);
  read_number("rr_target", c.rr_target);
  read_int("max_hold_bars", c.max_hold_bars);
  read_int("leverage", c.leverage);
  read_number("margin", c.margin);
  if (const Json* v = present("enabled_block_names")) {
    // Every element must be a string; repeats are dropped while the order of first occurrence is
    // kept.
    const bool texts = v->is_array() && std::all_of(v->begin(), v->end(), [](const Json& x) { return x.is_string(); });
    if (texts) {
      std::vector<std::string> names;
      for (const Json& x : *v) {
        const auto n = x.get<std::string>();
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
      }
      c.enabled_block_names = std::move(names);
    } else {
      errors.push_back({"enabled_block_names", "enabled_block_names 需为积木名称列表或 null"});
      wrong.insert("enabled_block_names");
    }
  }
  // Accepts non-negative JSON integers, either unsigned or signed, or whole non-negative floats
  // that pass is_int; negative, fractional and non-numeric values are rejected.
  if (const Json* v = present("random_seed")) {
    if (v->is_number_integer() && (v->is_number_unsigned() || v->get<std::int64_t>() >= 0)) {
      c.random_seed = v->get<std::uint64_t>();
    } else if (is_int(*v) && v->get<double>() >= 0.0) {
      c.random_seed = static_cast<std::uint64_t>(v->get<double>());
    } else {
      errors.push_back({"random_seed", "random_seed 需为非负整数或 null"});
      wrong.insert("random_seed");
    }
  }
  // Range errors from validate are kept only for fields whose kind was right.
  for (ConfigError& e : validate(c)) {
    if (wrong.count(e.field) == 0) errors.push_back(std::move(e));
  }
  return c;
}

// Holds out floor(bars × kOosFrac) bars at the end: 1000 bars give 300 held out and 700 in sample,
// and 1001 bars give floor(300.3) = 300 held out and 701 in sample.
std::size_t in_sample_bars(std::size_t bars) {
  return bars - static_cast<std::size_t>(std::floor(static_cast<double>(bars) * kOosFrac));
}

namespace {

// One scored candidate.
struct Scored {
  Candidate candidate;
  std::string key;
  Fitness fitness;
  std::vector<double> returns;
  Json in_sample;
  std::int64_t trades = 0;
  // Sum of the entry bar indexes and the total net PnL; together with `trades` they form the
  // signature finish() uses to drop candidates that trade identically.
  std::uint64_t entry_sum = 0;
  double net = 0.0;
};

// A cached score series and the last generation that used it, which evict() orders by.
struct ColumnSlot {
  std::shared_ptr<const ScoreColumn> column;
  std::int64_t last_used = 0;
};

class Search {
 public:
  // Holds references to config, data and hooks, so all three must outlive the Search. The
  // in-sample spans and the ATR are taken once from the first is_bars_ bars, so the held-out bars
  // stay unread until finish().
  Search(const SearchConfig& config, std::uint64_t seed, const SearchData& data, const SearchHooks& hooks)
      : config_(config),
        seed_(seed),
        data_(data),
        hooks_(hooks),
        genome_(block_choices(config.enabled_block_names.value_or(std::vector<std::string>{})),
                static_cast<int>(config.min_blocks), static_cast<int>(config.max_blocks)),
        rng_(seed),
        backtester_(backtest::CostModel(kTakerFeePct, kSlippagePct), data.funding) {
    const std::size_t n = data_.bars.size();
    is_bars_ = in_sample_bars(n);
    const auto& b = data_.bars;
    is_h_ = std::span<const double>(b.h).first(is_bars_);
    is_l_ = std::span<const double>(b.l).first(is_bars_);
    is_c_ = std::span<const double>(b.c).first(is_bars_);
    is_t_ = std::span<const std::int64_t>(b.t).first(is_bars_);
    atr_ = atr_column(is_h_, is_l_, is_c_);
    shape_.rr_target = config.rr_target;
    shape_.max_hold_bars = static_cast<int>(config.max_hold_bars);
    // Example: 700 in-sample bars × 300,000 / 86,400,000 ≈ 2.43 days, which feeds min_trades_for.
    const double is_days = static_cast<double>(is_bars_) * kBarMs / kDayMs;
    const double oos_days = static_cast<double>(n - is_bars_) * kBarMs / kDayMs;
    min_trades_ = min_trades_for(is_days);
    min_oos_trades_ = min_oos_trades_for(oos_days);
  }

  // Builds the starting population, then runs evaluate and breeding once per generation. The last
  // generation stops before breeding, so finish() never meets an unevaluated population.
  Json run() {
    const auto population_size = static_cast<std::size_t>(config_.population_size);
    std::vector<Candidate> population;
    std::set<std::string> seen;
    while (population.size() < population_size) {
      Candidate c = genome_.random(rng_);
      // Redraws up to 10 times while the key repeats; after that a duplicate may still enter, and
      // evaluate scores it only once.
      for (int tries = 0; tries < 10 && seen.count(genome_.key(c)) != 0; ++tries) c = genome_.random(rng_);
      seen.insert(genome_.key(c));
      population.push_back(std::move(c));
    }
    for (std::int64_t gen = 1; gen <= config_.generations; ++gen) {
      generation_ = gen;
      report("搜索中");
      evaluate(population, gen);
      report("搜索中");
      if (gen == config_.generations) break;
      population = next_generation(population);
      // Runs after breeding. Columns touched in this generation carry last_used == gen, so evict
      // never drops them.
      evict(gen);
    }
    return finish();
  }

 private:
  // Stores the phase so that the per-candidate progress in evaluate can repeat it; best_fitness is
  // sent only once something has been scored.
  void report(const std::string& phase) {
    phase_ = phase;
    if (!hooks_.progress) return;
    SearchProgress p;
    p.phase = phase;
    p.generation = generation_;
    p.generations = config_.generations;
    p.evaluated = evaluated_.load();
    if (!scored_.empty()) p.best_fitness = best_fitness_;
    hooks_.progress(p);
  }

  bool cancelled() const { return hooks_.cancelled && hooks_.cancelled(); }

  // body(i) for every i, in parallel when the hooks allow; the first failure
  // (in index order) is rethrown, a cancel becomes SearchCancelled.
  void for_each(std::size_t count, const std::function<void(std::size_t)>& body) {
    std::vector<std::exception_ptr> failures(count);
    std::atomic<bool> stopped{false};
    auto guarded = [&](std::size_t i) {
      if (stopped.load() || cancelled()) {
        stopped = true;
        return;
      }
      try {
        body(i);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    };
    if (hooks_.parallel) {
      hooks_.parallel(count, guarded);
    } else {
      for (std::size_t i = 0; i < count; ++i) guarded(i);
    }
    if (stopped.load()) throw SearchCancelled();
    for (const std::exception_ptr& e : failures) {
      if (e) std::rethrow_exception(e);
    }
  }

  // Computes the missing score series first and the candidate backtests second, because score()
  // reads the series from columns_.
  void evaluate(const std::vector<Candidate>& population, std::int64_t gen) {
    // Candidates never scored, first occurrence each, in population order.
    std::vector<const Candidate*> pending;
    std::vector<std::string> pending_keys;
    std::set<std::string> queued;
    for (const Candidate& c : population) {
      std::string key = genome_.key(c);
      // Skips keys that were already scored and repeats within this population.
      if (index_.count(key) != 0 || !queued.insert(key).second) continue;
      pending.push_back(&c);
      pending_keys.push_back(std::move(key));
    }
    // Their missing score series, in order of first use.
    std::vector<const Gene*> genes;
    std::vector<std::string> gene_keys;
    std::set<std::string> wanted;
    // Scans the whole population, not only the pending candidates, so series reused by
    // already-scored candidates are also marked with this generation, and series evicted earlier
    // are recomputed.
    for (const Candidate& c : population) {
      for (const Gene& g : c.genes) {
        std::string k = genome_.gene_key(g);
        auto it = columns_.find(k);
        if (it != columns_.end()) {
          it->second.last_used = gen;
          continue;
        }
        if (!wanted.insert(k).second) continue;
        genes.push_back(&g);
        gene_keys.push_back(std::move(k));
      }
    }
    // Each series is built in parallel into its own slot, and columns_ is written only afterwards
    // on this thread, so std::map is never modified concurrently.
    std::vector<std::shared_ptr<const ScoreColumn>> made(genes.size());
    for_each(genes.size(), [&](std::size_t i) {
      const Gene& g = *genes[i];
      made[i] = std::make_shared<const ScoreColumn>(
          compute_column(genome_.name_of(g), genome_.params_of(g), is_h_, is_l_, is_c_));
    });
    for (std::size_t i = 0; i < genes.size(); ++i) {
      column_bytes_ += made[i]->bytes();
      columns_[gene_keys[i]] = ColumnSlot{std::move(made[i]), gen};
    }

    std::vector<Scored> results(pending.size());
    // The bodies only read columns_; the shared counter is atomic, and best_fitness_ changes only
    // after all of them finish, so progress shows the previous generation's best.
    for_each(pending.size(), [&](std::size_t i) {
      results[i] = score(*pending[i], pending_keys[i]);
      const std::size_t done = evaluated_.fetch_add(1) + 1;
      if (hooks_.progress) {
        SearchProgress p;
        p.phase = phase_;
        p.generation = generation_;
        p.generations = config_.generations;
        p.evaluated = done;
        if (!scored_.empty()) p.best_fitness = best_fitness_;
        hooks_.progress(p);
      }
    });
    // Appended in pending order, so positions in scored_ and best_fitness_ do not depend on thread
    // scheduling.
    for (Scored& s : results) {
      if (scored_.empty() || s.fitness.value > best_fitness_) best_fitness_ = s.fitness.value;
      index_[s.key] = scored_.size();
      scored_.push_back(std::move(s));
    }
  }

  // Needs every gene's series in columns_; at() throws otherwise, and evaluate guarantees the
  // series exist. The backtest sees only the in-sample history, with 0.0 as the last setting where
  // finish() passes kOosFrac.
  Scored score(const Candidate& c, const std::string& key) const {
    std::vector<std::shared_ptr<const ScoreColumn>> cols;
    for (const Gene& g : c.genes) cols.push_back(columns_.at(genome_.gene_key(g)).column);
    ColumnComposite strat(std::move(cols), atr_, is_c_, shape_);
    const backtest::History history{is_h_, is_l_, is_c_, is_t_};
    const backtest::RunSettings settings{static_cast<int>(config_.leverage), config_.margin,
                                         static_cast<int>(config_.max_hold_bars), 0.0};
    const backtest::BacktestRun run = backtester_.run(history, strat, settings);
    Scored s;
    s.candidate = c;
    s.key = key;
    s.fitness = fitness_of(run.trades, is_bars_, config_.margin, run.summary.max_drawdown_pct, min_trades_);
    s.returns = trade_returns(run.trades, config_.margin);
    s.in_sample = segment_json(run.summary, run.trades, config_.margin, static_cast<std::int64_t>(is_bars_));
    s.trades = static_cast<std::int64_t>(run.trades.size());
    for (const backtest::TradeDetail& t : run.trades) {
      s.entry_sum += t.entry_i;
      s.net += t.net;
    }
    return s;
  }

  // Indexes of scored candidates, best first (ties by key).
  std::vector<std::size_t> ranked(const std::vector<std::size_t>& which) const {
    std::vector<std::size_t> out = which;
    std::sort(out.begin(), out.end(), [this](std::size_t a, std::size_t b) {
      const Scored& x = scored_[a];
      const Scored& y = scored_[b];
      if (x.fitness.value != y.fitness.value) return x.fitness.value > y.fitness.value;
      return x.key < y.key;
    });
    return out;
  }

  // Ranks the distinct scored members of this population, so order may be shorter than the
  // population when it held repeats.
  std::vector<Candidate> next_generation(const std::vector<Candidate>& population) {
    std::vector<std::size_t> members;
    std::set<std::size_t> distinct;
    for (const Candidate& c : population) {
      const std::size_t at = index_.at(genome_.key(c));
      if (distinct.insert(at).second) members.push_back(at);
    }
    const std::vector<std::size_t> order = ranked(members);
    const std::size_t size = population.size();
    std::vector<Candidate> next;
    std::set<std::string> seen;
    // Elite count: population 50 gives 5, and population 4 gives max(1, 0) = 1.
    const std::size_t elite = std::max<std::size_t>(1, size / 10);
    for (std::size_t k = 0; k < order.size() && next.size() < elite; ++k) {
      next.push_back(scored_[order[k]].candidate);
      seen.insert(scored_[order[k]].key);
    }
    auto tournament = [&]() -> const Candidate& {
      std::size_t best = order.size();
      // The starting value lies past every rank and is always replaced, since at least one draw is
      // made; the lowest drawn rank is the fittest.
      for (std::size_t k = 0; k < kTournament; ++k) best = std::min(best, draw(rng_, 0, order.size() - 1));
      return scored_[order[best]].candidate;
    };
    while (next.size() < size) {
      const Candidate& a = tournament();
      const Candidate& b = tournament();
      Candidate child = chance(rng_, kCrossoverRate) ? genome_.crossover(a, b, rng_) : a;
      if (chance(rng_, kMutationRate)) child = genome_.mutate(child, rng_);
      // A repeat is mutated up to 5 more times and then replaced by one fresh random candidate.
      for (int tries = 0; tries < 5 && seen.count(genome_.key(child)) != 0; ++tries) {
        child = genome_.mutate(child, rng_);
      }
      if (seen.count(genome_.key(child)) != 0) child = genome_.random(rng_);
      seen.insert(genome_.key(child));
      next.push_back(std::move(child));
    }
    return next;
  }

  // Runs only when over budget. Series unused this generation are dropped oldest first, ties by
  // key, until the total fits; if every series was used this generation, the cache may stay over
  // budget.
  void evict(std::int64_t gen) {
    if (column_bytes_ <= kColumnBudgetBytes) return;
    std::vector<std::pair<std::int64_t, std::string>> order;
    for (const auto& [key, slot] : columns_) {
      if (slot.last_used < gen) order.emplace_back(slot.last_used, key);
    }
    std::sort(order.begin(), order.end());
    for (const auto& [used, key] : order) {
      if (column_bytes_ <= kColumnBudgetBytes) break;
      column_bytes_ -= columns_.at(key).column->bytes();
      columns_.erase(key);
    }
  }

  Json finish() {
    std::vector<std::size_t> all(scored_.size());
    for (std::size_t k = 0; k < all.size(); ++k) all[k] = k;
    const std::vector<std::size_t> order = ranked(all);
    // The top candidates, one per distinct set of trades: a block that never
    // changes a signal does not make a second candidate.
    std::vector<std::size_t> top;
    std::set<std::tuple<std::int64_t, std::uint64_t, std::int64_t>> signatures;
    for (std::size_t at : order) {
      const Scored& s = scored_[at];
      // Net is rounded to 1e-4 USD, so candidates with the same trade count and entry sum whose
      // nets agree to that precision count as one; the higher-ranked one is kept.
      const auto sig = std::make_tuple(s.trades, s.entry_sum, static_cast<std::int64_t>(std::llround(s.net * 1e4)));
      if (!signatures.insert(sig).second) continue;
      top.push_back(at);
      if (top.size() == kTopCount) break;
    }

    report("样本外检验");
    const auto& b = data_.bars;
    const backtest::History full{b.h, b.l, b.c, b.t};
    // All bars with kOosFrac, so the backtester makes the same split as in_sample_bars.
    const backtest::RunSettings settings{static_cast<int>(config_.leverage), config_.margin,
                                         static_cast<int>(config_.max_hold_bars), kOosFrac};
    // These must match shape_ so that the built composite trades like the ColumnComposite scored
    // in sample.
    Json composite_settings = Json::object();
    composite_settings["threshold"] = shape_.threshold;
    composite_settings["direction_rule"] = "majority";
    composite_settings["rr_target"] = shape_.rr_target;
    composite_settings["max_hold_bars"] = shape_.max_hold_bars;
    composite_settings["sl_atr_mult"] = shape_.sl_atr_mult;
    std::vector<Json> entries(top.size());
    // The held-out bars are read here for the first time, by the composite
    // exactly as it would be saved and run.
    for_each(top.size(), [&](std::size_t i) {
      const Scored& s = scored_[top[i]];
      const Json blocks = genome_.blocks_json(s.candidate);
      strategy::CompositeStrategy composite = strategy::build_composite(blocks, composite_settings);
      const backtest::BacktestRun run = backtester_.run(full, composite, settings);
      // The out-of-sample trades are the tail of run.trades, starting from the first trade that
      // enters at bar is_bars_ or later.
      const auto first_oos = std::find_if(run.trades.begin(), run.trades.end(),
                                          [this](const backtest::TradeDetail& t) { return t.entry_i >= is_bars_; });
      const std::span<const backtest::TradeDetail> oos_trades(first_oos, run.trades.end());
      const std::vector<double> oos_returns = trade_returns(oos_trades, config_.margin);
      double oos_net = 0.0;
      for (const backtest::TradeDetail& t : oos_trades) oos_net += t.net;
      const Verdict v = verdict_of(s.returns, oos_returns, oos_net, min_oos_trades_);
      Json e = Json::object();
      e["rank"] = static_cast<std::int64_t>(i + 1);
      e["blocks"] = blocks;
      e["fitness"] = pyfmt::round(s.fitness.value, 6);
      e["in_sample"] = s.in_sample;
      // The summary comes from the backtester's own held-out segment, while the trade-based
      // figures come from the tail chosen above.
      e["out_of_sample"] = segment_json(run.oos.out_of_sample.summary, oos_trades, config_.margin,
                                        run.oos.out_of_sample.bars);
      e["verdict"] = v.code;
      e["verdict_label"] = v.label;
      entries[i] = std::move(e);
    });

    Json result = Json::object();
    Json list = Json::array();
    for (Json& e : entries) list.push_back(std::move(e));
    result["top_strategies"] = std::move(list);
    result["candidates_tried"] = scored_.size();
    result["generations_run"] = config_.generations;
    // order[0] is the best candidate; the value is null only when nothing was scored.
    result["best_fitness"] = scored_.empty() ? Json(nullptr) : Json(pyfmt::round(scored_[order[0]].fitness.value, 6));
    // V uses only candidates with at least two trades, while N counts every scored candidate.
    std::vector<double> trial_sharpes;
    for (const Scored& s : scored_) {
      if (s.returns.size() >= 2) trial_sharpes.push_back(s.fitness.sharpe);
    }
    const std::vector<double> best_returns = scored_.empty() ? std::vector<double>{} : scored_[order[0]].returns;
    result["deflated_sharpe"] = to_json(deflated_sharpe(best_returns, trial_sharpes, scored_.size()));
    result["seed"] = seed_;
    result["min_trades"] = min_trades_;
    result["min_oos_trades"] = min_oos_trades_;
    Json d = Json::object();
    d["symbol"] = data_.symbol;
    d["bars"] = b.size();
    d["in_sample_bars"] = is_bars_;
    d["out_of_sample_bars"] = b.size() - is_bars_;
    d["start_ts"] = b.t.front();
    // Timestamp of the first held-out bar, or one bar past the last bar when none is held out.
    d["split_at_ts"] = is_bars_ < b.size() ? b.t[is_bars_] : b.t.back() + kBarMs;
    d["end_ts"] = b.t.back();
    result["data"] = std::move(d);
    return result;
  }

  const SearchConfig& config_;
  std::uint64_t seed_;
  const SearchData& data_;
  const SearchHooks& hooks_;
  Genome genome_;
  Rng rng_;
  backtest::Backtester backtester_;
  std::size_t is_bars_ = 0;
  std::span<const double> is_h_, is_l_, is_c_;
  std::span<const std::int64_t> is_t_;
  std::vector<double> atr_;
  CompositeShape shape_;
  std::size_t min_trades_ = 0;
  std::size_t min_oos_trades_ = 0;

  // Keyed by gene key; column_bytes_ is the sum of bytes() over these slots.
  std::map<std::string, ColumnSlot> columns_;
  std::size_t column_bytes_ = 0;
  std::vector<Scored> scored_;
  // Canonical candidate key to its position in scored_.
  std::map<std::string, std::size_t> index_;
  // Meaningful only once scored_ is non-empty.
  double best_fitness_ = 0.0;
  // Atomic because the parallel scoring bodies increment it.
  std::atomic<std::size_t> evaluated_{0};
  std::int64_t generation_ = 0;
  std::string phase_;
};

}  // namespace

// Validates again because a configuration built in code never passes through config_from_json;
// only the first error's message is thrown.
Json run_search(const SearchConfig& config, std::uint64_t seed, const SearchData& data, const SearchHooks& hooks) {
  const std::vector<ConfigError> errors = validate(config);
  if (!errors.empty()) throw std::invalid_argument(errors.front().message);
  if (data.bars.size() < kMinBars) {
    throw std::invalid_argument("K线数据不足：" + std::to_string(data.bars.size()) + " 根（至少需要 " +
                                std::to_string(kMinBars) + " 根 5 分钟K线）");
  }
  Search search(config, seed, data, hooks);
  return search.run();
}

}  // namespace orvex::search
