/*
 * Runs the migrator over real directories and SQLite files and checks what it leaves behind. A
 * test writes migration files with Add, calls Run for one complete open and up run, and then reads
 * the database through connections of its own. The version table holds one row, the version and
 * its dirty flag; a trigger set by LogVersionWrites keeps every row ever inserted there, so the
 * order of the writes can be checked as well as the final state. The later tests cover failures,
 * descriptor use, and threads and processes running at once.
 */
#include "migrate/migrator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "fixture.h"

namespace migrate {
namespace {

using testsupport::Db;
using testsupport::Rows;
using testsupport::TempDir;
using testsupport::WriteFile;

// Each test gets its own temporary directory, with the migration files in a subdirectory and the
// database beside it, so either can be removed and rebuilt without touching the other.
class MigratorTest : public ::testing::Test {
 protected:
  // The directory has to exist before Add is called, because WriteFile creates the file but not
  // its parent.
  void SetUp() override { std::filesystem::create_directory(Dir()); }

  std::filesystem::path Dir() const { return temp_.Path() / "migrations"; }
  std::filesystem::path DbPath() const { return temp_.Path() / "main.db"; }
  void Add(const std::string& name, const std::string& text = "") { WriteFile(Dir() / name, text); }

  // One whole run, as the service does it: set-up, then the up run.
  std::expected<void, std::string> Run() {
    // The migrator lives for this call only, so a second Run knows nothing but what the files and
    // the database tell it. Failures of Open and of Up come back the same way, and callers tell
    // them apart by the text.
    auto migrator = Migrator::Open("file://" + Dir().string(), "sqlite://" + DbPath().string());
    if (!migrator) return std::unexpected(migrator.error());
    return migrator->Up();
  }

  // Creates main.db with the version table and a table that logs every row
  // written into it.
  void LogVersionWrites() {
    Db db(DbPath());
    // The version table is made here, ahead of the migrator, because a trigger needs its table to
    // exist. The trigger fires on inserts only, so removing the old row leaves no trace in
    // history.
    ASSERT_EQ(db.Exec("CREATE TABLE schema_migrations (version uint64,dirty bool);"
                      "CREATE TABLE history (version, dirty);"
                      "CREATE TRIGGER log AFTER INSERT ON schema_migrations BEGIN "
                      "INSERT INTO history VALUES (new.version, new.dirty); END;"),
              "");
  }

  // The rowid order is the order of insertion, which makes this the sequence of version writes.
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
  // Each version is written twice, dirty before its file runs and clean after it, so two versions
  // give four rows.
  EXPECT_EQ(History(), (Rows{{"1", "1"}, {"1", "0"}, {"2", "1"}, {"2", "0"}}));
  EXPECT_EQ(Version(), (Rows{{"2", "0"}}));
  EXPECT_EQ(Values(), (Rows{{"1"}, {"2"}}));

  // Nothing pending: no write at all.
  ASSERT_TRUE(Run());
  // The history would have grown even if the same version had been written again, which Version()
  // alone could not show.
  EXPECT_EQ(History().size(), 4u);
  EXPECT_EQ(Values(), (Rows{{"1"}, {"2"}}));

