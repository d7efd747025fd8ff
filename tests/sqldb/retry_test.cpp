/*
 * Checks how failed database work is classified and repeated, with errors made from bare numbers
 * and answers read from a script. A failure is an error together with the stage it arrived at, and
 * the two decide whether the loop tries again, goes elsewhere, settles a write in doubt or gives
 * up. Script notes each call as a letter, so one string shows how many calls were made and in what
 * order. The pools only tell the loop whether another node is left.
 */
#include "sqldb/retry.h"

#include <errmsg.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sqldb::Failure;
using sqldb::Next;
using sqldb::Stage;

// An error as the pool makes it from an error number.
sqldb::Error error(unsigned code) {
  // Numbers from CR_MIN_ERROR on belong to the client library, so they carry no server code:
  // CR_SERVER_LOST gives 0, while 1213 stays 1213. The node fault is still taken from the full
  // number.
  bool server = code > 0 && code < CR_MIN_ERROR;
  sqldb::NodeFault node = sqldb::FaultOf(code);
  return sqldb::Error("error " + std::to_string(code), server ? code : 0, node,
                      node == sqldb::NodeFault::Lost);
}

struct Case {
  const char* what;
  unsigned code;
  Stage stage;
  Next next;
};

// The stage matters most for a lost connection: during Execute or Fetch nothing was committed and
// the work can go elsewhere, but on Commit the write may have landed. A deadlock means the same at
// each stage, and 1406 on Commit is a plain answer from the server, so nothing is in doubt.
TEST(Classify, EachErrorWhereItArrivesSaysWhatTheLoopDoes) {
  const Case cases[] = {
      {"deadlock on the locking read", 1213, Stage::Execute, Next::Again},
      {"refused at certification, on COMMIT", 1213, Stage::Commit, Next::Again},
      {"refused at certification, while the rows came", 1213, Stage::Fetch, Next::Again},
      {"savepoint gone with an aborted transaction", 1305, Stage::Execute, Next::Again},
      {"a concurrent writer inserted the name first", 1062, Stage::Execute, Next::Again},
      {"node outside the primary component", 1047, Stage::Prepare, Next::Elsewhere},
      {"node began to reject queries", 1047, Stage::Execute, Next::Elsewhere},
      {"cannot connect", CR_CONNECTION_ERROR, Stage::Prepare, Next::Elsewhere},
      {"unknown host", CR_UNKNOWN_HOST, Stage::Prepare, Next::Elsewhere},
      {"connection lost before the commit", CR_SERVER_LOST, Stage::Execute, Next::Elsewhere},
      {"connection lost while rows came", CR_SERVER_LOST, Stage::Fetch, Next::Elsewhere},
      {"connection killed mid-transaction", 1927, Stage::Execute, Next::Elsewhere},
      {"connection lost on COMMIT", CR_SERVER_LOST, Stage::Commit, Next::Settle},
      {"server gone on a write in autocommit", CR_SERVER_GONE_ERROR, Stage::Commit, Next::Settle},
      {"node lost its cluster during commit", 1180, Stage::Commit, Next::Settle},
      {"node shutting down on COMMIT", 1053, Stage::Commit, Next::Settle},
      {"missing table", 1146, Stage::Execute, Next::GiveUp},
      {"text too long for the column", 1406, Stage::Commit, Next::GiveUp},
      {"access denied", 1045, Stage::Prepare, Next::GiveUp},
      {"an error of this library", 0, Stage::Execute, Next::GiveUp},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sqldb::Classify({error(c.code), c.stage}), c.next) << c.what;
  }
}

// A pool on two nodes that has connected nowhere, so that it can move on,
// and one whose only node refused a connection, so that it cannot.
sqldb::Pool twoNodes() { return *sqldb::Pool::Open("mysql", "u:p@tcp(127.0.0.1:1,127.0.0.1:2)/"); }
sqldb::Pool nowhereToGo() {
  auto pool = *sqldb::Pool::Open("mysql", "u:p@tcp(127.0.0.1:1)/");
  // The failed Prepare is more than a check: it uses up the pool's only node, and that state goes
  // out with the returned pool.
  EXPECT_FALSE(pool.Prepare("SELECT 1"));
  return pool;
}

