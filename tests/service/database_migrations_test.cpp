#include "models/database/database_migrations.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/error.h"
#include "migrate/fixture.h"

namespace models::database {
namespace {

using testsupport::Db;
using testsupport::Rows;
using testsupport::TempDir;
using testsupport::WriteFile;

// Runs the service's migration with <temp>/src as working directory, where the
// service is started, and <temp>/db/migrations_sqlite as its files.
class MigrationUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(temp_.Path() / "src");
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(temp_.Path() / "src");
  }
  void TearDown() override { std::filesystem::current_path(old_); }

  std::filesystem::path Migrations() const { return temp_.Path() / "db" / "migrations_sqlite"; }
  std::filesystem::path DbPath() const { return temp_.Path() / "src" / "main.db"; }

  // The text of what MigrationUpdate throws, or empty.
  std::string Failure() {
    try {
      MigrationUpdate();
    } catch (const base::Error& error) {
      EXPECT_FALSE(error.Trace().empty());
      return error.what();
    }
    return "";
  }

  TempDir temp_;
  std::filesystem::path old_;
};

TEST_F(MigrationUpdateTest, MigratesMainDbOfTheWorkingDirectory) {
  std::filesystem::create_directories(Migrations());
  WriteFile(Migrations() / "1_init.up.sql", "CREATE TABLE t (x); INSERT INTO t VALUES (1);");
  WriteFile(Migrations() / "2_more.up.sql", "INSERT INTO t VALUES (2);");
  EXPECT_EQ(Failure(), "");
  EXPECT_EQ(Failure(), "");  // nothing pending the second time
  Db db(DbPath());
  EXPECT_EQ(db.Rows("SELECT version, dirty FROM schema_migrations"), (Rows{{"2", "0"}}));
  EXPECT_EQ(db.Rows("SELECT x FROM t"), (Rows{{"1"}, {"2"}}));
}

TEST_F(MigrationUpdateTest, ThrowsSetUpAndMigrationFailures) {
  const std::string base = temp_.Path().string();
  EXPECT_EQ(Failure(), "open " + base + "/db/migrations_sqlite/.: no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(DbPath()));

  std::filesystem::create_directories(Migrations());
  WriteFile(Migrations() / "1_bad.up.sql", "CREATE TABLE t (x); CREATE TABLE t (x);");
  EXPECT_EQ(Failure(),
            "migration 1_bad.up.sql failed: SQL logic error: table t already exists (1)");
  EXPECT_EQ(Failure(),
            "dirty database version 1: the database must be repaired and the dirty flag cleared");
}

}  // namespace
}  // namespace models::database
