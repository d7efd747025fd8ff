// Idle connections kept beyond their pool, against the server that the
// environment names: which server connection an operation ran on shows
// whether it reused one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server.h"
#include "sqldb/pool.h"

namespace {

using sqldb_test::dsnFor;
using sqldb_test::env;

constexpr std::chrono::seconds kLifetime{300};

class KeptConnectionsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(env("MYSQL_URL").empty()) << "MYSQL_URL, MYSQL_USER and MYSQL_PASSWORD must name "
                                              "a running server";
    table_ = "quillary.kept_test_" + std::to_string(::getpid());
    auto pool = open(0);
    for (const std::string& sql :
         {std::string("CREATE DATABASE IF NOT EXISTS quillary"),
          "CREATE TABLE IF NOT EXISTS " + table_ + " (name VARBINARY(256) PRIMARY KEY)"}) {
      ASSERT_TRUE(pool.Execute(sql).has_value()) << sql;
    }
  }
  void TearDown() override { (void)open(0).Execute("DROP TABLE IF EXISTS " + table_); }

  // A pool as the post store opens one, keeping `kept` idle connections per node.
  sqldb::Pool open(int kept, const std::string& url = env("MYSQL_URL"),
                   const std::string& database = "", std::chrono::seconds lifetime = kLifetime) {
    auto pool =
        sqldb::Pool::Open("mysql", dsnFor(env("MYSQL_USER"), env("MYSQL_PASSWORD"), url, database));
    EXPECT_TRUE(pool.has_value()) << pool.error();
    pool->SetConnMaxLifetime(std::chrono::seconds(300));
    pool->SetMaxOpenConns(10);
    pool->SetMaxIdleConns(10);
    pool->KeepIdleConns(kept, lifetime);
    return std::move(*pool);
  }

  // The first row of a query without parameters.
  static std::vector<std::string> row(sqldb::Pool& pool, const std::string& sql) {
    auto answers = pool.ExecuteBatch(sql, {});
    EXPECT_TRUE(answers.has_value()) << sql << ": " << answers.error().error;
    if (!answers || answers->empty() || answers->front().empty()) return {};
    return answers->front().front();
  }

  // The server's id of the connection that one operation on its own pool runs on.
  std::string connectionOfAnOperation(int kept) {
    auto pool = open(kept);
    std::vector<std::string> id = row(pool, "SELECT CONNECTION_ID()");
    pool.Close();
    return id.empty() ? "" : id.front();
  }

  // Whether the server no longer has that connection. A query that fails
  // tells nothing, and the caller asks again. SHOW PROCESSLIST, not a query of
  // information_schema.PROCESSLIST: in a full test run, MariaDB 10.11 died of
  // signal 11 freeing that query's temporary table.
  bool serverLacks(const std::string& id) {
    auto pool = open(0);
    auto listed = pool.ExecuteBatch("SHOW PROCESSLIST", {});
    if (!listed || listed->size() != 1) return false;
    for (const auto& connection : listed->front()) {
      if (!connection.empty() && connection.front() == id) return false;
    }
    return true;
  }

  static bool eventually(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  void kill(const std::string& id) { ASSERT_TRUE(open(0).Execute("KILL " + id).has_value()); }

  std::string table_;
};

TEST_F(KeptConnectionsTest, TheNextOperationRunsOnTheConnectionTheLastOneLeft) {
  std::string first = connectionOfAnOperation(4);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(connectionOfAnOperation(4), first);
  EXPECT_EQ(connectionOfAnOperation(4), first);
}

TEST_F(KeptConnectionsTest, KeepingNoneClosesEveryConnectionWithItsPool) {
  std::string first = connectionOfAnOperation(0);
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(eventually([&] { return serverLacks(first); }));
  EXPECT_NE(connectionOfAnOperation(0), first);
  // A pool that keeps none takes none that another kept.
  std::string kept = connectionOfAnOperation(4);
  EXPECT_NE(connectionOfAnOperation(0), kept);
}

TEST_F(KeptConnectionsTest, AConnectionPastItsLifetimeIsClosedThoughNoneAsksForIt) {
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto pool = open(4, env("MYSQL_URL"), "", std::chrono::seconds(2));
    ids.push_back(row(pool, "SELECT CONNECTION_ID()").at(0));
  }
  ASSERT_EQ(ids[0], ids[1]) << "kept until then";
  EXPECT_TRUE(eventually([&] { return serverLacks(ids[0]); }));
}

// The server ended the kept connection while no pool held it: the next
// operation finds out before it runs anything, and runs on a new connection.
TEST_F(KeptConnectionsTest, AConnectionTheServerKilledWhileKeptIsNotHandedOut) {
  std::string killed = connectionOfAnOperation(4);
  kill(killed);
  ASSERT_TRUE(eventually([&] { return serverLacks(killed); }));
  testing::internal::CaptureStderr();
  auto pool = open(4);
  auto written = pool.ExecuteBatch("INSERT INTO " + table_ + " (name) VALUES (?)", {"after kill"});
  std::string id = row(pool, "SELECT CONNECTION_ID()").at(0);
  pool.Close();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(written.has_value()) << written.error().error;
  EXPECT_NE(id, killed);
  EXPECT_EQ(err, "") << "nothing went wrong that the operation saw";
}

