#include "web/exchange.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_connection.h"
#include "web/http/request.h"
#include "web/router.h"

namespace {

using testsupport::Response;
using testsupport::StringTransport;
using testsupport::StringWriter;

// Answers with what the server made of the request: the start line's parts,
// the decoded path and the query, every header field and the body's length.
// The body is read first, so that the texts are looked at after it came.
void echo(web::Context& c) {
  std::string body;
  char chunk[4096];
  while (std::size_t n = c.Body().Read(chunk, sizeof chunk)) body.append(chunk, n);
  const web::http::Request& request = c.Req();
  std::string text;
  text.append(request.method).append(" ").append(request.target).append("\n");
  text.append(request.path).append(" ? ").append(request.query).append("\n");
  for (const web::http::HeaderView& field : request.headers) {
    text.append(field.name).append("=").append(field.value.substr(0, 16));
    text.append(" (").append(std::to_string(field.value.size())).append(")\n");
  }
  text.append("body ").append(std::to_string(body.size()));
  c.Text(200, text);
}

void addEcho(web::Router& router) {
  router.GET("/*path", echo);
  router.POST("/*path", echo);
}

// The answers to `input`, sent on one connection whose bytes arrive `piece`
// bytes at a time.
std::vector<Response> serve(const web::Router& router, const std::string& input,
                            std::size_t piece = std::string::npos,
                            std::string remote = "127.0.0.1:40000") {
  StringWriter out;
  StringTransport transport(input, std::move(remote), out, piece);
  web::ExchangeBudgets budgets{web::http::BufferBudget(64 << 20),
                               web::http::BufferBudget(64 << 20)};
  web::ServeExchanges(router, {}, transport, budgets);
  std::vector<Response> answers;
  while (true) {
    std::optional<Response> answer = testsupport::TakeResponse(out.sent, false, true);
    if (!answer) break;
    answers.push_back(*answer);
  }
  return answers;
}

// Three pipelined requests: a long head that outgrows the first buffer, a body
// longer than any buffer, and a short one behind them. Whatever the pieces,
// each request keeps its own texts while it is served.
TEST(ExchangeTest, RequestsKeepTheirTextsHoweverTheBytesArrive) {
  const std::string longValue(10000, 'v');
  const std::string longSegment(1500, 's');
  const std::string bodyBytes(100000, 'b');
  const std::string input =
      "GET /first%20one/" + longSegment + "?a=%41&b HTTP/1.1\r\nHost: one\r\nx-long: " + longValue +
      "\r\nX-Empty:\r\n\r\n" +
      "POST /second HTTP/1.1\r\nHost: two\r\nContent-Length: " + std::to_string(bodyBytes.size()) +
      "\r\nX-Two:  spaced value \t\r\nX-Pad: " + longValue + "\r\n\r\n" + bodyBytes +
      "GET http://example.com/third HTTP/1.1\r\nHOST: three\r\n\r\n";
  const std::string expected[] = {
      "GET /first%20one/" + longSegment + "?a=%41&b\n/first one/" + longSegment +
          " ? a=%41&b\nHost=one (3)\nx-long=vvvvvvvvvvvvvvvv (10000)\nX-Empty= (0)\nbody 0",
      "POST /second\n/second ? \nHost=two (3)\nContent-Length=100000 (6)\nX-Two=spaced value "
      "(12)\nX-Pad=vvvvvvvvvvvvvvvv (10000)\nbody 100000",
      "GET http://example.com/third\n/third ? \nHOST=three (5)\nbody 0",
  };
  web::Router router;
  addEcho(router);
  for (std::size_t piece :
       {std::size_t{1}, std::size_t{7}, std::size_t{4095}, std::size_t{5000}, std::string::npos}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    std::vector<Response> answers = serve(router, input, piece);
    ASSERT_EQ(answers.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(answers[i].body, expected[i]) << i;
  }
}

// A request's head is judged whole, however its bytes arrive: a folded field
// line is refused even when the parser has taken the lines before it from an
// earlier read.
TEST(ExchangeTest, FoldedFieldLinesAreRefusedInWhateverPiecesTheyArrive) {
  web::Router router;
  int served = 0;
  router.GET("/hello", [&](web::Context& c) {
    ++served;
    c.Text(200, "hello");
  });
  router.POST("/hello", [&](web::Context& c) {
    ++served;
    c.Text(200, "hello");
  });
  const std::vector<std::string> folded = {
      "GET /hello HTTP/1.1\r\nHost: x\r\n\t1\r\nAccept: */*\r\n\r\n",
      "GET /hello HTTP/1.1\r\nX-Note: a\r\n b\r\nHost: x\r\n\r\n",
      "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n 3\r\nX-Other: 1\r\n\r\nabc",
      "GET /hello HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n\tb\r\n\r\n",
      "GET /hello HTTP/1.1\r\nHost: x\r\nX-A:\r\n \r\nX-B: d\r\n\r\n",
      "GET /hello HTTP/1.1\r\nHost: x\r\nX-A: b\r\n \r\n\t\r\nX-B: d\r\n\r\n",
  };
  for (const std::string& request : folded) {
    for (std::size_t piece : {std::string::npos, std::size_t{1}, std::size_t{2}, std::size_t{5},
                              std::size_t{24}, std::size_t{36}, std::size_t{40}}) {
      SCOPED_TRACE(request + " in pieces of " + std::to_string(piece));
      testsupport::StringWriter out;
      testsupport::StringTransport transport(request, "127.0.0.1:40000", out, piece);
      web::ExchangeBudgets budgets{web::http::BufferBudget(1 << 20),
                                   web::http::BufferBudget(1 << 20)};
      web::HandlerSettings settings;
      EXPECT_FALSE(web::ServeExchanges(router, settings, transport, budgets));
      auto answer = testsupport::TakeResponse(out.sent, false, true);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, 400);
      EXPECT_EQ(out.sent, "");
    }
  }
  EXPECT_EQ(served, 0);
}

// A thread reuses its exchanges: nothing of a connection, neither its unread
// bytes nor its request's fields, reaches the next one served with it.
TEST(ExchangeTest, NextConnectionSeesNothingOfTheLast) {
  web::Router router;
  router.GET("/*path", [](web::Context& c) {
    c.Text(200, std::string(c.Path()) + " " + std::string(c.Header("X-Who")) + " " +
                    std::string(c.Req().remoteAddress));
  });
  std::vector<Response> first =
      serve(router,
            "GET /a HTTP/1.1\r\nHost: x\r\nX-Who: a\r\nConnection: close\r\n\r\n"
            "GET /left-over HTTP/1.1\r\nHost: x\r\n\r\nGET /left",
            std::string::npos, "10.0.0.1:1");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].body, "/a a 10.0.0.1:1");
  std::vector<Response> second =
      serve(router, "GET /b HTTP/1.1\r\nHost: x\r\n\r\n", std::string::npos, "10.0.0.2:2");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].body, "/b  10.0.0.2:2");
}

