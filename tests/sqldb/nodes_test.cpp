#include "sqldb/nodes.h"

#include <errmsg.h>
#include <gtest/gtest.h>

#include <vector>

#include "sqldb/error.h"

namespace {

using namespace std::chrono_literals;
using sqldb::NodeChoice;

// A choice among `count` nodes on a clock that moves only when told.
struct Fixture {
  NodeChoice::Clock::time_point now{};
  NodeChoice choice;
  explicit Fixture(std::size_t count) : choice(count, 5s, [this] { return now; }) {}
  std::optional<std::size_t> pick(std::vector<bool> tried = {}) { return choice.Pick(tried); }
};

TEST(NodeChoice, StaysOnTheCurrentNodeAndMovesToTheNextWhenItFails) {
  Fixture f(3);
  EXPECT_EQ(f.pick(), 0u);
  EXPECT_EQ(f.pick(), 0u);
  f.choice.Succeeded(0);
  EXPECT_EQ(f.pick(), 0u);

  EXPECT_TRUE(f.choice.Failed(0));
  EXPECT_EQ(f.choice.Current(), 1u);
  EXPECT_EQ(f.pick(), 1u);
  // Sticky: once the failed node's time aside is over, connections stay where
  // they are, until the home node is due to be tried again.
  f.now += 6s;
  EXPECT_EQ(f.pick(), 1u);

  EXPECT_TRUE(f.choice.Failed(1));
  EXPECT_TRUE(f.choice.Failed(2));
  EXPECT_EQ(f.pick(), 0u) << "the list wraps around to a node no longer aside";
}

TEST(NodeChoice, SkipsANodeSetAsideForItsIntervalOnly) {
  Fixture f(3);
  f.choice.Failed(1);  // not the current node: it stays on 0
  EXPECT_EQ(f.choice.Current(), 0u);
  f.choice.Failed(0);  // moves to 1, which is aside: 2 is the one to use
  EXPECT_EQ(f.pick(), 2u);

  f.now += 4900ms;
  EXPECT_EQ(f.pick(), 2u);
  f.now += 200ms;
  EXPECT_EQ(f.pick(), 1u) << "back from aside, 1 is the current node again";
}

TEST(NodeChoice, WithEveryNodeAsideTriesTheOneBackSoonestAndEachOnlyOnce) {
  Fixture f(3);
  f.choice.Failed(2);
  f.now += 1s;
  f.choice.Failed(0);
  f.now += 1s;
  f.choice.Failed(1);
  EXPECT_EQ(f.pick(), 2u);
  EXPECT_EQ(f.pick({false, false, true}), 0u);
  EXPECT_EQ(f.pick({true, false, true}), 1u);
  EXPECT_EQ(f.pick({true, true, true}), std::nullopt);
}

TEST(NodeChoice, ANodeFailingAgainWhileAsideIsReportedOnce) {
  Fixture f(2);
  EXPECT_TRUE(f.choice.Failed(0));
  EXPECT_FALSE(f.choice.Failed(0)) << "a second operation that found it failing";
  EXPECT_EQ(f.choice.Current(), 1u) << "only the current node's failure moves the choice";
  f.now += 6s;
  EXPECT_TRUE(f.choice.Failed(0));
}

TEST(NodeChoice, ASuccessMovesTheChoiceOnlyAwayFromANodeAside) {
  Fixture f(3);
  f.choice.Failed(0);
  f.choice.Failed(1);  // current 2
  f.choice.Failed(2);  // current 0, aside
  f.now += 6s;         // all back
  f.choice.Failed(0);  // current 1, not aside
  f.choice.Succeeded(2);
  EXPECT_EQ(f.choice.Current(), 1u) << "a working current node keeps its place";

  f.choice.Failed(1);  // current 2
  f.choice.Failed(2);  // current 0, aside
  f.now += 1s;
  f.choice.Succeeded(0);
  EXPECT_EQ(f.choice.Current(), 0u) << "0 is aside itself: nothing to gain";
}

TEST(NodeChoice, TheHomeNodeIsTriedAgainAWhileAfterItsLastFailureAndTakenBackWhenItWorks) {
  Fixture f(3);
  f.choice.Failed(0);
  f.now += 25s;
  f.choice.Failed(0);  // still failing when something tried it
  f.now += 29s;
  EXPECT_EQ(f.pick(), 1u) << "29 s since its last failure";
  f.now += 1s;
  EXPECT_EQ(f.pick(), 0u);
  EXPECT_EQ(f.pick({true, false, false}), 1u) << "once tried, the operation goes on as before";
  EXPECT_EQ(f.choice.Current(), 1u) << "only a connection that works takes it back";
  f.choice.Succeeded(0);
  EXPECT_EQ(f.choice.Current(), 0u);
  EXPECT_EQ(f.pick(), 0u);

  f.choice.Failed(0);  // a home node that is back but not ready fails again
  f.now += 30s;
  EXPECT_EQ(f.pick(), 0u);
  f.choice.Failed(0);
  EXPECT_EQ(f.pick(), 1u) << "and waits another while";
}

TEST(NodeChoice, OneChoiceIsSharedPerListOfNodes) {
  auto a = NodeChoice::For({"nodes-test-a:1", "nodes-test-b:1"});
  auto again = NodeChoice::For({"nodes-test-a:1", "nodes-test-b:1"});
  auto other = NodeChoice::For({"nodes-test-b:1", "nodes-test-a:1"});
  EXPECT_EQ(a, again);
  EXPECT_NE(a, other);
  EXPECT_EQ(a->Size(), 2u);
}

TEST(NodeFault, ErrorNumbersTellWhatTheySayAboutTheNode) {
  using sqldb::NodeFault;
  struct Case {
    unsigned code;
    NodeFault want;
  };
  const Case cases[] = {
      {1047, NodeFault::Unusable},  // a cluster node that is not ready
      {CR_CONNECTION_ERROR, NodeFault::Unusable},
      {CR_CONN_HOST_ERROR, NodeFault::Unusable},  // refused, unreachable or timed out
      {CR_UNKNOWN_HOST, NodeFault::Unusable},
      {CR_SERVER_GONE_ERROR, NodeFault::Lost},
      {CR_SERVER_LOST, NodeFault::Lost},  // also a read time-out
      {1053, NodeFault::Lost},            // shutting down
      {1180, NodeFault::Lost},            // an error during commit
      {1927, NodeFault::Lost},            // connection killed
      {1213, NodeFault::None},            // a deadlock is the statement's, not the node's
      {1045, NodeFault::None},            // access denied: every node would say so
      {1146, NodeFault::None},            // no such table
      {1205, NodeFault::None},            // a lock wait time-out
      {0, NodeFault::None},
  };
  for (const Case& c : cases) EXPECT_EQ(sqldb::FaultOf(c.code), c.want) << c.code;
}

}  // namespace
