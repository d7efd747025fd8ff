#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "../support/fake_connection.h"
#include "web/json.h"
#include "web/router.h"

namespace {

using web::testing::Serve;
using web::testing::ServeRaw;

TEST(JsonTest, EncodesStringsSafelyAndCompactly) {
  struct JsonCase {
    std::string input;
    std::string output;
  };
  const std::vector<JsonCase> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xc3", R"("cut \ufffd")"},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.input);
    EXPECT_EQ(web::ToJson(test.input), test.output);
    EXPECT_EQ(web::JsonLength(test.input), test.output.size());
  }
}

TEST(JsonTest, EscapesSplitAcrossPiecesComeOutWhole) {
  // Each escape is 6 bytes, so pieces of the output end inside escapes.
  std::string expected = "\"";
  for (int i = 0; i < 10000; ++i) expected += "\\u003c\\u0001";
  expected += "\"";
  std::string input;
  for (int i = 0; i < 10000; ++i) input += "<\x01";
  EXPECT_EQ(web::ToJson(input), expected);
  EXPECT_EQ(web::JsonLength(input), expected.size());
}

TEST(JsonTest, EncodesContainers) {
  EXPECT_EQ(web::ToJson(std::vector<std::string>{}), "[]");
  EXPECT_EQ(web::ToJson(std::vector<std::string>{"a", "b"}), R"(["a","b"])");
  EXPECT_EQ(web::ToJson(nullptr), "null");
  EXPECT_EQ(web::ToJson(std::shared_ptr<std::string>()), "null");
  std::map<std::string, std::string> map = {{"post", "p"}, {"message", "m"}, {"link", "l"}};
  EXPECT_EQ(web::ToJson(map), R"({"link":"l","message":"m","post":"p"})");
  std::map<std::string, std::vector<std::string>> nested = {{"b", {}}, {"a", {"x"}}};
  EXPECT_EQ(web::ToJson(nested), R"({"a":["x"],"b":[]})");
}

TEST(ContextTest, HeaderNamesAreCanonical) {
  EXPECT_EQ(web::CanonicalHeaderName("x-ratelimit-limit"), "X-Ratelimit-Limit");
  EXPECT_EQ(web::CanonicalHeaderName("X-RateLimit-Reset"), "X-Ratelimit-Reset");
  EXPECT_EQ(web::CanonicalHeaderName("content-TYPE"), "Content-Type");
}

TEST(ContextTest, JsonAnswerIsExact) {
  web::Router router;
  router.GET("/j", [](web::Context& c) {
    c.JSON(200, std::map<std::string, std::string>{{"message", "a<b"}});
  });
  std::string raw = ServeRaw(router, {.target = "/j"});
  auto response = Serve(router, {.target = "/j"});
  EXPECT_EQ(response.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(response.body, R"({"message":"a\u003cb"})");
  EXPECT_EQ(response.Header("Content-Length"), "22");
  EXPECT_TRUE(response.Has("Date"));
}

// Records the largest single send, to show what an answer holds at once.
class LargestSendWriter : public web::testing::StringWriter {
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
  router.GET("/long", [&](web::Context& c) { c.JSON(201, text); });
  for (int version : {11, 10}) {
    SCOPED_TRACE(version);
    LargestSendWriter writer;
    web::testing::TestRequest request{.target = "/long", .version = version};
    if (version == 10) request.headers = {{"Connection", "keep-alive"}};
    web::testing::ServeInto(writer, router, {request});

    auto response = testsupport::TakeResponse(writer.sent);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, web::ToJson(text));
    EXPECT_EQ(response->Header("Content-Length"), std::to_string(response->body.size()));
    EXPECT_FALSE(response->Has("Transfer-Encoding"));
    EXPECT_NE(response->Header("Connection"), "close");
    EXPECT_TRUE(writer.sent.empty()) << "bytes beyond the announced length";
    EXPECT_LE(writer.largest, 256u * 1024);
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
  EXPECT_EQ(raw.find("Content-Length"), std::string::npos);
  auto response = Serve(router, {.target = "/z"});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("Content-Length"), "0");
}

TEST(ContextTest, LongBodiesAreChunkedAndStatusFreezesAtTheFirstByte) {
  web::Router router;
  router.GET("/long", [](web::Context& c) {
    c.SetStatus(202);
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
    c.SetHeader("Content-Length", "100000");
    c.Write(std::string(70000, 'a'));
    c.Write(std::string(30000, 'b'));
  });
  auto response = Serve(router, {.target = "/fixed"});
  EXPECT_FALSE(response.Has("Transfer-Encoding"));
  EXPECT_EQ(response.body, std::string(70000, 'a') + std::string(30000, 'b'));
}

}  // namespace
