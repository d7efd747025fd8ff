/*
 * Parks sixteen writes on a paused MariaDB, checks that three reads still answer 200 meanwhile,
 * then resumes it and collects the write answers. Each write has its own connection, so sending
 * one does not wait for the answer to another.
 */
#include <gtest/gtest.h>

#include <memory>

#include "harness.h"

namespace {

std::string writeRequest(const std::string& name, const std::string& forwardedFor) {
  return e2e::RawRequest(
      "POST", "/api/post",
      {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Forwarded-For", forwardedFor}},
      "name=" + name + "&content=text-of-" + name);
}

// Writes waiting on a stopped MariaDB hold no event loop: pages, static files
// and the health check are answered meanwhile, and the writes finish once
// MariaDB goes on.
TEST(BlockingWorkTest, WritesWaitingOnAStoppedDatabaseHoldUpNothingElse) {
  e2e::Sql("DELETE FROM quillary.t_posts");
  e2e::Service service(
      {.env = {{"TRUSTED_PROXIES", "127.0.0.1"}, {"METRICS_ADDRESS", e2e::kMetricsAddress}}});
  // Stored before the pause, so that the page read below can be answered while the database is
  // stopped.
  ASSERT_EQ(e2e::PostForm("/api/post", "name=cached&content=from-the-cache").status, 200);

  e2e::PausedMariaDb stopped;
  std::vector<std::unique_ptr<e2e::Connection>> writes;
  for (int i = 0; i < 16; ++i) {
    writes.push_back(std::make_unique<e2e::Connection>());
    writes.back()->Send(writeRequest("hanging" + std::to_string(i), "10.0.0.1"));
  }
  ASSERT_TRUE(e2e::WaitForBlockingJobs(16));

  EXPECT_EQ(e2e::Get("/api/health").status, 200);
  auto page = e2e::Get("/cached");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("from-the-cache"), std::string::npos);
  EXPECT_EQ(e2e::Get("/static/quillary.css").status, 200);

  e2e::Connection other;
  other.Send(writeRequest("other", "10.0.0.2"));
  stopped.Resume();
  EXPECT_EQ(other.Read().status, 200);
  for (auto& write : writes) EXPECT_EQ(write->Read().status, 200);
  // The 18 rows are the cached post, the 16 hanging writes and the one named other; the output
  // keeps its final newline.
  EXPECT_EQ(e2e::Sql("SELECT COUNT(*) FROM quillary.t_posts"), "18\n");
}

}  // namespace
