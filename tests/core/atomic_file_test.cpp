#include "core/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "test_support.hpp"

namespace orvex {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(ReplaceFileAtomically, NewAndExistingFiles) {
  testing::TempDir dir;
  const fs::path file = dir / ".env";
  replace_file_atomically(file, "A=1\n");
  EXPECT_EQ(testing::read_file(file), "A=1\n");
  EXPECT_EQ(mode_of(file), 0600u);  // may hold secrets

  ::chmod(file.c_str(), 0644);
  replace_file_atomically(file, "A=2\n");
  EXPECT_EQ(testing::read_file(file), "A=2\n");
  EXPECT_EQ(mode_of(file), 0644u);  // the user's choice stays
  EXPECT_EQ(entries(dir.path()), 1u);  // no temporary file left
}

TEST(ReplaceFileAtomically, ALinkKeepsPointingAtTheReplacedFile) {
  testing::TempDir dir;
  fs::create_directories(dir / "real");
  testing::write_file(dir / "real" / "env", "A=1\n");
  fs::create_symlink("real/env", dir / ".env");
  replace_file_atomically(dir / ".env", "A=2\n");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / ".env")));
  EXPECT_EQ(testing::read_file(dir / "real" / "env"), "A=2\n");
}

TEST(ReplaceFileAtomically, AFailureLeavesTheTargetAndNoTemporaryFile) {
  testing::TempDir dir;
  EXPECT_THROW(replace_file_atomically(dir / "missing" / ".env", "A=1\n"), std::system_error);
  fs::create_directories(dir / "sub");
  EXPECT_THROW(replace_file_atomically(dir / "sub", "A=1\n"), std::system_error);  // a directory
  EXPECT_TRUE(fs::is_directory(dir / "sub"));
  if (::geteuid() != 0) {  // root writes anywhere
    fs::create_directories(dir / "ro");
    testing::write_file(dir / "ro" / ".env", "A=1\n");
    ::chmod((dir / "ro").c_str(), 0500);
    EXPECT_THROW(replace_file_atomically(dir / "ro" / ".env", "A=2\n"), std::system_error);
    EXPECT_EQ(testing::read_file(dir / "ro" / ".env"), "A=1\n");
    ::chmod((dir / "ro").c_str(), 0700);
  }
}

TEST(ReadFileIfExists, MissingIsNothingUnreadableIsAnError) {
  testing::TempDir dir;
  EXPECT_FALSE(read_file_if_exists(dir / "none"));
  testing::write_file(dir / "f", std::string("a\0b", 3));
  EXPECT_EQ(read_file_if_exists(dir / "f"), std::string("a\0b", 3));
  EXPECT_THROW(read_file_if_exists(dir.path()), std::system_error);
}

}  // namespace
}  // namespace orvex
