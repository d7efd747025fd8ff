#include "web/router.h"

#include <gtest/gtest.h>

#include "../support/fake_connection.h"

namespace {

using web::testing::Serve;
using web::testing::TestRequest;

// A handler that answers with its own name and the parameters it sees.
web::Handler named(std::string name) {
  return [name](web::Context& c) {
    std::string text = name;
    for (const auto& param : c.MutableParams()) text += " " + param.key + "=" + param.value;
    c.Text(200, text);
  };
}

// The service's route table, in its order of registration.
class RouteTableTest : public ::testing::Test {
 protected:
  RouteTableTest() {
    router.GET("/static/*filepath", named("static"));
    router.HEAD("/static/*filepath", named("static"));
    router.GET("/", named("home"));
    router.GET("/:post", named("page"));
    web::RouteGroup api = router.Group("/api");
    api.Use([](web::Context& c) {
      c.SetHeader("X-Group", "api");
      c.Next();
    });
    api.POST("/post", named("write"));
    api.GET("/post", named("read"));
    api.GET("/posts", named("list"));
    api.GET("/health", named("health"));
    api.POST("/test", named("migrate"));
  }

  web::Router router;
};

struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::string result;  // the handler's answer, or the Location of a redirect
};

TEST_F(RouteTableTest, RequestsReachTheirRoutes) {
  const std::vector<RouteCase> cases = {
      {"GET", "/", 200, "home"},
      {"GET", "/abc", 200, "page post=abc"},
      {"GET", "/a%20b", 200, "page post=a b"},
      {"GET", "/a+b", 200, "page post=a+b"},
      {"GET", "/api", 200, "page post=api"},
      {"GET", "/static", 200, "page post=static"},
      {"GET", "/apix", 200, "page post=apix"},
      {"GET", "/api/", 301, "/api"},
      {"GET", "/name/", 301, "/name"},
      {"GET", "//", 301, "/"},
      {"GET", "/static/", 200, "static filepath=/"},
      {"GET", "/static/anything", 200, "static filepath=/anything"},
      {"GET", "/static/a/b/c.css", 200, "static filepath=/a/b/c.css"},
      {"GET", "/api/health/", 301, "/api/health"},
      {"GET", "/api/posts/", 301, "/api/posts"},
      {"GET", "/api/post/", 301, "/api/post"},
      {"POST", "/api/post/", 307, "/api/post"},
      {"GET", "/a/b", 404, "404 page not found"},
      {"GET", "/a%2Fb", 404, "404 page not found"},
      {"GET", "/api/test", 404, "404 page not found"},
      {"GET", "/api/other", 404, "404 page not found"},
      {"PUT", "/api/post", 404, "404 page not found"},
      {"DELETE", "/x", 404, "404 page not found"},
      {"HEAD", "/", 404, ""},
      {"HEAD", "/abc", 404, ""},
      {"HEAD", "/api/health", 404, ""},
      {"HEAD", "/static", 307, "/static/"},
      {"GET", "/api/health", 200, "health"},
      {"GET", "/api/posts", 200, "list"},
      {"GET", "/api/post", 200, "read"},
      {"POST", "/api/post", 200, "write"},
      {"POST", "/api/test", 200, "migrate"},
      {"GET", "/API/health", 404, "404 page not found"},
      {"GET", "/name/?x=1", 301, "/name?x=1"},
      {"GET", "/a%20b/", 301, "/a%20b"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.method + " " + test.target);
    auto response = Serve(router, {.method = test.method, .target = test.target});
    EXPECT_EQ(response.status, test.status);
    if (test.status == 301 || test.status == 307) {
      EXPECT_EQ(response.Header("Location").value_or("<none>"), test.result);
    } else {
      EXPECT_EQ(response.body, test.result);
    }
  }
}

TEST_F(RouteTableTest, NotFoundAnswerIsPlainText) {
  auto response = Serve(router, {.method = "GET", .target = "/a/b"});
  EXPECT_EQ(response.Header("Content-Type"), "text/plain");
  EXPECT_EQ(response.Header("Content-Length"), "18");
  EXPECT_FALSE(response.Has("X-Group"));
}

TEST_F(RouteTableTest, HeadNotFoundDeclaresTheBodyWithoutSendingIt) {
  std::string raw = web::testing::ServeRaw(router, {.method = "HEAD", .target = "/"});
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_NE(raw.find("Content-Length: 18\r\n"), std::string::npos);
  EXPECT_TRUE(raw.ends_with("\r\n\r\n"));
}

TEST_F(RouteTableTest, GroupMiddlewareReachesOnlyTheGroup) {
  EXPECT_EQ(Serve(router, {.target = "/api/health"}).Header("X-Group"), "api");
  EXPECT_FALSE(Serve(router, {.target = "/abc"}).Has("X-Group"));
}

TEST_F(RouteTableTest, RedirectBodies) {
  auto get = Serve(router, {.method = "GET", .target = "/name/"});
  EXPECT_EQ(get.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"/name\">Moved Permanently</a>.\n\n");

  auto post = Serve(router, {.method = "POST", .target = "/api/post/"});
  EXPECT_FALSE(post.Has("Content-Type"));
  EXPECT_EQ(post.body, "");

  auto head = Serve(router, {.method = "HEAD", .target = "/static"});
  EXPECT_EQ(head.Header("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(RouteTableTest, RedirectHonoursForwardedPrefix) {
  struct PrefixCase {
    std::string prefix;
    std::string target;
    std::string location;
  };
  const std::vector<PrefixCase> cases = {
      {"/base", "/name/", "/base/name"},          {"/base/", "/name/?q=1", "/base/name?q=1"},
      {"base//x/../y", "/name/", "/base/y/name"}, {"", "/name/", "/name"},
      {"/b c", "/ä/", "/b%20c/%C3%A4"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.prefix + " " + test.target);
    auto response =
        Serve(router, {.target = test.target, .headers = {{"X-Forwarded-Prefix", test.prefix}}});
    EXPECT_EQ(response.status, 301);
    EXPECT_EQ(response.Header("Location").value_or("<none>"), test.location);
  }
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
  Serve(router, {.target = "/missing"});
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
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
  router.GET("/:post", named("page"));
  router.GET("/api/post", named("read"));
  router.GET("/api/posts", named("list"));
  EXPECT_EQ(Serve(router, {.target = "/api/post"}).body, "read");
  EXPECT_EQ(Serve(router, {.target = "/api/posts"}).body, "list");
  EXPECT_EQ(Serve(router, {.target = "/api"}).body, "page post=api");
  EXPECT_EQ(Serve(router, {.target = "/api/postsx"}).status, 404);
}

}  // namespace
