#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
