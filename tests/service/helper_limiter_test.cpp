#include "helper/helper_limiter.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_connection.h"
#include "web/router.h"

namespace {

testsupport::Response serve(const web::Router& router, std::string method, std::string target) {
  return testsupport::Serve(router, {.method = std::move(method), .target = std::move(target)});
}

// One counter per client for all routes of the group, registered after it, and
// nothing outside the group.
TEST(BindRateLimiterTest, GuardsTheGroupWith150PerClient) {
  web::Router router;
  router.GET("/page", [](web::Context& c) { c.Text(200, "page"); });
  web::RouteGroup api = router.Group("/api");
  helper::BindRateLimiter(api);
  api.GET("/health", [](web::Context& c) { c.Text(200, "ok"); });
  api.POST("/post", [](web::Context& c) { c.Text(200, "stored"); });

  for (int i = 0; i < 100; ++i) ASSERT_EQ(serve(router, "GET", "/api/health").status, 200);
  for (int i = 0; i < 49; ++i) ASSERT_EQ(serve(router, "POST", "/api/post").status, 200);
  testsupport::Response last = serve(router, "POST", "/api/post");
  EXPECT_EQ(last.status, 200);
  EXPECT_TRUE(last.HasLine("X-Ratelimit-Limit: 150"));
  EXPECT_TRUE(last.HasLine("X-Ratelimit-Remaining: 0"));
  EXPECT_EQ(serve(router, "GET", "/api/health").status, 429);

  for (const char* path : {"/page", "/api/missing", "/api/health/"}) {
    testsupport::Response a = serve(router, "GET", path);
    EXPECT_EQ(a.head.find("X-Ratelimit"), std::string::npos) << path << "\n" << a.head;
  }
  EXPECT_EQ(serve(router, "POST", "/api/health").head.find("X-Ratelimit"), std::string::npos);
  testsupport::TestRequest otherClient{.target = "/api/health", .remoteAddress = "198.51.100.9:1"};
  EXPECT_EQ(testsupport::Serve(router, otherClient).status, 200);
}

}  // namespace