  Add("3_third.up.sql", "INSERT INTO t VALUES (3);");
  ASSERT_TRUE(Run());
  // Only version 3 is new, and it adds its dirty and its clean row to the four from before.
  EXPECT_EQ(History().size(), 6u);
  EXPECT_EQ(Version(), (Rows{{"3", "0"}}));
  EXPECT_EQ(Values(), (Rows{{"1"}, {"2"}, {"3"}}));
}

TEST_F(MigratorTest, FirstRunOverAnEmptyDirectoryCreatesTheVersionTableOnly) {
  ASSERT_TRUE(Run());
  ASSERT_TRUE(std::filesystem::exists(DbPath()));
  EXPECT_EQ(Db(DbPath()).Rows("SELECT type, name FROM sqlite_master ORDER BY name"),
            (Rows{{"table", "schema_migrations"}, {"index", "version_unique"}}));
  EXPECT_EQ(Version(), Rows{});
}

TEST_F(MigratorTest, RecordsEveryVersionOfTheSetInOrder) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> files;
    Rows history;
  };
  const Case cases[] = {
      {"set starting at 10",
       {{"10_a.up.sql", "CREATE TABLE t (x);"}, {"11_b.up.sql", "INSERT INTO t VALUES (11);"}},
       {{"10", "1"}, {"10", "0"}, {"11", "1"}, {"11", "0"}}},
      {"a version with a down file only, an empty file and one of comments",
       {{"1_a.up.sql", "CREATE TABLE t (x);"},
        {"2_b.down.sql", "DROP TABLE t;"},
        {"3_c.up.sql", ""},
        {"4_d.up.sql", "  -- nothing here\n/* or here */ ;\n"},
        {"5_a.up.b.down.sql", "DROP TABLE t;"}},
       {{"1", "1"},
        {"1", "0"},
        {"2", "1"},
        {"2", "0"},
        {"3", "1"},
        {"3", "0"},
        {"4", "1"},
        {"4", "0"},
        {"5", "1"},
        {"5", "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(Dir());
    // Every case starts without a database; otherwise the version recorded by the previous case
    // would decide what is pending.
    std::filesystem::remove(DbPath());
    std::filesystem::create_directory(Dir());
    LogVersionWrites();
    for (const auto& [name, text] : c.files) Add(name, text);
    ASSERT_TRUE(Run()) << Run().error();
    EXPECT_EQ(History(), c.history);
    // The table must hold just the last row written, for example version 11 and clean for the
    // first set.
    EXPECT_EQ(Version(), Rows{c.history.back()});
    ASSERT_TRUE(Run());  // nothing pending now
    EXPECT_EQ(History(), c.history);
  }
}

TEST_F(MigratorTest, SetUpFailuresLeaveTheDatabaseAlone) {
  const std::string dir = Dir().string();
  struct Case {
    std::string label;
    std::vector<std::string> files;
    std::string source;
    std::string error;
  };
  const Case cases[] = {
      {"missing directory",
       {},
       dir + "/missing",
       "open " + dir + "/missing/.: no such file or directory"},
      {"a file for a directory",
       {"plain"},
       dir + "/plain",
       "open " + dir + "/plain/.: not a directory"},
      {"two up files of one version",
       {"1_a.up.sql", "1_b.up.sql"},
       dir,
       "duplicate migration file: 1_b.up.sql"},
      {"the same version with leading zeros",
       {"01_a.up.sql", "1_a.up.sql"},
       dir,
       "duplicate migration file: 1_a.up.sql"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(Dir());
    std::filesystem::create_directory(Dir());
    for (const auto& name : c.files) Add(name, "CREATE TABLE t (x);");
    // Only Open is called: these faults in the source have to be found before the database is
    // touched, so its file must not even be created.
    const auto migrator = Migrator::Open("file://" + c.source, "sqlite://" + DbPath().string());
    ASSERT_FALSE(migrator);
    EXPECT_EQ(migrator.error(), c.error);
    EXPECT_FALSE(std::filesystem::exists(DbPath()));
  }
}

TEST_F(MigratorTest, ReportsSqliteErrorsOfTheDatabaseSetUp) {
  // A page of plain letters lacks the header of an SQLite file, so the first case fails on the
  // content and the second on the missing parent directory.
  WriteFile(DbPath(), std::string(4096, 'x'));
  const std::pair<std::string, std::string> cases[] = {
      {DbPath().string(), "file is not a database (26)"},
      {(temp_.Path() / "none" / "main.db").string(), "unable to open database file (14)"},
  };
  for (const auto& [path, error] : cases) {
    const auto migrator = Migrator::Open("file://" + Dir().string(), "sqlite://" + path);
    ASSERT_FALSE(migrator) << path;
    EXPECT_EQ(migrator.error(), error);
  }
}

TEST_F(MigratorTest, AFailingStatementUndoesItsFileAndStopsTheRun) {
  LogVersionWrites();
  Add("1_init.up.sql", "CREATE TABLE t (x);");
  Add("2_bad.up.sql",
      "INSERT INTO t VALUES (1);\nINSERT INTO missing VALUES (2);\nINSERT INTO t VALUES (3);");
  Add("3_later.up.sql", "INSERT INTO t VALUES (4);");

  const auto run = Run();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(),
            "migration 2_bad.up.sql failed: SQL logic error: no such table: missing (1)");
  // The first insert of the file had succeeded; the empty table shows that it was rolled back with
  // the failing one.
  EXPECT_EQ(Values(), Rows{});
  // The dirty mark of version 2 survives the rollback, so it cannot be part of the file's
  // transaction. There is no clean row for 2 and nothing at all for 3.
  EXPECT_EQ(History(), (Rows{{"1", "1"}, {"1", "0"}, {"2", "1"}}));
  EXPECT_EQ(Version(), (Rows{{"2", "1"}}));

  // The dirty row now stops every run until someone repairs it.
  const auto again = Run();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            "dirty database version 2: the database must be repaired and the dirty flag cleared");
  EXPECT_EQ(History().size(), 3u);
}

TEST_F(MigratorTest, AnUpFileMayNotOpenItsOwnTransaction) {
  // The migrator already has a transaction open when the file runs, so the file's own BEGIN is
  // refused by SQLite.
  Add("1_tx.up.sql", "BEGIN;\nCREATE TABLE t (x);\nCOMMIT;");
  const auto run = Run();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(),
            "migration 1_tx.up.sql failed: SQL logic error: cannot start a transaction within a "
            "transaction (1)");
  EXPECT_EQ(Version(), (Rows{{"1", "1"}}));
}

TEST_F(MigratorTest, RefusesToStartFromARowItCannotContinue) {
  struct Case {
    std::string row;
    std::string error;
  };
  const Case cases[] = {
      {"(3, 1)",
       "dirty database version 3: the database must be repaired and the dirty flag cleared"},
      {"(7, 0)", "no migration file for the recorded version 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    std::filesystem::remove(DbPath());
    LogVersionWrites();
    ASSERT_EQ(Db(DbPath()).Exec("INSERT INTO schema_migrations VALUES " + c.row), "");
    // Files exist for 1, 3 and 8. The dirty row names a version that has a file, so only its flag
    // can stop the run; version 7 falls between two files, and the run must not simply go on with
    // 8.
    for (const char* name : {"1_a.up.sql", "3_b.up.sql", "8_c.up.sql"}) {
      Add(name, "CREATE TABLE IF NOT EXISTS t (x);");
    }
    const auto run = Run();
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), c.error);
    EXPECT_EQ(History().size(), 1u);  // only the row inserted above
    // No file may have run, so the table that each of them would create must be absent.
    EXPECT_EQ(Db(DbPath()).Rows("SELECT count(*) FROM sqlite_master WHERE name = 't'"),
              Rows{{"0"}});
  }
}

