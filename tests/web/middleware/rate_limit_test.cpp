/*
 * Drives the rate-limiting middleware through a real router, with a memory store whose clock the
 * tests set by hand. A request passes the limiter before its handler, so each test compares the
 * answer's status and headers with the handler count to see who replied. The fixture's window
 * opens with the first request, so the later steps of a test depend on the clock and on the
 * requests served before. Separate cases cover the counting key, a store with no room, and a store
 * that reports an error.
 */
#include "web/middleware/rate_limit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "../../support/fake_connection.h"
#include "net/error.h"
#include "ratelimit/store.h"
#include "web/middleware/recovery.h"
#include "web/router.h"

namespace web {
namespace {

using ratelimit::Limiter;
using ratelimit::MemoryStore;
using ratelimit::MemoryStoreOptions;
using ratelimit::Outcome;
using ratelimit::Rate;
using ratelimit::Store;

using std::chrono::seconds;

// Serves one request through the router as a connection would.
testsupport::Response serve(const web::Router& router, std::string method, std::string target,
                            std::string remote = "203.0.113.7:40000") {
  // Calls that leave out the remote address come from one client and so draw on the same counter.
  return testsupport::Serve(router, {.method = std::move(method),
                                     .target = std::move(target),
                                     .remoteAddress = std::move(remote)});
}

// The store's clock counts nanoseconds, so the tests step it in multiples of this.
constexpr std::int64_t kSecond = 1'000'000'000;
// The extra 0.9 s makes rounding visible: the window ends at 1700000300.9, and the reset header
// must drop the fraction.
constexpr std::int64_t kStart = 1'700'000'000 * kSecond + 900'000'000;
const std::string kReset = "X-Ratelimit-Reset: " + std::to_string(1'700'000'300);

// Member order matters here: the store's clock reads now_, and api_ is built from router_, so each
// must be declared after what it uses.
class MiddlewareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock captures this and reads now_ on each call, so assigning now_ moves the store's
    // time at once, without sleeping.
    store_ =
        std::make_shared<MemoryStore>(MemoryStoreOptions{.clock = [this] { return now_.load(); }});
    api_.Use(MakeRateLimiter(std::make_shared<Limiter>(store_, kRate)));
    api_.GET("/health", [this](web::Context& c) {
      ++handled_;
      c.Text(200, "ok");
    });
    api_.POST("/post", [this](web::Context& c) {
      ++handled_;
      c.Text(400, "bad");
    });
  }

