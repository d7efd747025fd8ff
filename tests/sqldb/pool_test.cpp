/*
 * Exercises connecting, failover, queries and error reporting of the SQL pool, using a real MySQL
 * server plus loopback ports that refuse or stay silent. The fixture creates one table before each
 * test and drops it afterwards; put and get open a fresh pool per call, so what get returns has
 * been through the server. Opening a pool contacts nothing, which is why connection and login
 * failures are looked for at the first Prepare. The choice of node is shared by the whole process
 * per list of nodes, so a failover test needs a list that no other test has used. Log output is
 * checked by capturing stderr around the call that writes it.
 */
#include "sqldb/pool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server.h"
#include "sqldb/dsn.h"
#include "sqldb/nodes.h"

namespace {

using sqldb_test::dsnFor;
using sqldb_test::env;

// Every test runs against the server named by the environment; a table of
// its own keeps parallel runs apart.
class PoolTest : public testing::Test {
 protected:
  // When the environment names no server, the assertion returns before table_ is set. The test
  // body is then skipped but TearDown still runs, and the empty table_ keeps it from connecting.
  void SetUp() override {
    ASSERT_FALSE(env("MYSQL_URL").empty())
        << "MYSQL_URL, MYSQL_USER and MYSQL_PASSWORD must name a running "
           "server (eval \"$(scripts/mariadb.sh env DATADIR PORT)\")";
    user_ = env("MYSQL_USER");
    password_ = env("MYSQL_PASSWORD");
    url_ = env("MYSQL_URL");
    table_ = "quillary.sqldb_test_" + std::to_string(::getpid());
    // This works on a fresh server because open() names no database by default; everywhere else
    // the table is written with its database in front.
    run("CREATE DATABASE IF NOT EXISTS quillary");
    // VARBINARY compares names byte by byte, so names that are not valid text still work as keys.
    // MEDIUMBLOB holds up to 16777215 bytes, just above the longest content the tests write.
    run("CREATE TABLE IF NOT EXISTS " + table_ +
        " (name VARBINARY(256) NOT NULL PRIMARY KEY,"
        " content MEDIUMBLOB NOT NULL)");
  }
  void TearDown() override {
    if (!table_.empty()) run("DROP TABLE IF EXISTS " + table_);
  }

  // A bad login or an unknown database passes through here unnoticed and fails the first statement
  // instead. The streamed pool.error() is evaluated only when the expectation fails, so it is not
  // called on a good result.
  sqldb::Pool open(const std::string& database = "") {
    auto pool = sqldb::Pool::Open("mysql", dsnFor(user_, password_, url_, database));
    EXPECT_TRUE(pool.has_value()) << pool.error();
    pool->SetConnMaxLifetime(std::chrono::seconds(300));
    pool->SetMaxOpenConns(10);
    pool->SetMaxIdleConns(10);
    return std::move(*pool);
  }

  // A failed ASSERT returns from this helper only: the test is marked as failed, but its caller
  // goes on with the next line.
  void run(const std::string& sql) {
    auto pool = open();
    auto stmt = pool.Prepare(sql);
    ASSERT_TRUE(stmt.has_value()) << stmt.error();
    auto ok = stmt->Exec({});
    ASSERT_TRUE(ok.has_value()) << ok.error();
  }

  // Writes and reads back one post the way the post store does: a pool
  // per operation, closed at the end.
  void put(std::string_view name, std::string_view content) {
    auto pool = open();
    // REPLACE lets a test write the same name twice. The table name is concatenated because a
    // placeholder can stand for a value only, not for an identifier.
    auto stmt = pool.Prepare("REPLACE INTO " + table_ + " (name, content) VALUES (?, ?)");
    ASSERT_TRUE(stmt.has_value()) << stmt.error();
    auto ok = stmt->Exec({name, content});
    ASSERT_TRUE(ok.has_value()) << ok.error();
    pool.Close();
  }

  // Errors are reduced to their text here, so server numbers are lost. A missing row is an error
  // too ("no row"), and a caller that checks only has_value() cannot tell it from a failed query.
  std::expected<std::pair<std::string, std::string>, std::string> get(std::string_view name) {
    auto pool = open();
    auto stmt =
        pool.Prepare("SELECT p.name, p.content FROM " + table_ + " p WHERE p.name = ? LIMIT 1;");
    if (!stmt) return std::unexpected(stmt.error());
    auto rows = stmt->Query({name});
    if (!rows) return std::unexpected(rows.error());
    if (!rows->Next()) return std::unexpected(std::string("no row"));
    std::pair<std::string, std::string> out;
    auto ok = rows->Scan(out.first, out.second);
    if (!ok) return std::unexpected(ok.error());
    rows->Close();
    pool.Close();
    return out;
  }