TEST_F(MigratorTest, ReportsAFailedVersionWrite) {
  LogVersionWrites();
  // The trigger lets the dirty row of version 2 through and refuses only the clean one, so the
  // failure comes after the file has run.
  ASSERT_EQ(Db(DbPath()).Exec("CREATE TRIGGER refuse BEFORE INSERT ON schema_migrations "
                              "WHEN new.version = 2 AND new.dirty = 0 "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
            "");
  Add("1_a.up.sql", "CREATE TABLE t (x);");
  Add("2_b.up.sql", "INSERT INTO t VALUES (2);");
  Add("3_c.up.sql", "INSERT INTO t VALUES (3);");
  const auto run = Run();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "recording version 2 as clean failed: constraint failed: refused (1811)");
  EXPECT_EQ(Version(), (Rows{{"2", "1"}}));
  // The value 2 is there although version 2 stays dirty: the file's work was committed before the
  // clean mark was tried. The missing 3 shows that the run stopped.
  EXPECT_EQ(Values(), Rows{{"2"}});
}

TEST_F(MigratorTest, ReportsFilesThatCannotBeOpenedOrRead) {
  const std::string dir = Dir().string();
  struct Case {
    std::string label;
    std::filesystem::path target;  // what 2_x.up.sql links to
    std::string error;
    Rows row;
  };
  const Case cases[] = {
      // Opening fails before the version is written...
      {"dangling link",
       temp_.Path() / "gone",
       "open " + dir + "/2_x.up.sql: no such file or directory",
       {{"1", "0"}}},
      // ...reading only after it is marked dirty.
      {"link to a directory",
       temp_.Path(),
       "read " + dir + "/2_x.up.sql: is a directory",
       {{"2", "1"}}},
      // A FIFO would wait for a writer and a device may never end: neither is read.
      {"link to a FIFO",
       temp_.Path() / "pipe",
       "open " + dir + "/2_x.up.sql: not a regular file",
       {{"1", "0"}}},
      {"link to a device",
       "/dev/zero",
       "open " + dir + "/2_x.up.sql: not a regular file",
       {{"1", "0"}}},
  };
  // The FIFO lies beside the migrations directory, not in it, so it outlasts the clearing of that
  // directory in each round.
  ASSERT_EQ(::mkfifo((temp_.Path() / "pipe").c_str(), 0600), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(Dir());
    std::filesystem::remove(DbPath());
    std::filesystem::create_directory(Dir());
    Add("1_a.up.sql", "CREATE TABLE t (x);");
    std::filesystem::create_symlink(c.target, Dir() / "2_x.up.sql");
    Add("3_c.up.sql", "INSERT INTO t VALUES (3);");
    const auto run = Run();
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), c.error);
    // The row tells how far the run got: 1 and clean when opening version 2 failed, 2 and dirty
    // when reading it did.
    EXPECT_EQ(Version(), c.row);
    // Version 1 made the table, and its being empty shows that version 3 was not reached.
    EXPECT_EQ(Values(), Rows{});
  }
}

