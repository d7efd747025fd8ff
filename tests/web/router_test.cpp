/*
 * Builds a fresh router in each test, registers routes and middleware on it, and passes requests
 * straight to Serve, which returns the response to check. Middleware leaves its trace in a
 * response header or in a vector captured by reference, so the tests can tell which handlers ran
 * and in what order. Registration order matters: a route keeps the middleware present when it was
 * added.
 */
#include "web/router.h"

#include <gtest/gtest.h>

#include "../support/fake_connection.h"

namespace {

using testsupport::Serve;

// A handler that answers with its own name and the parameters it sees.
web::Handler named(std::string name) {
  // The name is captured by value because the handler runs after this call has returned. For the
  // route "/:post" and the target "/api" the body becomes "page post=api".
  return [name](web::Context& c) {
    std::string text = name;
    for (const auto& param : c.MutableParams()) {
      text.append(" ").append(param.key).append("=").append(param.value);
    }
    c.Text(200, text);
  };
}

TEST(RouterTest, GroupMiddlewareReachesOnlyTheGroup) {
  web::Router router;
  router.GET("/:post", named("page"));
  web::RouteGroup api = router.Group("/api");
  api.Use([](web::Context& c) {
    c.SetHeader("X-Group", "api");
    c.Next();
  });
  api.GET("/health", named("health"));
  EXPECT_EQ(Serve(router, {.target = "/api/health"}).Header("X-Group"), "api");
  EXPECT_FALSE(Serve(router, {.target = "/abc"}).Has("X-Group"));
  // No route matches two segments here, so this covers the unmatched path, while "/abc" above is
  // matched by "/:post".
  EXPECT_FALSE(Serve(router, {.target = "/a/b"}).Has("X-Group"));
}

TEST(RouterTest, ChainsCopyTheMiddlewareHeldAtRegistration) {
  web::Router router;
  std::vector<std::string> calls;
  router.Use([&](web::Context& c) {
    calls.push_back("first");
    c.Next();
  });
  router.GET("/early", [&](web::Context&) { calls.push_back("early"); });
  router.Use([&](web::Context& c) {
    calls.push_back("second");
    c.Next();
  });
  router.GET("/late", [&](web::Context&) { calls.push_back("late"); });

  Serve(router, {.target = "/early"});
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "early"}));
  calls.clear();
  Serve(router, {.target = "/late"});
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "late"}));
  calls.clear();
  // With no route matched, the router's own middleware still runs, including what was added after
  // the last route.
  Serve(router, {.target = "/missing"});
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
}

TEST(RouterTest, PerRouteHandlersSeeTheRegisteredPatternAndRunFirst) {
  web::Router router;
  std::vector<std::string> calls;
  router.Use([&](web::Context& c) {
    calls.push_back("engine");
    c.Next();
  });
  router.UsePerRoute([&](std::string_view method, std::string_view pattern) {
    // The label owns copies of both views, since the handler is called long after they were passed
    // in. An unmatched request gives two empty views, hence the label " ".
    return [&calls, label = std::string(method) + " " + std::string(pattern)](web::Context& c) {
      calls.push_back(label);
      c.Next();
      // Runs once Next has returned, so it sees the status set further down the chain, such as 400
      // from the POST handler.
      calls.push_back("after " + std::to_string(c.Status()));
    };
  });
  router.GET("/:post", [](web::Context& c) { c.Text(200, "page"); });
  web::RouteGroup api = router.Group("/api");
  api.POST("/post", [](web::Context& c) { c.Text(400, "api"); });

  const struct {
    testsupport::TestRequest request;
    std::vector<std::string> calls;
  } cases[] = {
      {{.method = "GET", .target = "/some-name"}, {"GET /:post", "engine", "after 200"}},
      {{.method = "POST", .target = "/api/post"}, {"POST /api/post", "engine", "after 400"}},
      {{.method = "PUT", .target = "/a/b/c"}, {" ", "engine", "after 404"}},
  };
  for (const auto& test : cases) {
    calls.clear();
    Serve(router, test.request);
    EXPECT_EQ(calls, test.calls) << test.request.target;
  }
}

TEST(RouterTest, AbortStopsTheChain) {
  web::Router router;
  bool reached = false;
  router.Use([](web::Context& c) {
    c.Text(429, "stop");
    c.Abort();
  });
  router.GET("/x", [&](web::Context&) { reached = true; });
  auto response = Serve(router, {.target = "/x"});
  EXPECT_EQ(response.status, 429);
  EXPECT_FALSE(reached);
}

TEST(RouterTest, LiteralRoutesWinOnlyForFullMatches) {
  web::Router router;
  // Registered before the literal routes, so their precedence can't come from registration order.
  router.GET("/:post", named("page"));
  router.GET("/api/post", named("read"));
  router.GET("/api/posts", named("list"));
  EXPECT_EQ(Serve(router, {.target = "/api/post"}).body, "read");
  EXPECT_EQ(Serve(router, {.target = "/api/posts"}).body, "list");
  // "/api" is only a prefix of the literal routes, so the parameter takes it.
  EXPECT_EQ(Serve(router, {.target = "/api"}).body, "page post=api");
  // The extra letter rules out both literals, and ":post" doesn't span two segments.
  EXPECT_EQ(Serve(router, {.target = "/api/postsx"}).status, 404);
}

}  // namespace
