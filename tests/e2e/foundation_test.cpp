/*
 * Checks over real connections how the service answers at the level of HTTP: exact headers, the
 * router's own answers, reuse of connections, chunked bodies and a target that cannot be parsed.
 * The fixture starts a new process for each test and kills it afterwards, so counters kept in
 * memory start afresh. Tests that depend on exact bytes or on one connection hold an
 * e2e::Connection, while the others use the one-shot helpers. The startup test does without the
 * fixture because it needs two processes.
 */
#include <gtest/gtest.h>

#include <regex>

#include "harness.h"

namespace {

class FoundationTest : public ::testing::Test {
 protected:
  e2e::Service service;
};

TEST_F(FoundationTest, HealthAnswerIsExact) {
  e2e::Connection connection;
  connection.Send("GET /api/health HTTP/1.1\r\nHost: localhost:8080\r\n\r\n");
  auto response = connection.Read();
  // The match covers the whole head, so an added, missing or reordered header fails. The harness's
  // probe of the port sends no request, so this is the first one counted: 150 - 1 = 149.
  const std::regex head(
      "HTTP/1\\.1 200 OK\r\n"
      "X-Ratelimit-Limit: 150\r\n"
      "X-Ratelimit-Remaining: 149\r\n"
      "X-Ratelimit-Reset: [0-9]{10}\r\n"
      "Content-Type: application/json; charset=utf-8\r\n"
      "Date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n"
      "Content-Length: 21\r\n");
  EXPECT_TRUE(std::regex_match(response.head, head)) << response.head;
  EXPECT_EQ(response.body, R"({"message":"Healthy"})");
}

TEST_F(FoundationTest, PostListIsAnEmptyArray) {
  auto response = e2e::Get("/api/posts");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "[]");
}

TEST_F(FoundationTest, RouterAnswersOfItsOwn) {
  auto missing = e2e::Get("/a/b");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Header("Content-Type"), "text/plain");
  EXPECT_EQ(missing.body, "404 page not found");

  auto redirect = e2e::Get("/name/?x=1");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), "/name?x=1");

  // A 307 makes the client repeat the POST as a POST, which the 301 given to the GET above would
  // not guarantee.
  auto repeat = e2e::Request("POST", "/api/post/");
  EXPECT_EQ(repeat.status, 307);
  EXPECT_EQ(repeat.Header("Location"), "/api/post");

  auto wrongMethod = e2e::Request("PUT", "/api/post");
  EXPECT_EQ(wrongMethod.status, 404);
}

TEST_F(FoundationTest, ConnectionsAreKeptAliveAndPipelined) {
  e2e::Connection connection;
  connection.Send(e2e::RawRequest("GET", "/api/health"));
  EXPECT_EQ(connection.Read().status, 200);
  connection.Send(e2e::RawRequest("GET", "/api/health"));
  EXPECT_EQ(connection.Read().status, 200);
  // Both requests leave in one send. The answers must come in the same order, since each Read
  // takes just the next one.
  connection.Send(e2e::RawRequest("GET", "/api/posts") + e2e::RawRequest("GET", "/a/b"));
  EXPECT_EQ(connection.Read().body, "[]");
  EXPECT_EQ(connection.Read().status, 404);
}

TEST_F(FoundationTest, ChunkedBodyIsRead) {
  e2e::Connection connection;
  // The chunks of 3 and 4 bytes join to "name=&c", with the cut inside a field's name.
  connection.Send(
      "POST /api/post HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n\r\n"
      "3\r\nnam\r\n4\r\ne=&c\r\n0\r\n\r\n");
  auto response = connection.Read();
  // The chunks carry an empty name, which the post store refuses.
  EXPECT_EQ(response.status, 400);
  EXPECT_NE(response.body.find("the name of the post must contain at least 1 character"),
            std::string::npos);
  // Any bytes of the chunked body left unread would be taken for the start of this request.
  connection.Send(e2e::RawRequest("GET", "/api/health"));
  EXPECT_EQ(connection.Read().status, 200);
}

TEST_F(FoundationTest, UnparsableTargetGetsTheServersOwnAnswer) {
  e2e::Connection connection;
  connection.Send("GET /%zz HTTP/1.1\r\nHost: localhost\r\n\r\n");
  auto response = connection.Read();
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.body, "400 Bad Request");
  EXPECT_TRUE(connection.ClosedByPeer());
  EXPECT_EQ(service.Stdout().find("/%zz"), std::string::npos);
}

TEST(StartupTest, OccupiedPortEndsTheProcessWithAReason) {
  e2e::Service first;
  // Without the option the harness would report the port as taken, which is the very condition
  // wanted here.
  e2e::Service second({.waitUntilListening = false});
  EXPECT_EQ(second.WaitForExit(), 1);
  EXPECT_NE(second.Stderr().find(":8080"), std::string::npos) << second.Stderr();
  // The first letter is left out so that either capitalization matches.
  EXPECT_NE(second.Stderr().find("ddress already in use"), std::string::npos) << second.Stderr();
}

}  // namespace