// Counts the entries of /proc/self/fd. The iterator's own descriptor is counted too, but equally
// in each call, so results can be compared with one another.
size_t openDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

TEST_F(MigratorTest, ReadsLargeFilesWholeAndClosesEveryFileOnFailure) {
  // Each file is larger than what is read ahead, so queued files stay open.
  auto bigFile = [](int value) {
    // One insert stands at each end of the padding, so a file cut short would lose the negative
    // value.
    std::string text = "INSERT INTO t VALUES (" + std::to_string(value) + ");\n";
    while (text.size() < 250000) text += "-- padding padding padding padding padding padding\n";
    return text + "INSERT INTO t VALUES (" + std::to_string(-value) + ");\n";
  };
  Add("1_init.up.sql", "CREATE TABLE t (x);");
  Add("2_big.up.sql", bigFile(2));
  ASSERT_TRUE(Run());
  EXPECT_EQ(Values(), (Rows{{"2"}, {"-2"}}));

  for (int version = 3; version < 30; ++version) {
    // Version 3 is good, version 4 fails, and large files from 5 to 29 are waiting behind it when
    // the run stops.
    Add(std::to_string(version) + "_big.up.sql", version == 4 ? "nonsense;" : bigFile(version));
  }
  const size_t before = openDescriptors();
  const auto run = Run();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(),
            "migration 4_big.up.sql failed: SQL logic error: near \"nonsense\": "
            "syntax error (1)");
  // An equal count means that the files still queued at the failure were closed too.
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(Values(), (Rows{{"2"}, {"-2"}, {"3"}, {"-3"}}));
}

