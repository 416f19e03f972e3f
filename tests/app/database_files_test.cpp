// quillet.db alone is the whole database after an orderly stop, and soon
// after the database goes quiet while the server runs.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app/idle_checkpoint.hpp"
#include "async/loop.hpp"
#include "persistence/db.hpp"
#include "persistence/schema.hpp"
#include "persistence/state_repo.hpp"
#include "server_harness.hpp"

namespace orvex::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::TempDir;

std::uintmax_t wal_bytes(const fs::path& db) {
  std::error_code ec;
  const std::uintmax_t n = fs::file_size(fs::path(db) += "-wal", ec);
  return ec ? 0 : n;
}

// The first value of `sql` in a copy of the main file made without its log
// (what a user who backs up "the database file" gets), or "missing".
std::string in_copy(const fs::path& db, const std::string& sql) {
  TempDir dir;
  const fs::path copy = dir / "quillet.db";
  fs::copy_file(db, copy);
  SQLite::Database conn(copy.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(conn, sql);
  return q.executeStep() ? q.getColumn(0).getString() : "missing";
}

std::string value_in_copy(const fs::path& db, const std::string& key) {
  return in_copy(db, "SELECT value FROM meta WHERE key = '" + key + "'");
}

TEST(DatabaseFiles, AfterAnOrderlyStopTheMainFileAloneIsTheDatabase) {
  testing::ServerHarness::Options opts;
  // A stop step added at assembly, after the application's own: the final
  // checkpoint still comes after it.
  opts.configure = [](Application& app) {
    app.lifecycle().add_stop("late writer", sync_step([] { persistence::set_meta("by_stop_step", 2); }));
  };
  testing::ServerHarness server(opts);
  const fs::path db = server.dir().path() / "data" / "quillet.db";
  ASSERT_EQ(server.get("/health").status, 200);
  persistence::set_meta("while_running", 1);
  server.stop();

  EXPECT_EQ(wal_bytes(db), 0u);
  EXPECT_EQ(value_in_copy(db, "while_running"), "1");
  EXPECT_EQ(value_in_copy(db, "by_stop_step"), "2");
  EXPECT_NE(value_in_copy(db, "start_equity"), "missing");  // what the start wrote

  // A write that slips in after the stop (a request still finishing) is
  // folded in when its connection closes.
  persistence::set_meta("straggler", 3);
  EXPECT_EQ(wal_bytes(db), 0u);
  EXPECT_EQ(value_in_copy(db, "straggler"), "3");
}

// The idle checkpoint on a loop of its own, quick to notice quiet.
class IdleCheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    persistence::set_data_dir_for_tests(dir_ / "data");
    persistence::init_db();
    asio::co_spawn(loop_.context(), checkpoint_.run(), asio::detached);
    thread_ = std::thread([this] {
      auto guard = asio::make_work_guard(loop_.context());
      loop_.run();
    });
  }
  void TearDown() override {
    async::run_on_loop_sync(loop_, [this] { checkpoint_.stop(); });
    loop_.stop();
    thread_.join();
    workers_.join();
    persistence::set_data_dir_for_tests(std::nullopt);
  }

  fs::path db() const { return persistence::db_path(); }

  TempDir dir_;
  async::EventLoop loop_;
  async::WorkerPool workers_{1};
  IdleCheckpoint checkpoint_{loop_, workers_.executor(), IdleCheckpoint::Options{50ms, 10ms}};
  std::thread thread_;
};

TEST_F(IdleCheckpointTest, QuietDatabaseIsFoldedIntoTheMainFileAgainAndAgain) {
  for (int round = 1; round <= 3; ++round) {
    persistence::set_meta("round", round);
    EXPECT_TRUE(eventually([&] { return wal_bytes(db()) == 0 && value_in_copy(db(), "round") == std::to_string(round); }))
        << "round " << round;
  }
}

TEST_F(IdleCheckpointTest, AReaderInTheWayOnlyDelaysIt) {
  ASSERT_TRUE(eventually([&] { return wal_bytes(db()) == 0; })) << "the start's writes are folded in";
  const std::string point_sql = "SELECT equity FROM equity_points WHERE t = 1";
  {
    // A reader holding a snapshot that includes "probe", which only it knows
    // of (written on a connection of its own, not through the layer).
    // Neither folds the log in as it closes, like the layer's connections.
    SQLite::Database reader(db().string(), SQLite::OPEN_READONLY, persistence::kBusyTimeoutMs);
    sqlite3_db_config(reader.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    {
      SQLite::Database writer(db().string(), SQLite::OPEN_READWRITE, persistence::kBusyTimeoutMs);
      sqlite3_db_config(writer.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      writer.exec("INSERT INTO meta (key, value) VALUES ('probe', '1')");
    }
    reader.exec("BEGIN");
    EXPECT_EQ(reader.execAndGet("SELECT value FROM meta WHERE key = 'probe'").getString(), "1");

    // A write through the layer (to other pages): once it is quiet, a
    // checkpoint copies in what the reader allows (up to its snapshot) but
    // can neither copy the newer write nor empty the log.
    persistence::append_equity_point(1, 1000.5);
    ASSERT_TRUE(eventually([&] { return value_in_copy(db(), "probe") == "1"; }));
    EXPECT_EQ(in_copy(db(), point_sql), "missing");
    EXPECT_GT(wal_bytes(db()), 0u);
    reader.exec("COMMIT");
  }
  // No new write is needed: the attempt the reader was in the way of is
  // made again.
  EXPECT_TRUE(eventually([&] { return wal_bytes(db()) == 0 && in_copy(db(), point_sql) == "1000.5"; }));
}

TEST(IdleCheckpointPolicy, DueOnlyAfterNewCommitsAndTheQuietPeriod) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0 = Clock::now();
  struct Case {
    const char* name;
    std::uint64_t commits;
    std::uint64_t folded;
    Clock::duration since_last;
    bool due;
  };
  const std::vector<Case> cases = {
      {"new commits, quiet long enough", 5, 4, 5s, true},
      {"new commits, exactly the quiet period", 5, 4, 5000ms, true},
      {"new commits, still busy", 5, 4, 4999ms, false},
      {"nothing new since the last fold", 5, 5, 1h, false},
      {"first commits of the process", 1, 0, 6s, true},
  };
  for (const Case& c : cases) {
    const persistence::WriteActivity activity{c.commits, t0};
    EXPECT_EQ(IdleCheckpoint::due(activity, c.folded, t0 + c.since_last, 5000ms), c.due) << c.name;
  }
}

}  // namespace
}  // namespace orvex::app