// Fibers of one thread interleave: while a handler waits, the thread serves
// other connections, and the waiting request's texts stay as they were.
TEST(ExchangeTest, ConnectionServedWhileAHandlerWaitsLeavesItsRequestAlone) {
  web::Router router;
  std::vector<Response> inner;
  router.GET("/outer", [&](web::Context& c) {
    inner = serve(router, "GET /inner?q HTTP/1.1\r\nHost: in\r\nX-Who: inner\r\n\r\n");
    c.Text(200, std::string(c.Req().target) + " " + std::string(c.Header("host")) + " " +
                    std::string(c.Header("X-Who")));
  });
  router.GET("/inner", [](web::Context& c) {
    c.Text(200, std::string(c.Req().target) + " " + std::string(c.Header("X-Who")));
  });
  std::vector<Response> outer =
      serve(router, "GET /outer HTTP/1.1\r\nHost: out\r\nX-Who: outer\r\n\r\n");
  ASSERT_EQ(outer.size(), 1u);
  EXPECT_EQ(outer[0].body, "/outer out outer");
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].body, "/inner?q inner");
}

TEST(HeaderTableTest, FieldsAreFoundByIdOrByNameWithoutRegardToCase) {
  web::http::HeaderTable table;
  table = {{"x-forwarded-FOR", "a"}, {"X-Other", "b"}, {"X-Forwarded-For", "c"}, {"expect", ""}};
  using web::http::Field;
  EXPECT_EQ(table.Find(Field::kXForwardedFor), "a");
  EXPECT_EQ(table.Find("X-Forwarded-For"), "a");
  EXPECT_EQ(table.Find("x-other"), "b");
  EXPECT_TRUE(table.Has(Field::kExpect));
  EXPECT_TRUE(table.Has("EXPECT"));
  EXPECT_FALSE(table.Has(Field::kHost));
  EXPECT_FALSE(table.Has("X-Othe"));
  EXPECT_EQ(web::http::FieldOf("x-real-ip"), Field::kXRealIp);
  EXPECT_EQ(web::http::FieldOf("X-Real-IPs"), Field::kOther);
}

}  // namespace
