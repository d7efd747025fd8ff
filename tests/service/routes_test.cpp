/*
 * Checks which route a request line ends up at, and what the router itself answers when none fits,
 * without running the service's handlers. The fixture registers the real routes behind a
 * middleware that turns the matched parameters into the response body, so a test reads the routing
 * decision from status, body and Location. The tests send requests through Serve, or ServeRaw
 * where the bytes on the wire matter. They cover matches, redirects for a trailing slash,
 * not-found answers and the effect of a forwarded prefix on redirects.
 */
#include "routes/routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controllers/post/cache.h"
#include "helper/helper_main.h"
#include "helper/helper_metrics.h"
#include "support/fake_connection.h"
#include "web/router.h"

namespace {

using testsupport::Serve;
using testsupport::ServeRaw;

// The service's route table, registered as the service registers it, behind a
// first middleware that answers with the parameters of the route reached and
// stops there, so that no handler of the service runs. The not-found chain,
// which starts with its status set to 404, goes on to the router's answer.
class RouteTableTest : public ::testing::Test {
 protected:
  // The middleware goes in before the routes are registered, so that it stands ahead of their
  // handlers and can stop the chain.
  RouteTableTest() {
    router.Use([](web::Context& c) {
      // Without this branch an unmatched path would be answered 200 "reached", like a matched one.
      if (c.Status() == 404) {
        c.Next();
        return;
      }
      std::string text = "reached";
      for (const auto& param : c.MutableParams()) {
        text.append(" ").append(param.key).append("=").append(param.value);
      }
      // The answer is written before Abort, which keeps the route's own handler from adding to it.
      c.Text(200, text);
      c.Abort();
    });
    routes::RegisterRoutes(router, store);
  }

  // The store is built on the cache, so the cache has to be declared first. The router comes last
  // and is destroyed first, before the store its routes were given.
  controllers::post::PostMap cache{helper::GetCacheMapLimit};
  controllers::post::PostStore store{cache, helper::StoreOperationCounts(), {}};
  web::Router router;
};

struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::string result;  // the route's parameters as reached, or the Location of a redirect
};

TEST_F(RouteTableTest, RequestsReachTheirRoutes) {
  // Parameters arrive percent-decoded, but a plus sign stays a plus. An encoded slash fares like a
  // real one: /a%2Fb is not found, just as /a/b. Redirects are 301 for GET and 307 for POST and
  // HEAD. GET /static matches the post route, while HEAD /static is redirected to /static/.
  const std::vector<RouteCase> cases = {
      {"GET", "/", 200, "reached"},
      {"GET", "/abc", 200, "reached post=abc"},
      {"GET", "/a%20b", 200, "reached post=a b"},
      {"GET", "/a+b", 200, "reached post=a+b"},
      {"GET", "/api", 200, "reached post=api"},
      {"GET", "/static", 200, "reached post=static"},
      {"GET", "/apix", 200, "reached post=apix"},
      {"GET", "/api/", 301, "/api"},
      {"GET", "/name/", 301, "/name"},
      {"GET", "//", 301, "/"},
      {"GET", "/static/", 200, "reached filepath=/"},
      {"GET", "/static/anything", 200, "reached filepath=/anything"},
      {"GET", "/static/a/b/c.css", 200, "reached filepath=/a/b/c.css"},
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
      {"GET", "/api/health", 200, "reached"},
      {"GET", "/api/posts", 200, "reached"},
      {"GET", "/api/post", 200, "reached"},
      {"POST", "/api/post", 200, "reached"},
      {"POST", "/api/test", 200, "reached"},
      {"GET", "/raw/abc", 200, "reached post=abc"},
      {"HEAD", "/raw/abc", 200, ""},
      {"POST", "/raw/abc", 404, "404 page not found"},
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
      // The HEAD rows expect an empty body even where the middleware wrote text, as for /raw/abc.
      EXPECT_EQ(response.body, test.result);
    }
  }
}

TEST_F(RouteTableTest, NotFoundAnswerIsPlainText) {
  auto response = Serve(router, {.method = "GET", .target = "/a/b"});
  EXPECT_EQ(response.Header("Content-Type"), "text/plain");
  // "404 page not found" is 18 characters long.
  EXPECT_EQ(response.Header("Content-Length"), "18");
}

TEST_F(RouteTableTest, HeadNotFoundDeclaresTheBodyWithoutSendingIt) {
  std::string raw = ServeRaw(router, {.method = "HEAD", .target = "/"});
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_NE(raw.find("Content-Length: 18\r\n"), std::string::npos);
  // The blank line that closes the headers is the last thing sent, so none of the 18 declared
  // bytes follow.
  EXPECT_TRUE(raw.ends_with("\r\n\r\n"));
}

TEST_F(RouteTableTest, RedirectBodies) {
  auto get = Serve(router, {.method = "GET", .target = "/name/"});
  EXPECT_EQ(get.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"/name\">Moved Permanently</a>.\n\n");

  // A redirected POST gets neither a body nor a content type; a redirected HEAD still gets the
  // type.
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
  // The prefix is cleaned before it is joined: "base//x/../y" gains a leading slash, loses the
  // doubled one, and x is cancelled by the dots, giving /base/y/name. The query survives, and the
  // space and the UTF-8 bytes of ä are percent-encoded in the Location.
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

}  // namespace
