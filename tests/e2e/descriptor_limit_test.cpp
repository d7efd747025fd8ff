#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>

#include "harness.h"

namespace {

// More unfinished heads than the service has descriptors cannot lock others
// out: the longest silent of them are closed for new connections, and the
// requests of those still find descriptors for their MySQL connections and
// static files.
TEST(DescriptorLimitTest, UnfinishedHeadsDoNotLockFreshClientsOut) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GE(own.rlim_cur, 1400u) << "the test needs descriptors for its own connections";

  e2e::Sql("DELETE FROM quillary.t_posts");
  e2e::Sql("INSERT INTO quillary.t_posts VALUES ('seeded', 'from-the-table')");
  e2e::Service service({.openFiles = 512});
  std::vector<std::unique_ptr<e2e::Connection>> heads;
  for (int i = 0; i < 1200; ++i) {
    heads.push_back(std::make_unique<e2e::Connection>());
    heads.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n");
  }

  // A fresh process: the page's post comes from MySQL over a new connection.
  auto page = e2e::Get("/seeded");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("from-the-table"), std::string::npos);
  EXPECT_EQ(e2e::Get("/static/quillary.css").status, 200);
  EXPECT_EQ(e2e::Get("/api/health").status, 200);
  EXPECT_EQ(e2e::PostForm("/api/post", "name=fresh&content=written").status, 200);
  EXPECT_EQ(e2e::Sql("SELECT content FROM quillary.t_posts WHERE name = 'fresh'"), "written\n");
  EXPECT_TRUE(heads.front()->ClosedByPeer());
}

}  // namespace