TEST_F(MigratorTest, RunsAtOnceOnOneFileMeetOnlyAtItsLocks) {
  constexpr int kVersions = 40;
  // With IF NOT EXISTS it is no error if the table is already there when a run gets to this file.
  Add("1_init.up.sql", "CREATE TABLE IF NOT EXISTS t (x);");
  for (int version = 2; version <= kVersions; ++version) {
    Add(std::to_string(version) + "_v.up.sql",
        "INSERT INTO t VALUES (" + std::to_string(version) + ");");
  }
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(DbPath());
    std::expected<void, std::string> results[2];
    {
      // Leaving the block joins both threads, so the results are read only after both runs have
      // ended.
      std::jthread first([&] { results[0] = Run(); });
      std::jthread second([&] { results[1] = Run(); });
    }
    std::vector<std::string> locked, dirty;
    for (const auto& result : results) {
      if (result) continue;
      const std::string& error = result.error();
      if (error.ends_with("database is locked (5)")) {
        locked.push_back(error);
      } else if (error.starts_with("dirty database version ")) {
        // The prefix is 23 characters long, so what follows it up to the colon is the version: in
        // "dirty database version 12: ..." the colon is at 25, and 25 - 23 = 2 characters give
        // "12".
        dirty.push_back(error.substr(23, error.find(':') - 23));
      } else {
        ADD_FAILURE() << error;
      }
    }
    // Fewer than two errors means that at least one of the two runs succeeded.
    if (locked.size() + dirty.size() < 2) {
      // A run that went through leaves the last version applied.
      EXPECT_EQ(Version(), (Rows{{std::to_string(kVersions), "0"}}));
    } else {
      // A commit refused while the other run was starting left its version
      // dirty, and the other run found it so.
      ASSERT_EQ(locked.size(), 1u) << locked[0];
      ASSERT_EQ(dirty.size(), 1u);
      EXPECT_EQ(Version(), (Rows{{dirty[0], "1"}})) << locked[0];
    }
    // No transaction was left behind: the file can be locked at once.
    Db db(DbPath());
    // An exclusive lock is granted only if no other connection holds one on the file, so an empty
    // message shows that both runs let go.
    EXPECT_EQ(db.Exec("BEGIN EXCLUSIVE; COMMIT;"), "");
    EXPECT_FALSE(std::filesystem::exists(temp_.Path() / "main.db-journal"));
  }
}

// Processes that run at once, each with its own connection, apply every
// version once between them: a run whose row another one moved goes on from
// where that one left it, and none records a version it did not apply.
TEST_F(MigratorTest, RunsOfSeveralProcessesApplyEachVersionOnce) {
  constexpr int kVersions = 30;
  constexpr int kProcesses = 6;
  // The UNIQUE column turns a second run of any later file into an error, which would show in that
  // child's exit status.
  Add("1_init.up.sql", "CREATE TABLE t (x UNIQUE);");
  for (int version = 2; version <= kVersions; ++version) {
    Add(std::to_string(version) + "_v.up.sql",
        "INSERT INTO t VALUES (" + std::to_string(version) + ");");
  }
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(DbPath());
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      // The child leaves through _exit, so it runs no destructors and no test teardown; otherwise
      // it would delete the temporary directory that the parent and the other children still use.
      if (child == 0) _exit(Run() ? 0 : 1);
      children.push_back(child);
    }
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // All runs must succeed here, including those that found the work partly or wholly done by
      // others.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(Version(), (Rows{{std::to_string(kVersions), "0"}}));
    // Versions 2 to 30 insert one row each, so there are 29 rows, the smallest 2 and the largest
    // 30.
    EXPECT_EQ(Db(DbPath()).Rows("SELECT count(*), min(x), max(x) FROM t"),
              (Rows{{std::to_string(kVersions - 1), "2", std::to_string(kVersions)}}));
  }
}

}  // namespace
}  // namespace migrate
