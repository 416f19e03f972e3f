#pragma once
// The live candle files `<COIN>_5m.parquet` in the data directory: what the
// feed preloads at start, and where it appends the candles that close while
// it runs, so trade reviews and charts read recent history.
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "parquet/candles.hpp"

namespace orvex::market {

// `<COIN>_5m.parquet` in `data_dir`; throws std::invalid_argument for a coin
// that could name a file outside it.
std::filesystem::path live_candle_path(const std::filesystem::path& data_dir, std::string_view coin);

// Merges closed candles into the file and replaces it atomically; returns
// the rows the file holds afterwards. A missing file is created with
// columns t (int64), o, h, l, c, v (double). An existing one keeps its
// columns as they are (order, nullability, the unit of a timestamp `t`, a
// missing `v`); a nullable column the candles do not fill gets nulls, and a
// NaN volume becomes a null where `v` is nullable. On an open time present
// in both, the given candle replaces the file's row (the file's newest row
// may have been written while that candle was still forming); rows end
// sorted by `t`, each time once. Throws (parquet::ParquetError and the like)
// when the file cannot be read, lacks a price column, has another required
// column, or cannot be written; the file is then left as it was. Writes of
// one file are serialised within the process. Blocking: worker threads only.
std::size_t append_candle_file(const std::filesystem::path& path, const parquet::Candles& candles);

}  // namespace orvex::market