  std::string user_, password_, url_, table_;
};

TEST_F(PoolTest, OpeningConnectsToNothingAndPrepareReportsTheFailure) {
  auto pool = sqldb::Pool::Open("mysql", dsnFor(user_, password_, "127.0.0.1:1", ""));
  ASSERT_TRUE(pool.has_value()) << pool.error();
  auto stmt = pool->Prepare("SELECT 1");
  ASSERT_FALSE(stmt.has_value());
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. The system's own reason, which follows the colon, is left open.
  EXPECT_EQ(stmt.error().rfind("dial tcp 127.0.0.1:1: ", 0), 0u) << stmt.error();
}

// A port on 127.0.0.1 that refuses connections at once, distinct per call so
// that every test's list of nodes has a process-wide choice of its own.
std::string refusingAddress() {
  // Counts up for the life of the process: the first call gives port 1, the second port 2. It has
  // no lock, so it must be called from the test's own thread and not from the operations it
  // starts.
  static int next = 1;
  return "127.0.0.1:" + std::to_string(next++);
}

TEST_F(PoolTest, AListMovesPastANodeThatRefusesAndStaysWhereItWorks) {
  const std::string refusing = refusingAddress();
  const std::string list = refusing + "," + url_;
  auto pool = sqldb::Pool::Open("mysql", dsnFor(user_, password_, list, ""));
  ASSERT_TRUE(pool.has_value()) << pool.error();
  auto stmt = pool->Prepare("SELECT 1");
  // One Prepare call covers both nodes: the refusal by the first is not returned to the caller as
  // long as a later node accepts.
  ASSERT_TRUE(stmt.has_value()) << stmt.error();

  // The choice is found by the list of nodes alone, so a DSN without login leads to the same
  // object the pool used. Index 1 is url_, the second entry.
  auto choice = sqldb::NodeChoice::For(sqldb::ParseDsn(dsnFor("", "", list, ""))->nodes);
  EXPECT_EQ(choice->Current(), 1u) << "later operations go straight to the working node";
}

TEST_F(PoolTest, AListOfNodesThatAllRefuseFailsWithTheLastOnesError) {
  // The declarators are evaluated from left to right, so first always has the lower port and the
  // messages below can be matched to their node.
  const std::string first = refusingAddress(), second = refusingAddress();
  auto pool = sqldb::Pool::Open("mysql", dsnFor(user_, password_, first + "," + second, ""));
  ASSERT_TRUE(pool.has_value()) << pool.error();
  testing::internal::CaptureStderr();
  auto stmt = pool->Prepare("SELECT 1");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(stmt.has_value());
  // The nodes are tried in list order and the last error wins, so the text names second; the
  // refusal by first is visible only in the log.
  EXPECT_EQ(stmt.error().rfind("dial tcp " + second + ": ", 0), 0u) << stmt.error();
  EXPECT_EQ(stmt.error().Node(), sqldb::NodeFault::Unusable);
  // This pool has now tried both of its nodes, so none is left to move on to.
  EXPECT_FALSE(pool->CanMoveOn());
  EXPECT_NE(err.find("node " + first + " set aside for 5 s: dial tcp " + first), std::string::npos)
      << err;
}

TEST_F(PoolTest, WithEveryNodeOfTheListAsideAnOperationTriesOneOfThemOnly) {
  const std::string first = refusingAddress(), second = refusingAddress();
  const std::string dsn = dsnFor(user_, password_, first + "," + second, "");
  testing::internal::CaptureStderr();
  // The temporary pool is gone after this line, but the marks it left are kept in the shared
  // choice, where the next pool finds them.
  ASSERT_FALSE(sqldb::Pool::Open("mysql", dsn)->Prepare("SELECT 1"));  // sets both aside
  auto pool = sqldb::Pool::Open("mysql", dsn);
  auto stmt = pool->Prepare("SELECT 1");
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(stmt.has_value());
  // first was set aside before second, so it is due back soonest and is the one tried. Had the
  // operation gone on to second, the error would name that port.
  EXPECT_EQ(stmt.error().rfind("dial tcp " + first + ": ", 0), 0u)
      << "the node aside the longest, and no other: " << stmt.error();
  // Even though this pool never tried second, a node that is aside does not count as somewhere to
  // go.
  EXPECT_FALSE(pool->CanMoveOn());
}

// A node that takes connections (the kernel completes them) but never sends
// its greeting, on a port of 127.0.0.1 chosen by the kernel.
class SilentNode {
 public:
  // Nothing ever calls accept: the backlog of 64 lets the kernel complete the handshakes of all
  // eight operations in the test below, after which they wait for a greeting.
  SilentNode() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    auto* any = reinterpret_cast<sockaddr*>(&address);
    EXPECT_EQ(::bind(fd_, any, size), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    // The port was left at 0 for bind, so the kernel picked one; getsockname writes it back into
    // the same structure. It must come after bind and before address_ is built.
    EXPECT_EQ(::getsockname(fd_, any, &size), 0);
    address_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  ~SilentNode() { ::close(fd_); }
  // A copy would own the same descriptor, and both destructors would close it.
  SilentNode(const SilentNode&) = delete;
  SilentNode& operator=(const SilentNode&) = delete;
  const std::string& Address() const { return address_; }

 private:
  int fd_;
  std::string address_;
};

TEST_F(PoolTest, ASilentFirstNodeMetByManyOperationsAtOnceIsReportedInOneLine) {
  SilentNode silent;
  const std::string dsn = dsnFor(user_, password_, silent.Address() + "," + url_, "");
  testing::internal::CaptureStderr();
  {
    std::vector<std::jthread> operations;
    for (int i = 0; i < 8; ++i) {
      // Each operation has its own pool, so what keeps the log to one line is the shared choice:
      // only the first failure of a node not yet aside is reported, and the other operations stay
      // quiet.
      operations.emplace_back([&] {
        auto pool = sqldb::Pool::Open("mysql", dsn);
        EXPECT_TRUE(pool->Prepare("SELECT 1").has_value()) << "the next node works";
      });
    }
  }
  std::string err = testing::internal::GetCapturedStderr();
  std::size_t lines = std::count(err.begin(), err.end(), '\n');
  EXPECT_EQ(lines, 1u) << err;
  EXPECT_NE(err.find("node " + silent.Address() + " set aside for 5 s: "), std::string::npos)
      << err;
}

TEST_F(PoolTest, ALostConnectionSetsItsNodeAsideAndThePoolConnectsToTheNext) {
  // The same server twice: two nodes as far as the list goes.
  auto pool = sqldb::Pool::Open("mysql", dsnFor(user_, password_, url_ + "," + url_, ""));
  ASSERT_TRUE(pool.has_value()) << pool.error();
  // The statement is kept for the whole test because it is tied to the connection whose id it asks
  // for; that is the connection to break.
  auto id = pool->Prepare("SELECT CONNECTION_ID()");
  ASSERT_TRUE(id.has_value()) << id.error();
  std::string connId;
  {
    auto rows = id->Query({});
    ASSERT_TRUE(rows.has_value()) << rows.error();
    ASSERT_TRUE(rows->Next());
    ASSERT_TRUE(rows->Scan(connId).has_value());
  }
  // Runs on a connection of its own, from another pool, since the connection under test is the one
  // being ended. The rows above are already destroyed, so the statement is free to be queried
  // again.
  run("KILL " + connId);
  testing::internal::CaptureStderr();
  auto lost = id->Query({});
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().Node(), sqldb::NodeFault::Lost);
  // Only the first entry has failed so far; the second is still open to this pool although it
  // leads to the same server.
  EXPECT_TRUE(pool->CanMoveOn());
  id = pool->Prepare("SELECT 1");  // drops the broken statement first
  ASSERT_TRUE(id.has_value()) << id.error();
  // The same address twice is a list of its own, different from url_ alone. The choice counts by
  // position, so 1 shows the move even though the address has not changed.
  auto choice = sqldb::NodeChoice::For({url_, url_});
  EXPECT_EQ(choice->Current(), 1u);
}

TEST_F(PoolTest, CausalReadsRunOnOneServerAndOnAList) {
  put("causal", "text");
  // The refusing address comes second, so the working node is tried first and the read succeeds
  // there; the address only makes this a DSN with several nodes.
  for (const std::string& url : {url_, url_ + "," + refusingAddress()}) {
    auto pool = sqldb::Pool::Open("mysql", dsnFor(user_, password_, url, ""));
    ASSERT_TRUE(pool.has_value()) << pool.error();
    auto stmt = pool->PrepareCausal("SELECT p.content FROM " + table_ + " p WHERE p.name = ?");
    ASSERT_TRUE(stmt.has_value()) << url << ": " << stmt.error();
    auto rows = stmt->Query({"causal"});
    ASSERT_TRUE(rows.has_value()) << rows.error();
    std::string content;
    ASSERT_TRUE(rows->Next());
    ASSERT_TRUE(rows->Scan(content).has_value());
    EXPECT_EQ(content, "text");
  }
}

// A wrong driver name is refused by Open itself, unlike a wrong address or login.
TEST_F(PoolTest, OnlyTheMysqlDriverOpens) {
  auto pool = sqldb::Pool::Open("sqlite3", dsnFor(user_, password_, url_, ""));
  ASSERT_FALSE(pool.has_value());
  EXPECT_NE(pool.error().find("sqlite3"), std::string::npos);
}

TEST_F(PoolTest, ReplaceWritesAndReplacesARow) {
  put("first", "one");
  put("first", "two");
  auto row = get("first");
  ASSERT_TRUE(row.has_value()) << row.error();
  EXPECT_EQ(row->first, "first");
  EXPECT_EQ(row->second, "two");
  EXPECT_FALSE(get("missing").has_value());
}

TEST_F(PoolTest, ParametersOfAnyLengthAreStoredWhole) {
  // Around the point where a parameter stops fitting beside the other one
  // in a single 4 MiB packet, and the longest post.
  for (size_t size :
       {size_t{0}, size_t{1398101}, size_t{1398102}, size_t{4194304 + 5}, size_t{16777200}}) {
    std::string content(size, '\0');
    // The i / 4096 term makes neighbouring 4096-byte blocks differ, so a lost or swapped block
    // shows. Byte 0 is 0, while byte 4096 is 28672 + 1, which is 1 after the cast.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
    std::string name = "long" + std::to_string(size);
    put(name, content);
    auto row = get(name);
    ASSERT_TRUE(row.has_value()) << row.error();
    ASSERT_EQ(row->second.size(), size);
    // Compared outside EXPECT_EQ so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(row->second == content) << "content of " << size << " bytes differs";
  }
}

TEST_F(PoolTest, BytesThatAreNotUtf8RoundTrip) {
  // The length is given because the third byte is zero: without it the string would end after two
  // bytes.
  std::string name("\xff\xfe\x00 \xc3(", 6);
  std::string content;
  for (int b = 0; b < 256; ++b) content.push_back(static_cast<char>(b));
  put(name, content);
  auto row = get(name);
  ASSERT_TRUE(row.has_value()) << row.error();
  EXPECT_EQ(row->first, name);
  EXPECT_EQ(row->second, content);
}

// Values reach the server byte for byte, whatever they hold and however the
// server reads backslashes, and never as statements of their own.
TEST_F(PoolTest, ABatchEscapesEveryValueAndAnswersEachStatement) {
  // Holds the quote, the backslash and the zero byte among others. At 256 bytes it also fills the
  // name column exactly.
  std::string every;
  for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
  const std::string hostile = "x'); DROP TABLE " + table_ + "; -- \\' ? \"";
  // Under NO_BACKSLASH_ESCAPES a backslash is an ordinary character, so a quote escaped with one
  // would end the literal. Escaping has to suit both modes.
  for (std::string_view mode : {"", "NO_BACKSLASH_ESCAPES"}) {
    auto pool = open();
    pool.SetMaxOpenConns(1);  // the mode holds for the batch after it
    ASSERT_TRUE(pool.ExecuteBatch("SET SESSION sql_mode = ?", {mode}).has_value()) << mode;
    for (const std::string& value : {every, hostile}) {
      // Values are handed out from left to right across the whole batch: two to the REPLACE, one
      // to the first SELECT, none to the last.
      auto answers = pool.ExecuteBatch(
          "REPLACE INTO " + table_ + " (name, content) VALUES (?, ?); " +
              "SELECT p.content, LENGTH(p.content) FROM " + table_ +
              " p WHERE p.name = ?; SELECT 1 FROM " + table_ + " WHERE name = 'none'",
          {value, value, value});
      ASSERT_TRUE(answers.has_value()) << answers.error().error;
      ASSERT_EQ(answers->size(), 3u);
      EXPECT_TRUE(answers->at(0).empty());
      ASSERT_EQ(answers->at(1).size(), 1u);
      // The length is counted by the server, and every column comes back as text: for the first
      // value the row is the 256 bytes and "256".
      EXPECT_EQ(answers->at(1)[0], (std::vector<std::string>{value, std::to_string(value.size())}))
          << mode;
      // A SELECT that finds nothing gives the same empty answer as a statement that returns no
      // rows at all.
      EXPECT_TRUE(answers->at(2).empty());
    }
    pool.Close();
  }
  // Read through a prepared statement, so the check does not depend on the batch's escaping; it
  // also shows that the table survived.
  auto stored = get(hostile);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(stored->second, hostile);
}

// The server runs none of a batch's statements after one that fails, and the
// failure names the statement.
TEST_F(PoolTest, ABatchStopsAtTheFailingStatementAndNamesIt) {
  auto pool = open();
  const std::string insert = "INSERT INTO " + table_ + " (name, content) VALUES (?, 'x')";
  // The second insert repeats "a" and fails with index 1, counted from 0. The first is not undone,
  // and the third never runs, so "b" stays absent.
  auto failed = pool.ExecuteBatch(insert + "; " + insert + "; " + insert, {"a", "a", "b"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().statement, 1u);
  EXPECT_EQ(failed.error().error.ServerCode(), sqldb::kDuplicateKey);
  EXPECT_TRUE(get("a").has_value());
  EXPECT_FALSE(get("b").has_value());
  // One placeholder with two values is refused as a whole: not even "c" is written.
  auto miscounted = pool.ExecuteBatch(insert, {"c", "d"});
  ASSERT_FALSE(miscounted.has_value());
  EXPECT_FALSE(get("c").has_value());
  pool.Close();
}

TEST_F(PoolTest, ConnectionUsesUtf8mb4GeneralCi) {
  // Without a collation in the DSN the default applies; the second case overrides it, and the
  // character set stays the same.
  for (auto [database, want] : {std::pair{"", "utf8mb4_general_ci"},
                                std::pair{"quillary?collation=utf8mb4_bin", "utf8mb4_bin"}}) {
    auto pool = open(database);
    auto stmt = pool.Prepare("SELECT @@character_set_connection, @@collation_connection");
    ASSERT_TRUE(stmt.has_value()) << stmt.error();
    auto rows = stmt->Query({});
    ASSERT_TRUE(rows.has_value()) << rows.error();
    ASSERT_TRUE(rows->Next());
    std::string charset, collation;
    ASSERT_TRUE(rows->Scan(charset, collation).has_value());
    EXPECT_EQ(charset, "utf8mb4");
    EXPECT_EQ(collation, want);
  }
}

TEST_F(PoolTest, ServerErrorsCarryNumberAndMessage) {
  auto pool = open();
  auto stmt = pool.Prepare("SELECT name FROM quillary.no_such_table");
  ASSERT_FALSE(stmt.has_value());
  EXPECT_EQ(stmt.error(), "Error 1146: Table 'quillary.no_such_table' doesn't exist");

  auto unknownDb = open("no_such_database");
  auto viaDb = unknownDb.Prepare("SELECT 1");
  // open() gave no error for the missing database because nothing had been sent yet; the first
  // Prepare makes the connection and meets it.
  ASSERT_FALSE(viaDb.has_value());
  // Unknown, or unknown to this login.
  EXPECT_TRUE(std::regex_search(viaDb.error(), std::regex("^Error 104[49]: "))) << viaDb.error();
}

// Callers act on a server error by its number, never by its text.
TEST_F(PoolTest, ErrorsTellTheServersNumber) {
  auto pool = open();
  auto missing = pool.Prepare("SELECT name FROM quillary.no_such_table");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().ServerCode(), 1146u);

  auto refused = sqldb::Pool::Open("mysql", dsnFor(user_, password_, "127.0.0.1:1", ""));
  ASSERT_TRUE(refused.has_value()) << refused.error();
  auto unreachable = refused->Prepare("SELECT 1");
  ASSERT_FALSE(unreachable.has_value());
  // Zero means that no server answered with a number: here the connection was refused, and below
  // the arguments do not match the single placeholder.
  EXPECT_EQ(unreachable.error().ServerCode(), 0u) << unreachable.error();

  auto arguments = pool.Prepare("SELECT ?");
  ASSERT_TRUE(arguments.has_value()) << arguments.error();
  auto wrongCount = arguments->Exec({});
  ASSERT_FALSE(wrongCount.has_value());
  EXPECT_EQ(wrongCount.error().ServerCode(), 0u) << wrongCount.error();
}

// Two transactions that each hold the row the other one waits for: the
// server rolls one back, and its error carries the deadlock's number.
TEST_F(PoolTest, ADeadlockIsReportedByItsNumber) {
  // Both rows must exist beforehand, so that each UPDATE has a row to lock.
  put("a", "1");
  put("b", "1");
  // One pool per transaction, held to one connection.
  auto first = open();
  auto second = open();
  // A transaction belongs to its connection. With a single one per pool, START TRANSACTION and the
  // updates after it are bound to run in the same session.
  first.SetMaxOpenConns(1);
  second.SetMaxOpenConns(1);
  auto exec = [](sqldb::Pool& pool, const std::string& sql) -> std::expected<void, sqldb::Error> {
    auto stmt = pool.Prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    return stmt->Exec({});
  };
  const std::string update = "UPDATE " + table_ + " SET content = 'x' WHERE name = ";
  for (auto* pool : {&first, &second}) ASSERT_TRUE(exec(*pool, "START TRANSACTION").has_value());
  // Each transaction takes its own row first, and neither has to wait yet. Only the crossed
  // updates below can block.
  ASSERT_TRUE(exec(first, update + "'a'").has_value());
  ASSERT_TRUE(exec(second, update + "'b'").has_value());

  // Whichever of the two asks second closes the circle.
  std::expected<void, sqldb::Error> firstWaited;
  std::jthread waiting([&] { firstWaited = exec(first, update + "'b'"); });
  auto secondWaited = exec(second, update + "'a'");
  // If second survived, it holds both rows in an open transaction; rolling back releases them.
  if (secondWaited) {
    ASSERT_TRUE(exec(second, "ROLLBACK").has_value());
  }
  // firstWaited is written by the thread, so it may be read only after the join.
  waiting.join();

  // Exactly one of the two must have failed: no failure means there was no deadlock, and two mean
  // that the server let neither through.
  ASSERT_NE(firstWaited.has_value(), secondWaited.has_value());
  const sqldb::Error& refused = firstWaited ? secondWaited.error() : firstWaited.error();
  EXPECT_EQ(refused.ServerCode(), sqldb::kDeadlock);
  EXPECT_EQ(refused.rfind("Error 1213: ", 0), 0u) << refused;
}

TEST_F(PoolTest, FailedLoginNamesNoPassword) {
  // Contains the real password as its tail, so a message that shows the attempted one is caught by
  // either search below.
  const std::string wrong = "wrong-" + password_;
  testing::internal::CaptureStderr();
  auto pool = sqldb::Pool::Open("mysql", dsnFor(user_, wrong, url_, ""));
  ASSERT_TRUE(pool.has_value());
  auto stmt = pool->Prepare("SELECT 1");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(stmt.has_value());
  EXPECT_EQ(stmt.error().rfind("Error 1045: Access denied for user '" + user_, 0), 0u)
      << stmt.error();
  for (const std::string& secret : {wrong, password_}) {
    EXPECT_EQ(stmt.error().find(secret), std::string::npos);
    EXPECT_EQ(err.find(secret), std::string::npos);
  }
}

TEST_F(PoolTest, NullColumnFailsTheScan) {
  auto pool = open();
  auto stmt = pool.Prepare("SELECT NULL AS name, 'x' AS content");
  ASSERT_TRUE(stmt.has_value()) << stmt.error();
  auto rows = stmt->Query({});
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_TRUE(rows->Next());
  std::string a, b;
  // The query and Next both succeed; the NULL is met only when it is to become a std::string, and
  // the good second column does not save the call.
  auto ok = rows->Scan(a, b);
  ASSERT_FALSE(ok.has_value());
  EXPECT_NE(ok.error().find("converting NULL"), std::string::npos) << ok.error();
}

TEST_F(PoolTest, DroppedConnectionIsReportedAndLogged) {
  auto victim = open();
  auto id = victim.Prepare("SELECT CONNECTION_ID()");
  ASSERT_TRUE(id.has_value()) << id.error();
  std::string connId;
  {
    auto rows = id->Query({});
    ASSERT_TRUE(rows.has_value()) << rows.error();
    ASSERT_TRUE(rows->Next());
    ASSERT_TRUE(rows->Scan(connId).has_value());
  }
  run("KILL " + connId);

  testing::internal::CaptureStderr();
  auto rows = id->Query({});
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(rows.has_value());
  // The caller gets this fixed text, while the details go to the log line checked next.
  EXPECT_EQ(rows.error(), "invalid connection");
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"(^\[mysql\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d pool\.cpp:\d+: .+\n)")))
      << err;
  EXPECT_EQ(err.find(password_), std::string::npos);
}

