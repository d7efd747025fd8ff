/*
 * Handlers run in-process against a router, and the tests compare the raw bytes or the parsed
 * answer they produce. What a handler does to its Context reaches a writer that collects the bytes
 * in a string; ServeRaw returns that string, while Serve and TakeResponse parse it. Two writers
 * derived from StringWriter note something about a send before passing it on, so that buffering
 * and copying can be checked beside the content. Much of the rest concerns framing: whether an
 * answer leaves with a Content-Length or in chunks depends on the headers set, the size written
 * and the output budget.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "../support/fake_connection.h"
#include "web/content/json.h"
#include "web/content/render.h"
#include "web/router.h"

namespace {

using testsupport::Serve;
using testsupport::ServeRaw;

// Each word between hyphens gets a capital first letter and lower case for the rest, so RateLimit
// becomes Ratelimit and TYPE becomes Type.
TEST(ContextTest, HeaderNamesAreCanonical) {
  EXPECT_EQ(web::http::CanonicalHeaderName("x-ratelimit-limit"), "X-Ratelimit-Limit");
  EXPECT_EQ(web::http::CanonicalHeaderName("X-RateLimit-Reset"), "X-Ratelimit-Reset");
  EXPECT_EQ(web::http::CanonicalHeaderName("content-TYPE"), "Content-Type");
}

// The head keeps the names the server sets as constants and the rest, with
// every value, in a store that starts in place: replacing, finding and copying
// a value out of the store itself must hold however far the store grows.
TEST(ContextTest, ResponseHeadersReplaceAndGoOutInOrderCanonically) {
  const std::string longValue(300, 'v');
  web::Router router;
  router.GET("/h", [&](web::Context& c) {
    c.SetHeader("x-ratelimit-limit", "1");
    c.SetHeader("X-RATELIMIT-LIMIT", "150");  // longer than the value it replaces
    c.SetHeader("ETag", "\"abc\"");
    c.SetHeader("x-custom-NAME", "a long first value");
    c.SetHeader("X-Custom-Name", "short");  // shorter: written over the first
    c.SetHeader("X-Long", longValue);
    // Copied from the store while it grows out of its first room.
    c.SetHeader("X-Copy", c.ResponseHeader("x-long"));
    // This name first held a longer value, so reading back "short" also shows that nothing of the
    // old value's tail is left.
    c.SetHeader("X-Copy-Name", c.ResponseHeader("X-CUSTOM-NAME"));
    for (int i = 0; i < 14; ++i) c.SetHeader("x-n" + std::to_string(i), std::to_string(i));
    // A replaced header keeps its place: X-N3 still goes out between X-N2 and X-N4, as the loop
    // that builds the expected head assumes.
    c.SetHeader("X-N3", "three");
    EXPECT_EQ(c.ResponseHeader("x-n13"), "13");
    EXPECT_EQ(c.ResponseHeader("X-Absent"), "");
    c.Text(200, "ok");
  });
  std::string raw = ServeRaw(router, {.target = "/h"});
  std::string expected =
      "HTTP/1.1 200 OK\r\nX-Ratelimit-Limit: 150\r\nEtag: \"abc\"\r\nX-Custom-Name: short\r\n"
      "X-Long: " +
      longValue + "\r\nX-Copy: " + longValue + "\r\nX-Copy-Name: short\r\n";
  for (int i = 0; i < 14; ++i) {
    expected += "X-N" + std::to_string(i) + ": " + (i == 3 ? "three" : std::to_string(i)) + "\r\n";
  }
  // The expected text stops before the date itself, which changes with the clock, so only a prefix
  // is compared and the end of the answer is checked on its own.
  expected += "Content-Type: text/plain; charset=utf-8\r\nDate: ";
  EXPECT_EQ(raw.substr(0, expected.size()), expected);
  EXPECT_TRUE(raw.ends_with("\r\nContent-Length: 2\r\n\r\nok")) << raw;
}

TEST(ContextTest, JsonAnswerIsExact) {
  web::Router router;
  router.GET("/j", [](web::Context& c) {
    web::JSON(c, 200, std::map<std::string, std::string>{{"message", "a<b"}});
  });
  auto response = Serve(router, {.target = "/j"});
  EXPECT_EQ(response.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(response.body, R"({"message":"a\u003cb"})");
  // The 22 bytes are two braces, 9 for the quoted name, a colon and 10 for the quoted value, where
  // the escape takes six.
  EXPECT_EQ(response.Header("Content-Length"), "22");
  EXPECT_TRUE(response.Has("Date"));
}

// Records the largest single send, to show what an answer holds at once.
class LargestSendWriter : public testsupport::StringWriter {
 public:
  void Send(std::string_view bytes) override {
    largest = std::max(largest, bytes.size());
    StringWriter::Send(bytes);
  }
  std::size_t largest = 0;
};

TEST(ContextTest, LongJsonAnswerStreamsWithItsLength) {
  const std::string text(300000, '\x1f');  // 1.8 MB of JSON
  web::Router router;
  router.GET("/long", [&](web::Context& c) { web::JSON(c, 201, text); });
  for (int version : {11, 10}) {
    SCOPED_TRACE(version);
    LargestSendWriter writer;
    testsupport::TestRequest request{.target = "/long", .version = version};
    // An HTTP/1.0 connection closes after the answer unless keep-alive is asked for, and that
    // version has no chunked coding, so staying open depends on an announced length.
    if (version == 10) request.headers = {{"Connection", "keep-alive"}};
    testsupport::ServeInto(writer, router, {request});

    // TakeResponse removes the answer it parses from writer.sent, so whatever remains there later
    // is surplus.
    auto response = testsupport::TakeResponse(writer.sent);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, web::ToJson(text));
    EXPECT_EQ(response->Header("Content-Length"), std::to_string(response->body.size()));
    EXPECT_FALSE(response->Has("Transfer-Encoding"));
    EXPECT_NE(response->Header("Connection"), "close");
    EXPECT_TRUE(writer.sent.empty()) << "bytes beyond the announced length";
    // The body is about 1.8 MB, so this bound holds only if it leaves in at least seven sends.
    EXPECT_LE(writer.largest, 256u * 1024);
  }
}

// Records where each send's bytes are, to show that a long piece is not copied.
class SendAddressWriter : public testsupport::StringWriter {
 public:
  void Send(std::string_view bytes) override {
    // The pointer is only compared later, not read through, since the bytes of a send may be gone
    // by then.
    addresses.push_back(bytes.data());
    StringWriter::Send(bytes);
  }
  std::vector<const char*> addresses;
};

TEST(ContextTest, LongPiecesAreSentFromWhereTheyAre) {
  // One string outlives both requests, so its address is a fixed mark to look for among the sends.
  const std::string text(1 << 20, 't');
  web::Router router;
  router.GET("/raw", [&](web::Context& c) {
    c.SetHeader("Content-Length", std::to_string(text.size()));
    c.Write(text);
  });
  router.GET("/chunked", [&](web::Context& c) {
    // With no length set and a short piece written first, the long piece has to follow bytes that
    // may still be waiting in a buffer, and their order must hold.
    c.Write("start ");
    c.Write(text);
  });
  for (const char* target : {"/raw", "/chunked"}) {
    SCOPED_TRACE(target);
    SendAddressWriter writer;
    testsupport::ServeInto(writer, router, {{.target = target}});
    // Some send must begin exactly at the string's first byte; a buffered copy would have another
    // address.
    EXPECT_NE(std::find(writer.addresses.begin(), writer.addresses.end(), text.data()),
              writer.addresses.end());
    auto response = testsupport::TakeResponse(writer.sent);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, target == std::string_view("/raw") ? text : "start " + text);
  }
}

// With the output budget spent, an answer keeps no more than the small free
// buffer: pieces that would grow it go out at once, so the answer is chunked.
TEST(ContextTest, SpentOutputBudgetSendsShortPiecesAtOnce) {
  const std::string piece(10000, 'p');
  web::Router router;
  router.GET("/pieces", [&](web::Context& c) {
    for (int i = 0; i < 3; ++i) c.Write(piece);
  });
  // With 64 MiB to spend, all 30000 bytes can wait until the handler returns, so their length is
  // known when the head is written.
  for (std::size_t budget : {std::size_t{64} << 20, std::size_t{0}}) {
    SCOPED_TRACE(budget);
    LargestSendWriter writer;
    testsupport::ServeInto(writer, router, {{.target = "/pieces"}}, {}, budget);
    auto response = testsupport::TakeResponse(writer.sent);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, piece + piece + piece);
    if (budget == 0) {
      EXPECT_EQ(response->Header("Transfer-Encoding"), "chunked");
      EXPECT_LE(writer.largest, web::http::BufferBudget::kFreeBuffer);
    } else {
      EXPECT_EQ(response->Header("Content-Length"), "30000");
    }
  }
}

TEST(ContextTest, ContentTypeSetEarlierIsKept) {
  web::Router router;
  router.GET("/t", [](web::Context& c) {
    c.SetHeader("content-type", "text/csv");
    c.Text(201, "a,b");
  });
  auto response = Serve(router, {.target = "/t"});
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.Header("Content-Type"), "text/csv");
  EXPECT_EQ(response.body, "a,b");
}

TEST(ContextTest, EmptyChainAnswersItsStatusWithEmptyBody) {
  web::Router router;
  router.GET("/e", [](web::Context& c) { c.SetStatus(204); });
  router.GET("/z", [](web::Context&) {});
  std::string raw = ServeRaw(router, {.target = "/e"});
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 204 No Content\r\n"));
  // A 204 answer carries no Content-Length at all, unlike the empty 200 answer below, which
  // announces 0.
  EXPECT_EQ(raw.find("Content-Length"), std::string::npos);
  auto response = Serve(router, {.target = "/z"});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("Content-Length"), "0");
}

TEST(ContextTest, LongBodiesAreChunkedAndStatusFreezesAtTheFirstByte) {
  web::Router router;
  router.GET("/long", [](web::Context& c) {
    c.SetStatus(202);
    // The string is a temporary that ends with this statement, so Write has to send or copy its
    // bytes before returning.
    c.Write(std::string(200000, 'x'));
    c.SetStatus(500);  // too late: the answer has started
    c.Write("end");
  });
  auto response = Serve(router, {.target = "/long"});
  EXPECT_EQ(response.status, 202);
  EXPECT_EQ(response.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(response.body, std::string(200000, 'x') + "end");
}

TEST(ContextTest, FixedLengthBodiesAreSentRaw) {
  web::Router router;
  router.GET("/fixed", [](web::Context& c) {
    // The two writes, 70000 and 30000 bytes, add up to exactly this length.
    c.SetHeader("Content-Length", "100000");
    c.Write(std::string(70000, 'a'));
    c.Write(std::string(30000, 'b'));
  });
  auto response = Serve(router, {.target = "/fixed"});
  EXPECT_FALSE(response.Has("Transfer-Encoding"));
  EXPECT_EQ(response.body, std::string(70000, 'a') + std::string(30000, 'b'));
}

}  // namespace
