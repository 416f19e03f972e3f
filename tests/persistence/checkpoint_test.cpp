// Folding quillet.db-wal into quillet.db, so that the main file alone is the
// whole database.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db_fixture.hpp"
#include "persistence/schema.hpp"
#include "persistence/state_repo.hpp"

namespace orvex::persistence::testing {
namespace {

namespace fs = std::filesystem;

class CheckpointTest : public DbTest {
 protected:
  static fs::path wal_path() { return fs::path(db_path()) += "-wal"; }

  // Size of the log, 0 when it is absent.
  static std::uintmax_t wal_bytes() {
    std::error_code ec;
    const std::uintmax_t n = fs::file_size(wal_path(), ec);
    return ec ? 0 : n;
  }

  // What a user who copies quillet.db alone gets: the meta value under
  // `key` in a copy made without the log, or "missing".
  std::string value_in_copy_of_main_file(const std::string& key) {
    const fs::path copy = tmp_.path() / ("copy-" + std::to_string(++copies_) + ".db");
    fs::copy_file(db_path(), copy);
    SQLite::Database db(copy.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
    SQLite::Statement q(db, "SELECT value FROM meta WHERE key = ?");
    q.bind(1, key);
    return q.executeStep() ? q.getColumn(0).getString() : "missing";
  }

  int copies_ = 0;
};

TEST_F(CheckpointTest, FoldsTheLogSoTheMainFileAloneHoldsEveryCommit) {
  init_db();
  const WriteActivity before = write_activity();
  set_meta("probe", 42);
  set_meta_values({{"a", 1}, {"b", 2}});
  const WriteActivity after = write_activity();
  EXPECT_EQ(after.commits, before.commits + 2);
  (void)get_meta("probe");  // a read is no write
  EXPECT_EQ(write_activity().commits, after.commits);
  ASSERT_GT(wal_bytes(), 0u) << "the commits are expected to sit in the log";

  const CheckpointResult result = checkpoint_truncate(CheckpointWait::kNever);
  EXPECT_TRUE(result.complete);
  EXPECT_EQ(result.checkpointed_frames, result.log_frames);
  EXPECT_EQ(wal_bytes(), 0u);
  EXPECT_EQ(value_in_copy_of_main_file("probe"), "42");
  EXPECT_EQ(value_in_copy_of_main_file("b"), "2");

  // The database goes on as before.
  set_meta("probe", 43);
  EXPECT_EQ(get_meta("probe"), 43);
}

TEST_F(CheckpointTest, AReaderInTheWayEndsTheAttemptWithoutLosingAnything) {
  init_db();
  set_meta("probe", 1);
  SQLite::Database reader = raw();
  reader.exec("BEGIN");
  EXPECT_EQ(reader.execAndGet("SELECT value FROM meta WHERE key = 'probe'").getString(), "1");
  set_meta("probe", 2);  // newer than the reader's snapshot

  const CheckpointResult result = checkpoint_truncate(CheckpointWait::kNever);
  EXPECT_FALSE(result.complete);
  EXPECT_GT(wal_bytes(), 0u);
  EXPECT_EQ(get_meta("probe"), 2);
  EXPECT_EQ(reader.execAndGet("SELECT value FROM meta WHERE key = 'probe'").getString(), "1");
  reader.exec("COMMIT");

  EXPECT_TRUE(checkpoint_truncate(CheckpointWait::kNever).complete);
  EXPECT_EQ(wal_bytes(), 0u);
  EXPECT_EQ(value_in_copy_of_main_file("probe"), "2");
}

TEST_F(CheckpointTest, WithoutADatabaseNothingIsCreated) {
  for (CheckpointWait wait : {CheckpointWait::kNever, CheckpointWait::kBusyTimeout}) {
    EXPECT_TRUE(checkpoint_truncate(wait).complete);
  }
  EXPECT_FALSE(fs::exists(data_dir_));
}

TEST_F(CheckpointTest, CheckpointOnEveryCloseRemovesTheLogWithTheLastConnection) {
  init_db();
  set_checkpoint_on_every_close(true);
  set_meta("late", 7);
  set_checkpoint_on_every_close(false);
  EXPECT_FALSE(fs::exists(wal_path()));
  EXPECT_EQ(value_in_copy_of_main_file("late"), "7");
}

}  // namespace
}  // namespace orvex::persistence::testing