  static constexpr Rate kRate{.period = seconds(300), .limit = 150};
  std::atomic<std::int64_t> now_{kStart};
  std::shared_ptr<MemoryStore> store_;
  web::Router router_;
  web::RouteGroup api_ = router_.Group("/api");
  int handled_ = 0;
};

// Odd requests GET a 200 and even ones POST a 400, yet the remaining count falls by one each time:
// both routes share a counter and failed answers count too. Request 150 shows 0 remaining and is
// still served.
TEST_F(MiddlewareTest, EveryAnswerCarriesTheThreeHeaders) {
  for (int i = 1; i <= 150; ++i) {
    testsupport::Response a =
        i % 2 ? serve(router_, "GET", "/api/health") : serve(router_, "POST", "/api/post");
    EXPECT_EQ(a.status, i % 2 ? 200 : 400);
    EXPECT_TRUE(a.HasLine("X-Ratelimit-Limit: 150")) << a.head;
    EXPECT_TRUE(a.HasLine("X-Ratelimit-Remaining: " + std::to_string(150 - i))) << a.head;
    EXPECT_TRUE(a.HasLine(kReset)) << a.head;
  }
  EXPECT_EQ(handled_, 150);
}

TEST_F(MiddlewareTest, OverTheLimitAnswers429WithoutRunningTheHandler) {
  // Uses up the whole allowance while the clock stands still, so all requests fall in the first
  // window.
  for (int i = 0; i < 150; ++i) serve(router_, "GET", "/api/health");
  for (const char* method : {"GET", "POST"}) {
    testsupport::Response a =
        serve(router_, method, method == std::string("GET") ? "/api/health" : "/api/post");
    EXPECT_EQ(a.status, 429);
    EXPECT_EQ(a.statusLine, "HTTP/1.1 429 Too Many Requests");
    EXPECT_TRUE(a.HasLine("Content-Type: text/plain; charset=utf-8")) << a.head;
    EXPECT_EQ(a.body, "Limit exceeded");
    EXPECT_TRUE(a.HasLine("X-Ratelimit-Limit: 150"));
    EXPECT_TRUE(a.HasLine("X-Ratelimit-Remaining: 0"));
    EXPECT_TRUE(a.HasLine(kReset));
  }
  // The two refused requests did not reach a handler, so the count stays at the 150 from the loop.
  EXPECT_EQ(handled_, 150);

  // Refusals say how long to wait: the seconds until the window ends, rounded up.
  now_ = kStart + 100 * kSecond + 1;
  // At 100 s and 1 ns into the window 199.999999999 s are left, which rounds up to 200. One
  // nanosecond before the end still gives 1, not 0.
  EXPECT_TRUE(serve(router_, "GET", "/api/health").HasLine("Retry-After: 200"));
  now_ = kStart + 300 * kSecond - 1;
  EXPECT_TRUE(serve(router_, "GET", "/api/health").HasLine("Retry-After: 1"));

  // Another client is not affected; the same client passes once the window has ended.
  EXPECT_EQ(serve(router_, "GET", "/api/health", "[2001:db8::1]:40000").status, 200);
  // One nanosecond past the end opens a new window. It runs until 1700000600.900000001, hence the
  // reset of 1700000600, and this request leaves 149.
  now_ = kStart + 300 * kSecond + 1;
  testsupport::Response renewed = serve(router_, "GET", "/api/health");
  EXPECT_EQ(renewed.status, 200);
  EXPECT_TRUE(renewed.HasLine("X-Ratelimit-Remaining: 149"));
  EXPECT_TRUE(renewed.HasLine("X-Ratelimit-Reset: 1700000600"));
  EXPECT_EQ(renewed.head.find("Retry-After"), std::string::npos);
}

TEST_F(MiddlewareTest, AnUnparsablePeerIsCountedUnderTheEmptyAddress) {
  serve(router_, "GET", "/api/health", "not an address");
  serve(router_, "GET", "/api/health", "");
  // The key is the store's prefix, a colon and an empty address. Counting it directly is the third
  // hit after the two requests, so 150 - 3 = 147 remain.
  EXPECT_EQ(store_->Increment("limiter:", kRate)->remaining, 147);
}

// Bits beyond the prefix are cleared before the key is written: with /63 the group 3 becomes 2,
// and with /52 ef01 keeps its top four bits as e000. A full /128 gets no suffix, IPv4 ignores the
// prefix, and text that is no address comes back unchanged.
TEST(ClientKeyTest, IPv6ClientsCountByTheirNetworkAndOthersByTheirAddress) {
  struct Case {
    const char* address;
    unsigned prefix;
    const char* key;
  } cases[] = {
      {"2001:db8:1:2:3:4:5:6", 128, "2001:db8:1:2:3:4:5:6"},
      {"2001:DB8:0:0::1", 128, "2001:db8::1"},
      {"2001:db8:1:2:3:4:5:6", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", 64, "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", 63, "2001:db8:1:2::/63"},
      {"2001:db8:abcd:ef01::1", 52, "2001:db8:abcd:e000::/52"},
      {"2001:db8:1:2:3:4:5:7", 127, "2001:db8:1:2:3:4:5:6/127"},
      {"2001:db8::1", 0, "::/0"},
      {"203.0.113.9", 64, "203.0.113.9"},
      {"::ffff:203.0.113.9", 64, "203.0.113.9"},  // IPv4 in IPv6 form is IPv4
      {"", 64, ""},
      {"not an address", 64, "not an address"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RateLimitKey(c.address, c.prefix), c.key) << c.address << " /" << c.prefix;
  }
}

// A store without room for any counter: the request is refused with 503, not
// counted, and the handler does not run.
TEST(MiddlewareFullTest, AStoreWithoutRoomAnswers503WithoutHeadersOrHandler) {
  web::Router router;
  web::RouteGroup api = router.Group("/api");
  // The limit is too small for even one counter, so the first request already meets a full store.
  auto store = std::make_shared<MemoryStore>(MemoryStoreOptions{.memoryLimit = 256});
  api.Use(MakeRateLimiter(std::make_shared<Limiter>(store, Rate{seconds(300), 150})));
  bool handled = false;
  api.GET("/health", [&](web::Context&) { handled = true; });

  testsupport::Response answer = serve(router, "GET", "/api/health");
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_TRUE(answer.HasLine("Content-Type: text/plain; charset=utf-8")) << answer.head;
  EXPECT_EQ(answer.body, "Rate limiter full: try again later");
  EXPECT_EQ(answer.head.find("X-Ratelimit"), std::string::npos) << answer.head;
  EXPECT_FALSE(handled);
  // The refused request left no entry behind.
  EXPECT_EQ(store->Size(), 0u);
}

// Reports an error from each count, to separate a broken store from one that is merely full.
class FailingStore : public Store {
 public:
  std::expected<Outcome, std::string> Increment(std::string_view, const Rate&) override {
    return std::unexpected("counter store unavailable");
  }
  std::string_view Prefix() const override { return "limiter"; }
};

// The failure is thrown for the exception recovery to answer, before any
// rate-limit header is set or the handler runs.
TEST(MiddlewareErrorTest, CountingErrorIsThrownWithoutHeadersOrHandler) {
  std::FILE* errors = std::tmpfile();
  web::Router router;
  // Recovery goes on the router and the limiter on the group, so the exception from the limiter
  // passes through recovery on its way out.
  router.Use(web::Recovery(fileno(errors)));
  web::RouteGroup api = router.Group("/api");
  api.Use(MakeRateLimiter(
      std::make_shared<Limiter>(std::make_shared<FailingStore>(), Rate{seconds(300), 150})));
  bool handled = false;
  api.GET("/health", [&](web::Context&) { handled = true; });

  testsupport::Response answer = serve(router, "GET", "/api/health", "127.0.0.1:1");
  EXPECT_EQ(answer.status, 500);
  EXPECT_FALSE(answer.Has("X-RateLimit-Limit"));
  EXPECT_FALSE(answer.Has("X-RateLimit-Remaining"));
  EXPECT_FALSE(answer.Has("X-RateLimit-Reset"));
  EXPECT_FALSE(handled);
  char entry[4096] = {};
  // Reads from offset 0 whatever the file position is after the writes. One byte less than the
  // buffer is asked for, so the zeroed last byte ends the text for the string_view below.
  ASSERT_GT(::pread(fileno(errors), entry, sizeof entry - 1, 0), 0);
  EXPECT_NE(std::string_view(entry).find("counter store unavailable\n"), std::string_view::npos)
      << entry;
  std::fclose(errors);
}

}  // namespace
}  // namespace web
