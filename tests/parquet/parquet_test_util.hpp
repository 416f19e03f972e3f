#pragma once
// Helpers shared by the Parquet tests: exact table comparison, CSV parsing
// and the independent readers of the shared pqdump tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <charconv>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "parquet/parquet.hpp"
#include "test_support.hpp"

namespace orvex::parquet::test {

// Compares everything a reader must reproduce: names, types, nullability,
// null positions and values, doubles by bit pattern (NaN, -0.0 included).
inline void expect_same_table(const Table& want, const Table& got) {
  ASSERT_EQ(want.num_rows, got.num_rows);
  ASSERT_EQ(want.columns.size(), got.columns.size());
  for (std::size_t i = 0; i < want.columns.size(); ++i) {
    const Column& a = want.columns[i];
    const Column& b = got.columns[i];
    SCOPED_TRACE("column " + a.name);
    ASSERT_EQ(a.name, b.name);
    ASSERT_EQ(a.type, b.type);
    EXPECT_EQ(a.nullable, b.nullable);
    EXPECT_EQ(a.timestamp_unit, b.timestamp_unit);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t r = 0; r < a.size(); ++r) {
      ASSERT_EQ(a.is_null(r), b.is_null(r)) << "row " << r;
      if (a.is_null(r)) continue;
      switch (a.type) {
        case Type::Int64: ASSERT_EQ(a.ints[r], b.ints[r]) << "row " << r; break;
        case Type::Double:
          ASSERT_EQ(std::bit_cast<std::uint64_t>(a.doubles[r]), std::bit_cast<std::uint64_t>(b.doubles[r]))
              << "row " << r << ": " << a.doubles[r] << " vs " << b.doubles[r];
          break;
        case Type::String: ASSERT_EQ(a.strings[r], b.strings[r]) << "row " << r; break;
      }
    }
  }
}

inline std::vector<std::string> split_csv_line(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, ',')) fields.push_back(field);
  if (!line.empty() && line.back() == ',') fields.emplace_back();
  return fields;
}

inline std::int64_t parse_int(const std::string& s) {
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) ADD_FAILURE() << "bad integer '" << s << "'";
  return v;
}

// Correctly rounded, so the result is bit-identical to the value printed.
inline double parse_double(const std::string& s) {
  double v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) ADD_FAILURE() << "bad double '" << s << "'";
  return v;
}

// Parses CSV text (header line first) into a table whose columns have the
// given types; an empty field is a null and makes its column nullable.
inline Table table_from_csv(const std::string& text, const std::vector<Type>& types) {
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  const std::vector<std::string> header = split_csv_line(line);
  EXPECT_EQ(header.size(), types.size());
  Table t;
  t.columns.resize(types.size());
  for (std::size_t i = 0; i < types.size(); ++i) {
    t.columns[i].name = header.at(i);
    t.columns[i].type = types[i];
  }
  std::vector<std::vector<std::uint8_t>> valid(types.size());
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const std::vector<std::string> f = split_csv_line(line);
    EXPECT_EQ(f.size(), types.size()) << line;
    for (std::size_t i = 0; i < types.size() && i < f.size(); ++i) {
      Column& c = t.columns[i];
      const bool null = f[i].empty();
      valid[i].push_back(null ? 0 : 1);
      switch (c.type) {
        case Type::Int64: c.ints.push_back(null ? 0 : parse_int(f[i])); break;
        case Type::Double: c.doubles.push_back(null ? 0.0 : parse_double(f[i])); break;
        case Type::String: c.strings.push_back(f[i]); break;
      }
    }
    ++t.num_rows;
  }
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (std::find(valid[i].begin(), valid[i].end(), 0) != valid[i].end()) {
      t.columns[i].nullable = true;
      t.columns[i].valid = std::move(valid[i]);
    }
  }
  return t;
}

// The shared pqdump tool (independent Parquet readers, Node.js), only when
// asked for (ORVEX_PQDUMP_TESTS=1) and already installed, so that a test
// never reaches the network.
inline std::optional<std::filesystem::path> pqdump_tool() {
  namespace fs = std::filesystem;
  const char* wanted = std::getenv("ORVEX_PQDUMP_TESTS");
  if (wanted == nullptr || std::string(wanted) != "1") return std::nullopt;
  const auto fixtures = orvex::testing::shared_fixtures_dir();
  if (!fixtures) return std::nullopt;
  const fs::path tool = fixtures->parent_path() / "tools" / "pqdump" / "pqdump";
  if (!fs::exists(tool) || std::system("command -v node >/dev/null 2>&1") != 0) return std::nullopt;
  // The tool installs its packages on first use; only use it once installed.
  fs::path cache;
  if (const char* c = std::getenv("PQDUMP_CACHE")) {
    cache = c;
  } else if (const char* x = std::getenv("XDG_CACHE_HOME")) {
    cache = fs::path(x) / "orvex-pqdump";
  } else if (const char* h = std::getenv("HOME")) {
    cache = fs::path(h) / ".cache" / "orvex-pqdump";
  }
  if (cache.empty() || !fs::exists(cache / ".ready")) return std::nullopt;
  return tool;
}

// `pqdump MODE FILE`'s standard output; the tool must succeed.
inline std::string run_pqdump(const std::filesystem::path& tool, const std::string& mode,
                              const std::filesystem::path& file) {
  const std::string cmd = "'" + tool.string() + "' " + mode + " '" + file.string() + "' 2>/dev/null";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd;
  return out;
}

}  // namespace orvex::parquet::test