// A statement that the server refuses leaves its connection as good as new;
// a connection that broke under a statement never serves again.
TEST_F(KeptConnectionsTest, OnlyAConnectionLevelErrorDropsTheConnection) {
  struct failing {
    std::string what;
    bool killed;
    bool keptAfter;
  };
  for (const failing& f : {failing{"a duplicate key", false, true},
                           failing{"the server killing the connection", true, false}}) {
    SCOPED_TRACE(f.what);
    auto pool = open(4);
    pool.SetMaxOpenConns(1);
    std::string id = row(pool, "SELECT CONNECTION_ID()").at(0);
    if (f.killed) kill(id);
    const std::string insert = "INSERT INTO " + table_ + " (name) VALUES ('twice')";
    testing::internal::CaptureStderr();
    auto failed = pool.ExecuteBatch(insert + "; " + insert, {});
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().error.ConnectionLost(), f.killed) << failed.error().error;
    pool.Close();
    EXPECT_EQ(connectionOfAnOperation(4) == id, f.keptAfter);
    ASSERT_TRUE(open(0).Execute("DELETE FROM " + table_).has_value());
  }
}

// The client library never shrinks a connection's buffer once a long text
// made it grow, so such a connection is closed rather than kept.
TEST_F(KeptConnectionsTest, AConnectionThatReadALongTextIsNotKept) {
  for (auto [bytes, kept] : {std::pair{1024, true}, std::pair{1 << 20, false}}) {
    SCOPED_TRACE(bytes);
    auto pool = open(4);
    pool.SetMaxOpenConns(1);
    std::string id = row(pool, "SELECT CONNECTION_ID()").at(0);
    std::vector<std::string> text = row(pool, "SELECT REPEAT('x', " + std::to_string(bytes) + ")");
    ASSERT_EQ(text.at(0).size(), static_cast<std::size_t>(bytes));
    pool.Close();
    EXPECT_EQ(connectionOfAnOperation(4) == id, kept);
  }
}

// Whatever an operation left in its session, the next one on that connection
// finds it as a new connection has it: no transaction, its writes undone,
// autocommit on, the isolation, mode, variables and collation of the log-in.
TEST_F(KeptConnectionsTest, AReusedConnectionCarriesNothingOfTheLastOperation) {
  const std::string session =
      "SELECT @@autocommit, @@in_transaction, @@tx_isolation, @@sql_mode, @left IS NULL, "
      "@@collation_connection, (SELECT COUNT(*) FROM " +
      table_ + ")";
  for (const std::string database : {"", "quillary?collation=utf8mb4_bin"}) {
    SCOPED_TRACE(database);
    auto fresh = open(0, env("MYSQL_URL"), database);
    std::vector<std::string> asNew = row(fresh, session);
    fresh.Close();

    auto first = open(4, env("MYSQL_URL"), database);
    first.SetMaxOpenConns(1);
    std::string id = row(first, "SELECT CONNECTION_ID()").at(0);
    const std::vector<std::string> leftovers = {
        "SET autocommit = 0",
        "SET SESSION TRANSACTION ISOLATION LEVEL SERIALIZABLE",
        "SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'",
        "SET @left = 'over'",
        "SET NAMES latin1",
        "START TRANSACTION",
        "INSERT INTO " + table_ + " (name) VALUES ('uncommitted')"};
    for (const std::string& sql : leftovers) {
      ASSERT_TRUE(first.Execute(sql).has_value()) << sql;
    }
    first.Close();

    auto next = open(4, env("MYSQL_URL"), database);
    next.SetMaxOpenConns(1);
    ASSERT_EQ(row(next, "SELECT CONNECTION_ID()").at(0), id) << "the connection was reused";
    EXPECT_EQ(row(next, session), asNew);
    next.Close();
  }
}

// Two servers as far as the list goes: the server of the environment, and a
// port that refuses, so that the first node can be set aside.
TEST_F(KeptConnectionsTest, ANodeSetAsideDropsTheConnectionsKeptForIt) {
  // A port of its own in each run, so that no earlier run set its nodes aside.
  static int refusingPort = 1;
  const std::string list = env("MYSQL_URL") + ",127.0.0.1:" + std::to_string(refusingPort++);
  std::string first, second;
  {
    // Two connections at once, both kept when the pool closes.
    auto pool = open(4, list);
    auto one = pool.Prepare("SELECT CONNECTION_ID()");
    auto two = pool.Prepare("SELECT CONNECTION_ID()");
    ASSERT_TRUE(one.has_value() && two.has_value());
    for (auto [statement, id] : {std::pair{&*one, &first}, std::pair{&*two, &second}}) {
      auto rows = statement->Query({});
      ASSERT_TRUE(rows.has_value()) << rows.error();
      ASSERT_TRUE(rows->Next());
      ASSERT_TRUE(rows->Scan(*id).has_value());
    }
    ASSERT_NE(first, second);
  }
  auto pool = open(4, list);
  pool.SetMaxOpenConns(1);
  std::string reused = row(pool, "SELECT CONNECTION_ID()").at(0);
  ASSERT_TRUE(reused == first || reused == second) << reused;
  const std::string& other = reused == first ? second : first;
  ASSERT_FALSE(serverLacks(other));

  kill(reused);
  testing::internal::CaptureStderr();
  auto lost = pool.ExecuteBatch("SELECT 1", {});
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(lost.has_value());
  EXPECT_NE(err.find("set aside"), std::string::npos) << err;
  EXPECT_TRUE(eventually([&] { return serverLacks(other); }));
  pool.Close();
}

}  // namespace