TEST_F(PoolTest, ClosingRowsEarlyLeavesTheConnectionUsable) {
  auto pool = open();
  // This is a virtual table of MariaDB's sequence engine, so it needs no CREATE. From 0 it yields
  // 5000 rows, of which 4999 are unread at Close.
  auto stmt = pool.Prepare("SELECT seq, 'x' FROM quillary.seq_1_to_5000 WHERE seq > ?");
  ASSERT_TRUE(stmt.has_value()) << stmt.error();
  for (std::string_view from : {"0", "4998"}) {
    auto rows = stmt->Query({from});
    ASSERT_TRUE(rows.has_value()) << rows.error();
    ASSERT_TRUE(rows->Next());
    std::string seq, x;
    ASSERT_TRUE(rows->Scan(seq, x).has_value());
    // The second round starts at 4998 and must see 4999. A leftover row of the first round, such
    // as 2, would show here.
    EXPECT_EQ(seq, std::to_string(std::stoi(std::string(from)) + 1));
    rows->Close();
  }
}

TEST_F(PoolTest, StatementsOutlivingTheirPoolOnlyFail) {
  auto pool = open();
  auto stmt = pool.Prepare("SELECT 1");
  ASSERT_TRUE(stmt.has_value()) << stmt.error();
  auto rows = stmt->Query({});
  ASSERT_TRUE(rows.has_value()) << rows.error();
  // Closed while a statement and its rows are still alive: they must turn into failures instead of
  // using a connection that is gone, and the pool does not reopen.
  pool.Close();
  EXPECT_FALSE(rows->Next());
  EXPECT_FALSE(rows->Err().has_value());
  EXPECT_FALSE(stmt->Exec({}).has_value());
  EXPECT_FALSE(pool.Prepare("SELECT 1").has_value());
}

