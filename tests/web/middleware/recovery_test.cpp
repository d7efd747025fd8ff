/*
 * Checks how exceptions thrown by handlers become answers and log entries. Requests run through
 * the access log, then recovery, then the route; an exception travels back the same way and is
 * turned into a 500 by recovery. Two captured files keep the access log and the recovery entries
 * apart, so a test can tell which of the two wrote what. A broken connection takes another path:
 * nothing more is sent, and the entry holds the request head with its credentials masked. The last
 * tests call the two helpers behind that path directly.
 */
#include "web/middleware/recovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>

#include "../../support/fake_connection.h"
#include "../captured_fd.h"
#include "net/error.h"
#include "tmpl/template_set.h"
#include "web/middleware/access_log.h"
#include "web/router.h"

namespace web {
namespace {

using testsupport::CapturedFd;

// A client that has gone away: every send fails as the socket would.
class BrokenWriter : public net::ByteSink {
 public:
  void Send(std::string_view) override {
    // Counted before the throw, so sends is the number of attempts, not of successes.
    ++sends;
    throw net::NetError("write", EPIPE);
  }
  void SendFile(int, std::uint64_t, std::uint64_t) override {
    ++sends;
    throw net::NetError("sendfile", ECONNRESET);
  }
  int sends = 0;
};

// Must keep a stack frame of its own, because a test looks for this function's name in the logged
// trace.
[[gnu::noinline]] void throwFromHandlerBody() { throw base::Error("template went wrong"); }

// The engine-wide pair in front of a few routes, logging into captured files.
class RecoveryTest : public ::testing::Test {
 protected:
  RecoveryTest() {
    // The access log is added first and so wraps recovery: by the time it writes its line, the
    // exception has already become a status it can report.
    router_.Use(AccessLog(false, log_.Fd()));
    router_.Use(Recovery(err_.Fd()));
  }

  // Serves GET requests of `paths` one after another on one connection, the
  // way the server does; the answers go to `out`.
  void serve(net::ByteSink& out, const std::vector<std::string>& paths,
             const std::vector<http::HeaderField>& headers = {}) {
    std::vector<testsupport::TestRequest> requests;
    for (const std::string& path : paths) {
      requests.push_back({.target = path, .headers = headers, .remoteAddress = "127.0.0.1:5000"});
    }
    testsupport::ServeInto(out, router_, requests, settings_);
  }

  // Collects the raw bytes of one answer, using the overload above with a single path.
  std::string serve(const std::string& path) {
    testsupport::StringWriter writer;
    serve(writer, {path});
    return writer.sent;
  }

  // Takes its argument by value because TakeResponse consumes what it parses. The fallback text
  // keeps an incomplete answer from passing as one with an empty body.
  static std::string body(std::string response) {
    std::optional<testsupport::Response> parsed = testsupport::TakeResponse(response, false, true);
    return parsed ? parsed->body : "(no whole answer)";
  }

