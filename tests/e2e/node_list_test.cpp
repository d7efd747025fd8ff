// The store on a list of database nodes whose first one refuses connections:
// every operation is served by the next, and the store stays there.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "harness.h"

namespace {

e2e::Response writePost(const std::string& name, const std::string& content,
                        e2e::Headers headers = {}) {
  auto form = e2e::MultipartBody({{"name", name}, {"content", content}});
  headers.emplace_back("Content-Type", form.contentType);
  return e2e::Request("POST", "/api/post", headers, form.body);
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(NodeList, AFirstNodeThatRefusesIsPassedOnceAndEveryOperationWorks) {
  e2e::Sql("DELETE FROM quillary.t_posts");
  const char* server = std::getenv("MYSQL_URL");
  ASSERT_NE(server, nullptr);
  // Nothing listens on port 1: the connect is refused at once.
  e2e::Service service({.env = {{"MYSQL_URL", std::string("127.0.0.1:1,") + server}}});

  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(writePost("listed", "text " + std::to_string(i)).status, 200) << i;
  }
  EXPECT_EQ(e2e::Sql("SELECT content FROM quillary.t_posts WHERE name = 'listed'"), "text 9\n");

  // A read that misses the cache, and conditional writes, on the working node.
  e2e::Sql("INSERT INTO quillary.t_posts VALUES ('direct', 'hello')");
  auto raw = e2e::Get("/raw/direct");
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body, "hello");
  auto version = raw.Header("ETag");
  ASSERT_TRUE(version.has_value());
  auto refused = writePost("direct", "lost", {{"If-Match", "\"0123\""}});
  EXPECT_EQ(refused.status, 412);
  EXPECT_EQ(refused.Header("ETag"), version);
  EXPECT_EQ(writePost("direct", "won", {{"If-Match", version.value_or("")}}).status, 200);

  std::string err = service.Stderr();
  EXPECT_EQ(count(err, "node 127.0.0.1:1 set aside for 5 s: dial tcp 127.0.0.1:1: "), 1u) << err;
  EXPECT_EQ(count(err, "\n"), 1u) << err;
}

}  // namespace
