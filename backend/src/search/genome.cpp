#include "search/genome.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/pyfmt.hpp"
#include "strategy/block_registry.hpp"
#include "strategy/signal.hpp"

namespace orvex::search {
namespace {

constexpr int kGridSteps = 4;  // five evenly spaced points, ends included

ParamGrid grid_of(const std::string& key, const Json& descriptor) {
  ParamGrid g;
  g.key = key;
  const std::string type = descriptor.value("type", std::string());
  const Json& def = descriptor.at("default");
  if (type == "enum") {
    for (const Json& option : descriptor.at("options")) g.values.push_back(option);
  } else if (type == "int") {
    const auto lo = descriptor.at("min").get<std::int64_t>();
    const auto hi = descriptor.at("max").get<std::int64_t>();
    std::vector<std::int64_t> points{def.get<std::int64_t>()};
    for (int k = 0; k <= kGridSteps; ++k) {
      points.push_back(static_cast<std::int64_t>(
          std::llround(static_cast<double>(lo) + static_cast<double>(hi - lo) * k / kGridSteps)));
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    for (std::int64_t p : points) g.values.emplace_back(p);
  } else {
    const double lo = descriptor.at("min").get<double>();
    const double hi = descriptor.at("max").get<double>();
    std::vector<double> points{def.get<double>()};
    for (int k = 0; k <= kGridSteps; ++k) points.push_back(pyfmt::round(lo + (hi - lo) * k / kGridSteps, 4));
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    for (double p : points) g.values.emplace_back(p);
  }
  for (std::size_t k = 0; k < g.values.size(); ++k) {
    // An int default compares equal to its grid point whatever the JSON kind.
    if (g.values[k] == def) g.default_index = k;
  }
  return g;
}

}  // namespace

std::size_t draw(Rng& rng, std::size_t lo, std::size_t hi) {
  return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
}

bool chance(Rng& rng, double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < p; }

std::vector<BlockChoice> block_choices(const std::vector<std::string>& names) {
  const std::vector<const strategy::BlockMeta*> metas = strategy::list_block_meta();
  for (const std::string& n : names) {
    const bool known = std::any_of(metas.begin(), metas.end(),
                                   [&n](const strategy::BlockMeta* m) { return m->name == n; });
    if (!known) throw std::invalid_argument("未知积木: " + n);
  }
  std::vector<BlockChoice> out;
  for (std::size_t r = 0; r < metas.size(); ++r) {
    const strategy::BlockMeta& m = *metas[r];
    if (!names.empty() && std::find(names.begin(), names.end(), m.name) == names.end()) continue;
    BlockChoice c;
    c.name = m.name;
    c.registry_index = r;
    for (const auto& [key, descriptor] : m.params_schema.items()) c.grids.push_back(grid_of(key, descriptor));
    out.push_back(std::move(c));
  }
  return out;
}

Genome::Genome(std::vector<BlockChoice> choices, int min_blocks, int max_blocks)
    : choices_(std::move(choices)) {
  if (choices_.empty()) throw std::invalid_argument("没有可用的积木");
  if (min_blocks < 1 || max_blocks < min_blocks) {
    throw std::invalid_argument("积木数量范围无效");
  }
  max_ = std::min(static_cast<std::size_t>(max_blocks), choices_.size());
  min_ = static_cast<std::size_t>(min_blocks);
  if (min_ > max_) {
    throw std::invalid_argument("min_blocks 大于可用积木数（" + std::to_string(choices_.size()) + "）");
  }
}

Gene Genome::random_gene(std::size_t block, Rng& rng) const {
  Gene g;
  g.block = block;
  for (const ParamGrid& grid : choices_[block].grids) {
    g.grid.push_back(chance(rng, 0.5) ? grid.default_index : draw(rng, 0, grid.values.size() - 1));
  }
  return g;
}

void Genome::normalise(Candidate& c) const {
  std::sort(c.genes.begin(), c.genes.end(), [](const Gene& a, const Gene& b) { return a.block < b.block; });
}

Candidate Genome::random(Rng& rng) const {
  const std::size_t size = draw(rng, min_, max_);
  std::vector<std::size_t> pool(choices_.size());
  for (std::size_t k = 0; k < pool.size(); ++k) pool[k] = k;
  Candidate c;
  // A partial Fisher-Yates draw of `size` distinct blocks.
  for (std::size_t k = 0; k < size; ++k) {
    std::swap(pool[k], pool[draw(rng, k, pool.size() - 1)]);
    c.genes.push_back(random_gene(pool[k], rng));
  }
  normalise(c);
  return c;
}

Candidate Genome::crossover(const Candidate& a, const Candidate& b, Rng& rng) const {
  std::vector<Gene> uni;
  std::size_t i = 0, j = 0;
  while (i < a.genes.size() || j < b.genes.size()) {
    if (j == b.genes.size() || (i < a.genes.size() && a.genes[i].block < b.genes[j].block)) {
      uni.push_back(a.genes[i++]);
    } else if (i == a.genes.size() || b.genes[j].block < a.genes[i].block) {
      uni.push_back(b.genes[j++]);
    } else {
      uni.push_back(chance(rng, 0.5) ? a.genes[i] : b.genes[j]);
      ++i;
      ++j;
    }
  }
  const std::size_t lo = std::clamp(std::min(a.genes.size(), b.genes.size()), min_, max_);
  const std::size_t hi = std::clamp(std::max(a.genes.size(), b.genes.size()), lo, max_);
  const std::size_t size = std::min(draw(rng, lo, hi), uni.size());
  Candidate c;
  for (std::size_t k = 0; k < size; ++k) {
    std::swap(uni[k], uni[draw(rng, k, uni.size() - 1)]);
    c.genes.push_back(uni[k]);
  }
  normalise(c);
  return c;
}

Candidate Genome::mutate(const Candidate& c, Rng& rng) const {
  enum Op { kAdd, kRemove, kSwap, kPerturb };
  std::vector<Op> ops;
  const bool spare = c.genes.size() < choices_.size();
  if (c.genes.size() < max_ && spare) ops.push_back(kAdd);
  if (c.genes.size() > min_) ops.push_back(kRemove);
  if (spare && !c.genes.empty()) ops.push_back(kSwap);
  std::vector<std::size_t> tunable;
  for (std::size_t k = 0; k < c.genes.size(); ++k) {
    if (!c.genes[k].grid.empty()) tunable.push_back(k);
  }
  if (!tunable.empty()) ops.push_back(kPerturb);
  if (ops.empty()) return c;

  Candidate out = c;
  auto unused_block = [&]() {
    std::vector<std::size_t> free;
    for (std::size_t b = 0; b < choices_.size(); ++b) {
      const bool used = std::any_of(out.genes.begin(), out.genes.end(), [b](const Gene& g) { return g.block == b; });
      if (!used) free.push_back(b);
    }
    return free[draw(rng, 0, free.size() - 1)];
  };
  switch (ops[draw(rng, 0, ops.size() - 1)]) {
    case kAdd:
      out.genes.push_back(random_gene(unused_block(), rng));
      break;
    case kRemove:
      out.genes.erase(out.genes.begin() + static_cast<std::ptrdiff_t>(draw(rng, 0, out.genes.size() - 1)));
      break;
    case kSwap: {
      const std::size_t at = draw(rng, 0, out.genes.size() - 1);
      out.genes[at] = random_gene(unused_block(), rng);
      break;
    }
    case kPerturb: {
      Gene& g = out.genes[tunable[draw(rng, 0, tunable.size() - 1)]];
      const std::size_t p = draw(rng, 0, g.grid.size() - 1);
      const std::size_t count = choices_[g.block].grids[p].values.size();
      if (count > 1) {
        std::size_t& pos = g.grid[p];
        const bool up = pos == 0 || (pos + 1 < count && chance(rng, 0.5));
        pos = up ? pos + 1 : pos - 1;
      }
      break;
    }
  }
  normalise(out);
  return out;
}

Json Genome::params_of(const Gene& g) const {
  Json p = Json::object();
  const std::vector<ParamGrid>& grids = choices_[g.block].grids;
  for (std::size_t k = 0; k < grids.size(); ++k) p[grids[k].key] = grids[k].values[g.grid[k]];
  return p;
}

std::string Genome::gene_key(const Gene& g) const { return name_of(g) + dump_json(params_of(g)); }

std::string Genome::key(const Candidate& c) const {
  std::string out;
  for (const Gene& g : c.genes) {
    if (!out.empty()) out += ";";
    out += gene_key(g);
  }
  return out;
}

Json Genome::blocks_json(const Candidate& c) const {
  Json out = Json::array();
  for (const Gene& g : c.genes) out.push_back(Json{{"name", name_of(g)}, {"params", params_of(g)}});
  return out;
}

}  // namespace orvex::search