TEST_F(PoolTest, ConcurrentOperationsShareTheProcessBoundOnConnections) {
  // More operations than the bound, each on a pool of its own as the post
  // store runs them, each holding its connection for a while.
  constexpr int kOperations = sqldb::kMaxProcessConnections + 36;
  std::atomic<int> holding{0};
  std::atomic<int> peak{0};
  // Sized in advance, and each thread writes only its own element, so no lock is needed.
  std::vector<std::string> errors(kOperations);
  {
    std::vector<std::jthread> operations;
    for (int i = 0; i < kOperations; ++i) {
      operations.emplace_back([&, i] {
        auto pool = open();
        auto stmt = pool.Prepare("SELECT SLEEP(0.5)");
        if (!stmt) {
          errors[i] = stmt.error();
          return;
        }
        // From here until Close the operation's connection is open.
        int now = ++holding;
        int seen = peak.load();
        // Raises peak to now unless it is already as high. A failed exchange reloads seen: with
        // now 5 and seen 3, if another thread has stored 6, seen becomes 6 and the loop ends.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        auto ran = stmt->Exec({});
        if (!ran) errors[i] = ran.error();
        // Must come before Close. The other way round, a waiting operation could take the freed
        // place and be counted while this one still is, pushing peak over the bound.
        --holding;
        pool.Close();
      });
    }
  }
  for (const std::string& error : errors) EXPECT_EQ(error, "");
  EXPECT_LE(peak.load(), sqldb::kMaxProcessConnections);
  // The operations did run side by side, not one after the other.
  EXPECT_GE(peak.load(), sqldb::kMaxProcessConnections / 2);
}

}  // namespace
