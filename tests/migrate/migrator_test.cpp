#include "migrate/migrator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "fixture.h"

namespace migrate {
namespace {

using migrate_test::Db;
using migrate_test::Rows;
using migrate_test::TempDir;
using migrate_test::WriteFile;

class MigratorTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directory(Dir()); }

  std::filesystem::path Dir() const { return temp_.Path() / "migrations"; }
  std::filesystem::path DbPath() const { return temp_.Path() / "main.db"; }
  void Add(const std::string& name, const std::string& text = "") { WriteFile(Dir() / name, text); }

  // One whole run, as the service does it: set-up, then the up run.
  std::expected<void, std::string> Run() {
    auto migrator = Migrator::Open("file://" + Dir().string(), "sqlite://" + DbPath().string());
    if (!migrator) return std::unexpected(migrator.error());
    return migrator->Up();
  }

  // Creates main.db with the version table and a table that logs every row
  // written into it.
  void LogVersionWrites() {
    Db db(DbPath());
    ASSERT_EQ(db.Exec("CREATE TABLE schema_migrations (version uint64,dirty bool);"
                      "CREATE TABLE history (version, dirty);"
                      "CREATE TRIGGER log AFTER INSERT ON schema_migrations BEGIN "
                      "INSERT INTO history VALUES (new.version, new.dirty); END;"),
              "");
  }

  Rows History() { return Db(DbPath()).Rows("SELECT version, dirty FROM history ORDER BY rowid"); }
  Rows Version() { return Db(DbPath()).Rows("SELECT version, dirty FROM schema_migrations"); }
  Rows Values() { return Db(DbPath()).Rows("SELECT x FROM t ORDER BY rowid"); }

  TempDir temp_;
};

TEST_F(MigratorTest, AppliesPendingVersionsAndNothingTwice) {
  LogVersionWrites();
  Add("1_init.up.sql", "CREATE TABLE t (x);\nINSERT INTO t VALUES (1);");
  Add("1_init.down.sql", "DROP TABLE t;");
  Add("2_more.up.sql", "INSERT INTO t VALUES (2);");

  ASSERT_TRUE(Run()) << Run().error();
  EXPECT_EQ(History(), (Rows{{"1", "1"}, {"1", "0"}, {"2", "1"}, {"2", "0"}}));
  EXPECT_EQ(Version(), (Rows{{"2", "0"}}));
  EXPECT_EQ(Values(), (Rows{{"1"}, {"2"}}));

  // Nothing pending: no write at all.
  ASSERT_TRUE(Run());
  EXPECT_EQ(History().size(), 4u);
  EXPECT_EQ(Values(), (Rows{{"1"}, {"2"}}));

  Add("3_third.up.sql", "INSERT INTO t VALUES (3);");
  ASSERT_TRUE(Run());
  EXPECT_EQ(History().size(), 6u);
  EXPECT_EQ(Version(), (Rows{{"3", "0"}}));
  EXPECT_EQ(Values(), (Rows{{"1"}, {"2"}}, {"3"}}));
}
