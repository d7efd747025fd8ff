#include "web/exchange.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_connection.h"
#include "web/router.h"

namespace {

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

}  // namespace
