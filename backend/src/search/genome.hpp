#pragma once
// Candidates of the strategy search and the genetic operators over them.
//
// A candidate is a set of registry blocks, each at most once, each with a full
// parameter object (every schema key set). Genes are kept in registry order,
// so two candidates holding the same blocks with the same parameters have one
// canonical key and are scored once. Parameters live on a small grid per
// schema key (up to five evenly spaced points between the schema's min and
// max, plus its default; every option of an enum): a bounded grid keeps the
// number of distinct block configurations, whose score series the search
// computes once each, small, and a perturbation is one step on it.
//
// Every random choice comes from the one std::mt19937_64 handed in, on one
// thread, so a seed gives the same candidates every time.
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace orvex::search {

using Rng = std::mt19937_64;

// One schema key's grid: the values a parameter may take, in ascending order
// (enum options in schema order), and the position of the default.
struct ParamGrid {
  std::string key;
  std::vector<Json> values;
  std::size_t default_index = 0;
};

// A block the search may use.
struct BlockChoice {
  std::string name;
  std::size_t registry_index = 0;
  std::vector<ParamGrid> grids;  // schema order
};

struct Gene {
  std::size_t block = 0;           // index into the search's BlockChoice list
  std::vector<std::size_t> grid{};  // chosen grid position per schema key

  bool operator==(const Gene&) const = default;
};

struct Candidate {
  std::vector<Gene> genes;  // ascending block index, each block once
};

// The blocks the search may draw from: `names` in registry order, or every
// registry block when `names` is empty. Throws std::invalid_argument
// ("未知积木: {name}") for a name the registry does not have.
std::vector<BlockChoice> block_choices(const std::vector<std::string>& names);

class Genome {
 public:
  // `min_blocks` <= `max_blocks`; max is cut to the number of choices.
  Genome(std::vector<BlockChoice> choices, int min_blocks, int max_blocks);

  const std::vector<BlockChoice>& choices() const { return choices_; }
  std::size_t min_blocks() const { return min_; }
  std::size_t max_blocks() const { return max_; }

  // A new random candidate: a size drawn evenly from min..max, distinct
  // blocks drawn evenly, each parameter its default with probability 1/2,
  // else a grid point drawn evenly.
  Candidate random(Rng& rng) const;
  // Union of the parents' blocks (a block in both takes either parent's
  // parameters), of which a random subset is kept, its size drawn evenly
  // between the smaller and the larger parent's size (within the bounds).
  Candidate crossover(const Candidate& a, const Candidate& b, Rng& rng) const;
  // One of: add a block, remove one, swap one for a block not in the set, or
  // move one parameter a step along its grid; only moves the bounds allow.
  Candidate mutate(const Candidate& c, Rng& rng) const;

  // "name{params}" of each gene, joined by ";": equal keys, equal strategies.
  std::string key(const Candidate& c) const;
  std::string gene_key(const Gene& g) const;
  // The block's parameter object of a gene (schema order).
  Json params_of(const Gene& g) const;
  const std::string& name_of(const Gene& g) const { return choices_[g.block].name; }
  // [{name, params}, ...]: what a composite is built from.
  Json blocks_json(const Candidate& c) const;

 private:
  Gene random_gene(std::size_t block, Rng& rng) const;
  void normalise(Candidate& c) const;

  std::vector<BlockChoice> choices_;
  std::size_t min_;
  std::size_t max_;
};

// An integer drawn evenly from [lo, hi].
std::size_t draw(Rng& rng, std::size_t lo, std::size_t hi);
// True with probability p.
bool chance(Rng& rng, double p);

}  // namespace orvex::search
