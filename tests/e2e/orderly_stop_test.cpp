#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <memory>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

// The service with its operators' port, where the tests see their writes arrive.
e2e::ServiceOptions watched() { return {.env = {{"METRICS_ADDRESS", e2e::kMetricsAddress}}}; }

// A kept connection that has been answered once: the service closes it when
// it begins to stop.
std::unique_ptr<e2e::Connection> idleConnection() {
  auto idle = std::make_unique<e2e::Connection>();
  idle->Send(e2e::RawRequest("GET", "/api/health"));
  EXPECT_EQ(idle->Read().status, 200);
  return idle;
}

// Sends 16 writes that wait on a stalled MariaDB, and waits until the service
// holds them all before the test goes on.
std::vector<std::unique_ptr<e2e::Connection>> sendHangingWrites() {
  std::vector<std::unique_ptr<e2e::Connection>> writes;
  for (int i = 0; i < 16; ++i) {
    writes.push_back(std::make_unique<e2e::Connection>());
    writes.back()->Send(e2e::RawRequest("POST", "/api/post",
                                        {{"Content-Type", "application/x-www-form-urlencoded"}},
                                        "name=inflight" + std::to_string(i) + "&content=text"));
  }
  EXPECT_TRUE(e2e::WaitForBlockingJobs(16));
  return writes;
}

// SIGTERM while writes are in flight: idle connections close, the writes are
// answered once MariaDB goes on, and the process exits 0 within the grace period.
TEST(OrderlyStopTest, WritesInFlightAreAnsweredBeforeTheProcessExits) {
  e2e::Sql("DELETE FROM quillary.t_posts");
  e2e::Service service(watched());
  auto idle = idleConnection();

  e2e::PausedMariaDb paused;
  auto writes = sendHangingWrites();
  service.Signal(SIGTERM);
  EXPECT_TRUE(idle->ClosedByPeer());
  EXPECT_TRUE(service.Running());

  paused.Resume();
  for (auto& write : writes) EXPECT_EQ(write->Read().status, 200);
  EXPECT_EQ(service.WaitForExit(10s), 0);
  EXPECT_EQ(e2e::Sql("SELECT COUNT(*) FROM quillary.t_posts"), "16\n");
}

// Connections made before the signal whose requests come after it: the
// kernel holds them until their first bytes come, and they are served, not
// reset.
TEST(OrderlyStopTest, ConnectionsMadeBeforeTheSignalAreServed) {
  e2e::Service service;
  auto idle = idleConnection();
  std::vector<std::unique_ptr<e2e::Connection>> early;
  for (int i = 0; i < 8; ++i) early.push_back(std::make_unique<e2e::Connection>());
  service.Signal(SIGTERM);
  ASSERT_TRUE(idle->ClosedByPeer()) << "the service began to stop";
  for (auto& connection : early) connection->Send(e2e::RawRequest("GET", "/api/health"));
  for (auto& connection : early) EXPECT_EQ(connection->Read().status, 200);
  EXPECT_EQ(service.WaitForExit(10s), 0);
}

// SIGHUP and SIGUSR1 change nothing: the service serves on, and stops in
// order when asked.
TEST(OrderlyStopTest, HangUpAndUserSignalsLeaveTheServiceServing) {
  e2e::Service service;
  for (int signal : {SIGHUP, SIGUSR1}) {
    service.Signal(signal);
    EXPECT_EQ(e2e::Get("/api/health").status, 200) << strsignal(signal);
    EXPECT_TRUE(service.Running()) << strsignal(signal);
  }
  service.Signal(SIGTERM);
  EXPECT_EQ(service.WaitForExit(10s), 0);
}

// A second signal does not wait for the requests in progress.
TEST(OrderlyStopTest, SecondSignalEndsTheProcessAtOnce) {
  e2e::Service service(watched());
  auto idle = idleConnection();
  e2e::PausedMariaDb paused;
  auto writes = sendHangingWrites();
  service.Signal(SIGTERM);
  ASSERT_TRUE(idle->ClosedByPeer()) << "the service began to stop";
  EXPECT_TRUE(service.Running());
  service.Signal(SIGINT);
  EXPECT_EQ(service.WaitForExit(2s), 128 + SIGINT);
}

}  // namespace
