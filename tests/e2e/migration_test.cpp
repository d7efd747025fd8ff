#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;

// A service working directory "app" beside "db/migrations_sqlite", as src/ stands beside db/.
class MigrationTest : public ::testing::Test {
 protected:
  MigrationTest()
      : work(fs::path(dir.Path()) / "app"),
        migrations(fs::path(dir.Path()) / "db/migrations_sqlite") {
    fs::create_directories(work);
    fs::create_directories(migrations);
    fs::copy(e2e::SourceDir() + "/src/templates", work / "templates", fs::copy_options::recursive);
  }

  void addFile(const std::string& name, const std::string& text) {
    std::ofstream(migrations / name) << text;
  }

  // Runs a query on main.db and returns its rows, one "a|b" line each.
  std::string query(const std::string& sql) {
    sqlite3* db = nullptr;
    std::string rows;
    if (sqlite3_open_v2((work / "main.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_exec(
          db, sql.c_str(),
          [](void* out, int columns, char** values, char**) {
            auto& text = *static_cast<std::string*>(out);
            for (int i = 0; i < columns; ++i) {
              if (i > 0) text += "|";
              text += values[i] ? values[i] : "NULL";
            }
            text += "\n";
            return 0;
          },
          &rows, nullptr);
    }
    sqlite3_close(db);
    return rows;
  }

  // Sends `count` runs at once, each on a connection of its own, and returns their answers.
  static std::vector<e2e::Response> runAtOnce(int count) {
    std::vector<std::unique_ptr<e2e::Connection>> calls;
    for (int i = 0; i < count; ++i) {
      calls.push_back(std::make_unique<e2e::Connection>());
      calls.back()->Send(e2e::RawRequest("POST", "/api/test"));
    }
    std::vector<e2e::Response> answers;
    for (auto& call : calls) answers.push_back(call->Read());
    return answers;
  }

  e2e::TempDir dir;
  fs::path work;
  fs::path migrations;
};

TEST_F(MigrationTest, PendingFilesRunOnceAndTheReachedVersionIsRecorded) {
  addFile("1_init.up.sql", "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('one');");
  addFile("1_init.down.sql", "DROP TABLE notes;");
  addFile("2_more.up.sql", "INSERT INTO notes VALUES ('two');");
  e2e::Service service({.workdir = work.string()});

  auto first = e2e::Request("POST", "/api/test");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(first.body, "null");
  EXPECT_EQ(query("SELECT version, dirty FROM schema_migrations"), "2|0\n");

  auto second = e2e::Request("POST", "/api/test");
  EXPECT_EQ(second.body, "null");
  EXPECT_EQ(query("SELECT text FROM notes ORDER BY rowid"), "one\ntwo\n");

  addFile("3_later.up.sql", "INSERT INTO notes VALUES ('three');");
  EXPECT_EQ(e2e::Request("POST", "/api/test").status, 200);
  EXPECT_EQ(query("SELECT text FROM notes ORDER BY rowid"), "one\ntwo\nthree\n");
  EXPECT_EQ(query("SELECT version, dirty FROM schema_migrations"), "3|0\n");
  EXPECT_EQ(service.Stderr(), "");
}

TEST_F(MigrationTest, FailuresAnswer500WithTheReason) {
  addFile("1_init.up.sql", "CREATE TABLE notes (text TEXT);");
  addFile("2_bad.up.sql", "INSERT INTO notes VALUES ('kept?'); INSERT INTO missing VALUES (1);");
  e2e::Service service({.workdir = work.string()});

  auto failed = e2e::Request("POST", "/api/test");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "");
  EXPECT_NE(service.Stderr().find("2_bad.up.sql"), std::string::npos) << service.Stderr();
  EXPECT_NE(service.Stderr().find("no such table: missing"), std::string::npos);
  EXPECT_EQ(query("SELECT version, dirty FROM schema_migrations"), "2|1\n");
  EXPECT_EQ(query("SELECT COUNT(*) FROM notes"), "0\n");

  auto dirty = e2e::Request("POST", "/api/test");
  EXPECT_EQ(dirty.status, 500);
  EXPECT_NE(service.Stderr().find("dirty database version 2"), std::string::npos)
      << service.Stderr();
}

TEST_F(MigrationTest, SetUpFailuresLeaveMainDbAlone) {
  addFile("1_a.up.sql", "SELECT 1;");
  addFile("1_b.up.sql", "SELECT 1;");
  e2e::Service service({.workdir = work.string()});
  EXPECT_EQ(e2e::Request("POST", "/api/test").status, 500);
  EXPECT_NE(service.Stderr().find("duplicate migration file: 1_b.up.sql"), std::string::npos)
      << service.Stderr();
  EXPECT_FALSE(fs::exists(work / "main.db"));

  fs::remove_all(migrations);
  EXPECT_EQ(e2e::Request("POST", "/api/test").status, 500);
  std::string expected = "open " + migrations.string() + "/.: no such file or directory";
  EXPECT_NE(service.Stderr().find(expected), std::string::npos) << service.Stderr();
  EXPECT_FALSE(fs::exists(work / "main.db"));
}

