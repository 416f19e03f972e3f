#pragma once
// Stored 5-minute candle files for the review and chart tests.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "parquet/candles.hpp"

namespace orvex::ai::testing {

struct Bar {
  std::int64_t t;
  double o, h, l, c;
};

inline void write_bars(const std::filesystem::path& file, const std::vector<Bar>& bars) {
  parquet::Candles k;
  for (const Bar& b : bars) {
    k.t.push_back(b.t);
    k.o.push_back(b.o);
    k.h.push_back(b.h);
    k.l.push_back(b.l);
    k.c.push_back(b.c);
    k.v.push_back(1.0);
  }
  std::filesystem::create_directories(file.parent_path());
  parquet::write_candles(file, k);
}

inline constexpr std::int64_t kFiveMinutes = 300'000;

// `n` flat bars at `price` from `t0`, five minutes apart.
inline std::vector<Bar> flat_bars(std::int64_t t0, std::size_t n, double price) {
  std::vector<Bar> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back({t0 + static_cast<std::int64_t>(i) * kFiveMinutes, price, price + 1.0, price - 1.0, price});
  return out;
}

}  // namespace orvex::ai::testing