// Attempts and settling reads that answer from a script, and what was asked.
struct Script {
  // Answers are taken from the front without a check for an empty list, so a script needs at least
  // as many as the loop will ask for.
  std::vector<std::expected<int, Failure>> attempts;
  std::vector<std::expected<std::optional<int>, Failure>> settles;
  std::string asked;

  std::expected<int, Failure> attempt() {
    asked += "a";
    auto next = attempts.front();
    attempts.erase(attempts.begin());
    return next;
  }
  std::expected<std::optional<int>, Failure> settle() {
    asked += "s";
    auto next = settles.front();
    settles.erase(settles.begin());
    return next;
  }
  std::expected<int, Failure> run(const sqldb::Pool& pool, bool canSettle = true) {
    std::function<std::expected<std::optional<int>, Failure>()> settling;
    // Left empty when canSettle is false, which tells Retry that there is no way to settle.
    if (canSettle) settling = [this] { return settle(); };
    return sqldb::Retry<int>(
        pool, [this] { return attempt(); }, settling);
  }
};

std::unexpected<Failure> failed(unsigned code, Stage stage) {
  return std::unexpected(Failure{error(code), stage});
}

TEST(Retry, AnAttemptThatLostToAConcurrentOneIsMadeAgainAFewTimes) {
  auto pool = twoNodes();
  Script won{{failed(1213, Stage::Commit), failed(1305, Stage::Execute), 7}, {}};
  EXPECT_EQ(won.run(pool), 7);
  EXPECT_EQ(won.asked, "aaa");

  Script lost;
  // Runs one time more than kConflictRetries: the first attempt plus its retries. The script is
  // used up exactly where Retry has to stop.
  for (int i = 0; i <= sqldb::kConflictRetries; ++i) {
    lost.attempts.push_back(failed(1213, Stage::Commit));
  }
  auto result = lost.run(pool);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.ServerCode(), 1213u);
  EXPECT_EQ(lost.asked, std::string(1 + sqldb::kConflictRetries, 'a'));
}

TEST(Retry, AWriteInDoubtIsSettledByReadsAndMadeAgainOnlyWhenItDidNotLand) {
  auto pool = twoNodes();
  // It landed: the first read that answers says so, and nothing is written again.
  Script landed{{failed(CR_SERVER_LOST, Stage::Commit)},
                {failed(CR_SERVER_LOST, Stage::Fetch), failed(1047, Stage::Prepare), 7}};
  EXPECT_EQ(landed.run(pool), 7);
  EXPECT_EQ(landed.asked, "asss");

  // It did not: the write is made again.
  Script notLanded{{failed(CR_SERVER_LOST, Stage::Commit), 8}, {std::nullopt}};
  EXPECT_EQ(notLanded.run(pool), 8);
  EXPECT_EQ(notLanded.asked, "asa");

  // Without a way to settle it, the write in doubt is reported.
  Script unsettled{{failed(CR_SERVER_LOST, Stage::Commit)}, {}};
  EXPECT_FALSE(unsettled.run(pool, false));
  EXPECT_EQ(unsettled.asked, "a");
}

TEST(Retry, AFailedNodeIsLeftForAnotherWhileThePoolHasOne) {
  auto two = twoNodes();
  // Neither failure came on Commit, so no settling read is asked for and each one costs just
  // another attempt.
  Script movedOn{{failed(1047, Stage::Execute), failed(CR_SERVER_LOST, Stage::Fetch), 7}, {}};
  EXPECT_EQ(movedOn.run(two), 7);
  EXPECT_EQ(movedOn.asked, "aaa");

  auto one = nowhereToGo();
  Script stuck{{failed(1047, Stage::Execute)}, {}};
  EXPECT_FALSE(stuck.run(one));
  // Settling is available here, but with no node left to read from it is not even tried, so its
  // empty list is never touched.
  Script inDoubt{{failed(CR_SERVER_LOST, Stage::Commit)}, {}};
  EXPECT_FALSE(inDoubt.run(one));
  EXPECT_EQ(stuck.asked + inDoubt.asked, "aa");
}

TEST(Retry, AnyOtherFailureIsReportedAtOnce) {
  auto pool = twoNodes();
  Script refused{{failed(1146, Stage::Execute)}, {}};
  auto result = refused.run(pool);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.ServerCode(), 1146u);
  // A single letter shows that there was neither a second attempt nor a settling read, although
  // the pool could still move on.
  EXPECT_EQ(refused.asked, "a");
}

}  // namespace