// Runs that overlap in one process go one after the other: each version is
// applied once and recorded, and no run finds another's version half-written.
TEST_F(MigrationTest, RunsAtOnceApplyEachVersionOnceAndLeaveItClean) {
  addFile("1_init.up.sql",
          "CREATE TABLE applied (version INTEGER); INSERT INTO applied VALUES (1);");
  // Long enough for the other runs to arrive while it executes.
  addFile("2_fill.up.sql",
          "CREATE TABLE filler (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
          "WHERE i < 200000) INSERT INTO filler SELECT i FROM n; INSERT INTO applied VALUES (2);");
  addFile("3_last.up.sql", "INSERT INTO applied VALUES (3);");
  e2e::Service service({.workdir = work.string()});
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove(work / "main.db");
    for (const e2e::Response& answer : runAtOnce(16)) EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(query("SELECT version FROM applied ORDER BY rowid"), "1\n2\n3\n");
    EXPECT_EQ(query("SELECT version, dirty FROM schema_migrations"), "3|0\n");
  }
  EXPECT_EQ(service.Stderr(), "");
}

// Another process holding main.db locked makes a run fail after SQLite's busy
// time-out instead of waiting for as long as the lock is held; the runs queued
// behind it hold no blocking thread, so MySQL work goes on meanwhile.
TEST_F(MigrationTest, MainDbLockedByAnotherProcessFailsInTimeAndHoldsUpNothingElse) {
  addFile("1_init.up.sql", "CREATE TABLE notes (text TEXT);");
  e2e::Sql("REPLACE INTO quillary.t_posts VALUES ('stored', 'from the table')");
  e2e::Service service(
      {.workdir = work.string(), .env = {{"METRICS_ADDRESS", e2e::kMetricsAddress}}});
  ASSERT_EQ(e2e::Request("POST", "/api/test").status, 200);

  sqlite3* lock = nullptr;
  ASSERT_EQ(sqlite3_open((work / "main.db").c_str(), &lock), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(lock, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // More runs than the process has blocking threads; the first goes first.
  std::vector<std::unique_ptr<e2e::Connection>> runs;
  for (int i = 0; i < 70; ++i) {
    runs.push_back(std::make_unique<e2e::Connection>());
    runs.back()->Send(e2e::RawRequest("POST", "/api/test"));
    if (i == 0) {
      ASSERT_TRUE(e2e::WaitForBlockingJobs(1)) << "the first run holds a blocking thread";
    }
  }
  EXPECT_EQ(e2e::PostForm("/api/post", "name=meanwhile&content=written").status, 200);
  EXPECT_EQ(e2e::Get("/raw/stored").body, "from the table");  // not cached: read from MySQL

  EXPECT_EQ(runs[0]->Read().status, 500);
  EXPECT_NE(service.Stderr().find("database is locked (5)"), std::string::npos) << service.Stderr();
  sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(lock);

  // The queued runs go on once the lock is gone.
  int succeeded = 0;
  for (std::size_t i = 1; i < runs.size(); ++i) {
    const int status = runs[i]->Read().status;
    EXPECT_TRUE(status == 200 || status == 500) << status;
    succeeded += status == 200;
  }
  EXPECT_GT(succeeded, 0);
  EXPECT_EQ(query("SELECT version, dirty FROM schema_migrations"), "1|0\n");
}

// A FIFO among the files is refused by name when its turn comes, never opened
// for a read that would wait for a writer; a sub-directory is passed over.
TEST_F(MigrationTest, AMigrationFileThatIsNoRegularFileIsRefusedByName) {
  addFile("1_init.up.sql", "CREATE TABLE notes (text TEXT);");
  fs::create_directory(migrations / "2_dir.up.sql");
  ASSERT_EQ(::mkfifo((migrations / "3_pipe.up.sql").c_str(), 0600), 0);
  addFile("4_later.up.sql", "INSERT INTO notes VALUES ('four');");
  e2e::Service service({.workdir = work.string()});

  EXPECT_EQ(e2e::Request("POST", "/api/test").status, 500);
  const std::string expected = "open " + migrations.string() + "/3_pipe.up.sql: not a regular file";
  EXPECT_NE(service.Stderr().find(expected), std::string::npos) << service.Stderr();
  EXPECT_EQ(query("SELECT version, dirty FROM schema_migrations"), "1|0\n");
  EXPECT_EQ(query("SELECT COUNT(*) FROM notes"), "0\n");
}

}  // namespace
