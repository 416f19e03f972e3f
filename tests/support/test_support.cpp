#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/env.hpp"

namespace orvex::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = fs::temp_directory_path() / ("orvex-test-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(
    std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
  for (const auto& [k, v] : vars) set(k, v);
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  if (!saved_.count(name)) saved_[name] = env::get(name);
  if (value) {
    env::set(name, *value);
  } else {
    env::unset(name);
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [k, v] : saved_) {
    if (v) {
      env::set(k, *v);
    } else {
      env::unset(k);
    }
  }
}

CapturedStdout::CapturedStdout() { ::testing::internal::CaptureStdout(); }

CapturedStdout::~CapturedStdout() {
  if (open_) ::testing::internal::GetCapturedStdout();
}

std::string CapturedStdout::take() {
  if (!open_) return {};
  open_ = false;
  return ::testing::internal::GetCapturedStdout();
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

std::optional<fs::path> shared_fixtures_dir() {
  if (auto o = env::get("ORVEX_SHARED_DIR"); o && !o->empty()) {
    fs::path p = fs::path(*o) / "fixtures";
    if (fs::is_directory(p)) return p;
  }
  // The checkout sits beside shared/; tests run from somewhere inside it.
  std::error_code ec;
  for (fs::path p = fs::current_path(); !p.empty(); p = p.parent_path()) {
    fs::path cand = p.parent_path() / "shared" / "fixtures";
    if (fs::is_regular_file(p / ".orvex-root", ec) && fs::is_directory(cand, ec)) return cand;
    if (p == p.root_path()) break;
  }
#ifdef ORVEX_SOURCE_DIR
  fs::path cand = fs::path(ORVEX_SOURCE_DIR).parent_path() / "shared" / "fixtures";
  if (fs::is_directory(cand, ec)) return cand;
#endif
  return std::nullopt;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + p.string());
  out << content;
}

}  // namespace orvex::testing