  // Both captures are declared before the router, so they outlive the middleware that writes to
  // their descriptors.
  CapturedFd log_;
  CapturedFd err_;
  Router router_;
  HandlerSettings settings_;
};

// The start of an entry for an ordinary exception: colour code, a log timestamp, then a second
// timestamp in another format. Searching is not anchored, so the tests also check that the match
// is at position 0.
const std::regex kOrdinaryHead(
    "\n\n\x1b\\[31m\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[Recovery\\] "
    "\\d{4}/\\d\\d/\\d\\d - \\d\\d:\\d\\d:\\d\\d panic recovered:\n");

TEST_F(RecoveryTest, ExceptionAnswers500WithEmptyBodyAndKeepsHeaders) {
  router_.GET("/boom", [](Context& ctx) {
    ctx.SetHeader("X-Set-Before", "kept");
    throwFromHandlerBody();
  });
  router_.GET("/fine", [](Context& ctx) { ctx.Text(200, "fine"); });

  // The same connection's next request is served normally.
  testsupport::StringWriter writer;
  serve(writer, {"/boom", "/fine"});
  std::string sent = writer.sent;
  // Each call removes one answer from the front of sent, so the second call reads the answer to
  // /fine. If parsing fails, the default Response makes the comparisons fail instead of reading an
  // empty optional.
  testsupport::Response boom = testsupport::TakeResponse(sent).value_or(testsupport::Response{});
  EXPECT_EQ(boom.statusLine, "HTTP/1.1 500 Internal Server Error") << writer.sent;
  EXPECT_EQ(boom.Header("X-Set-Before"), "kept");
  EXPECT_EQ(boom.Header("Content-Length"), "0");
  EXPECT_EQ(boom.body, "");
  testsupport::Response fine = testsupport::TakeResponse(sent).value_or(testsupport::Response{});
  EXPECT_EQ(fine.statusLine, "HTTP/1.1 200 OK") << writer.sent;
  EXPECT_EQ(fine.body, "fine");

  std::string err = err_.Text();
  std::smatch head;
  ASSERT_TRUE(std::regex_search(err, head, kOrdinaryHead)) << err;
  EXPECT_EQ(head.position(0), 0);
  EXPECT_TRUE(err.starts_with("\n\n\x1b[31m"));
  // What follows the head is the exception's message on its own line, then the trace, then the
  // colour reset.
  std::string rest = head.suffix();
  EXPECT_TRUE(rest.starts_with("template went wrong\n")) << rest;
  // The trace is of the throw site, not of the place that caught it.
  EXPECT_NE(rest.find("throwFromHandlerBody"), std::string::npos) << rest;
  EXPECT_TRUE(rest.ends_with("\x1b[0m\n")) << rest;

  std::string log = log_.Text();
  EXPECT_NE(log.find(" | 500 | "), std::string::npos) << log;
  EXPECT_NE(log.find(" | 200 | "), std::string::npos) << log;
  // An ordinary exception is detailed in the recovery entry only; the access log shows just the
  // status.
  EXPECT_EQ(log.find("Error #"), std::string::npos) << log;
}

// Covers standard exceptions, the project's own, a thrown C string, and a value without text,
// which is logged as "unknown exception". A timed-out write is a network error but not a broken
// connection, so it too gets a 500 and the ordinary head.
TEST_F(RecoveryTest, EveryKindOfExceptionIsRecovered) {
  struct Case {
    const char* path;
    Handler handler;
    const char* message;
  };
  const Case cases[] = {
      {"/std", [](Context&) { throw std::runtime_error("plain failure"); }, "plain failure"},
      {"/tmpl", [](Context&) { throw base::Error("no template \"x\""); }, "no template \"x\""},
      {"/net", [](Context&) { throw net::NetError("write", ETIMEDOUT); },
       "write: Connection timed out"},
      {"/text", [](Context&) { throw "thrown text"; }, "thrown text"},
      {"/int", [](Context&) { throw 42; }, "unknown exception"},
  };
  for (const Case& c : cases) router_.GET(c.path, c.handler);
  for (const Case& c : cases) {
    // The captured text grows with each case, so the old length marks where this case's entry
    // begins.
    std::size_t before = err_.Text().size();
    std::string response = serve(c.path);
    EXPECT_TRUE(response.starts_with("HTTP/1.1 500 ")) << c.path << "\n" << response;
    EXPECT_EQ(body(response), "") << c.path;
    std::string entry = err_.Text().substr(before);
    std::smatch head;
    ASSERT_TRUE(std::regex_search(entry, head, kOrdinaryHead)) << c.path << "\n" << entry;
    EXPECT_EQ(head.position(0), 0) << c.path;
    EXPECT_TRUE(head.suffix().str().starts_with(std::string(c.message) + "\n")) << entry;
    EXPECT_TRUE(entry.ends_with("\x1b[0m\n")) << entry;
  }
}

TEST_F(RecoveryTest, ExceptionAfterTheAnswerStartedEndsItWhereItWas) {
  router_.GET("/half", [](Context& ctx) {
    ctx.SetHeader("Content-Type", "text/plain");
    // This write fixes the status at 200, since no status was set before it.
    ctx.Write("first part");
    throw std::runtime_error("late failure");
  });
  std::string response = serve("/half");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
  EXPECT_EQ(body(response), "first part");
  // The client has already been given 200, but the access log records 500, so the failure still
  // shows there.
  EXPECT_NE(log_.Text().find(" | 500 | "), std::string::npos) << log_.Text();
  EXPECT_NE(err_.Text().find("late failure\n"), std::string::npos);
}

TEST_F(RecoveryTest, BrokenConnectionWritesNothingMoreAndMasksCredentials) {
  router_.GET("/big", [](Context& ctx) { ctx.Text(200, std::string(1 << 20, 'x')); });

  BrokenWriter writer;
  serve(writer, {"/big"},
        {{"Host", "example.test"},
         {"authorization", "Bearer secret-token"},
         {"Proxy-Authorization", "Basic cHJveHk6c2VjcmV0"},
         {"Cookie", "session=secret-cookie"},
         {"set-cookie", "session=secret-set"},
         {"X-Api-Key", "secret-key"},
         {"Accept", "*/*"}});

  // After the first failed send, recovery must not try to send a 500 on the dead connection.
  EXPECT_EQ(writer.sends, 1);

  std::string err = err_.Text();
  // Unlike the ordinary head this has no [Recovery] mark, second timestamp or trace; the request
  // head stands in their place. The match must cover the whole text, so any extra output fails it.
  const std::regex entry(
      "\n\n\x1b\\[31m\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d write: Broken pipe\n"
      "GET /big HTTP/1\\.1\r\n"
      "Host: example\\.test\r\n"
      "Authorization: \\*\r\n"
      "Proxy-Authorization: \\*\r\n"
      "Cookie: \\*\r\n"
      "Set-Cookie: \\*\r\n"
      "X-Api-Key: \\*\r\n"
      "Accept: \\*/\\*\r\n"
      "\r\n\x1b\\[0m\n");
  EXPECT_TRUE(std::regex_match(err, entry)) << err;
  EXPECT_EQ(err.find("secret"), std::string::npos);
  EXPECT_EQ(err.find("cHJveHk6"), std::string::npos);

  std::string log = log_.Text();
  // A broken connection is also added to the access log, as a numbered error below the request's
  // line.
  EXPECT_TRUE(log.ends_with("\"/big\"\nError #01: write: Broken pipe\n")) << log;
}

TEST(IsBrokenConnection, DecidesOnTheSystemError) {
  EXPECT_TRUE(IsBrokenConnection(net::NetError("write", EPIPE)));
  EXPECT_TRUE(IsBrokenConnection(net::NetError("sendfile", ECONNRESET)));
  EXPECT_FALSE(IsBrokenConnection(net::NetError("write", ETIMEDOUT)));
  // The text alone decides nothing.
  EXPECT_FALSE(IsBrokenConnection(net::NetError("write: Broken pipe")));
  // The message joins the operation and the system's text for the code. It equals the bare text
  // tried above, so only the stored code can tell the two errors apart.
  EXPECT_EQ(std::string(net::NetError("write", EPIPE).what()), "write: Broken pipe");
}

TEST(FormatRequestHead, MasksCredentialsAndEscapesControlBytes) {
  http::Request request;
  request.method = "POST";
  // The percent escape must stay as it was sent, while the raw byte 0x9b is written out as the
  // four characters \x9b.
  request.target = "/api/post?x=%20\x9b";
  // Major and minor version in one number: 10 is printed as HTTP/1.0.
  request.version = 10;
  // Names are matched without regard to case. Cookie counts only as a whole name, so X-Cookie
  // keeps its value, while words such as auth, token or secret also count inside a longer name.
  // Masked cookie headers are printed in standard spelling; X-Api-KEY and host keep the spelling
  // they came with.
  request.headers = {
      {"host", "h"},
      {"COOKIE", "a=b"},
      {"set-cookie", "s=1"},
      {"X-Cookie", "not masked"},
      {"X-Api-KEY", "k"},
      {"X-Auth-User", "u"},
      {"X-Csrf-Token", "t"},
      {"Client-Secret", "s"},
      {"X-Password-Hint", "p"},
      {"X-Session-Id", "s"},
      {"x-access-code", "a"},
      {"X-Credentials", "c"},
      {"X-PASSWD", "p"},
      {"X-Signature", "s"},
      {"X-CSRF", "c"},
      {"X-Jwt-Assertion", "j"},
      // 8-bit controls escaped like 7-bit ones; the tab and other high bytes stay.
      {"Accept", "a\tb\x80\x9b\x9f \xa0\xc3\xa9 \x7f\x1b[31m"},
  };
  // Bytes 0x80 to 0x9f, 0x7f and the escape character come out as visible text, so a header cannot
  // change the colours of a terminal showing the log. From 0xa0 up, bytes pass through unchanged.
  EXPECT_EQ(FormatRequestHead(request),
            "POST /api/post?x=%20\\x9b HTTP/1.0\r\n"
            "host: h\r\n"
            "Cookie: *\r\n"
            "Set-Cookie: *\r\n"
            "X-Cookie: not masked\r\n"
            "X-Api-KEY: *\r\n"
            "X-Auth-User: *\r\n"
            "X-Csrf-Token: *\r\n"
            "Client-Secret: *\r\n"
            "X-Password-Hint: *\r\n"
            "X-Session-Id: *\r\n"
            "x-access-code: *\r\n"
            "X-Credentials: *\r\n"
            "X-PASSWD: *\r\n"
            "X-Signature: *\r\n"
            "X-CSRF: *\r\n"
            "X-Jwt-Assertion: *\r\n"
            "Accept: a\tb\\x80\\x9b\\x9f \xa0\xc3\xa9 \\x7f\\x1b[31m\r\n"
            "\r\n");
}

}  // namespace
}  // namespace web
