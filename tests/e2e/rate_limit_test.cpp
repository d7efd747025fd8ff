#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

long long nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sends `count` requests on one keep-alive connection and returns the answers.
std::vector<e2e::Response> send(e2e::Connection& connection, int count, const std::string& method,
                                const std::string& target, const e2e::Headers& headers = {},
                                const std::string& body = {}) {
  std::vector<e2e::Response> answers;
  for (int i = 0; i < count; ++i) {
    connection.Send(e2e::RawRequest(method, target, headers, body));
    answers.push_back(connection.Read());
  }
  return answers;
}

TEST(RateLimitTest, OneHundredFiftyRequestsPassInAWindowAndTheNextAreRefused) {
  e2e::Service service;
  e2e::Connection connection;
  long long before = nowSeconds();
  auto answers = send(connection, 152, "GET", "/api/health");
  const std::string reset = answers[0].Header("X-Ratelimit-Reset").value_or("");
  long long resetValue = std::stoll(reset);
  EXPECT_GE(resetValue, before + 299);
  EXPECT_LE(resetValue, nowSeconds() + 300);
  for (int i = 0; i < 150; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(answers[i].status, 200);
    EXPECT_EQ(answers[i].Header("X-Ratelimit-Limit"), "150");
    EXPECT_EQ(answers[i].Header("X-Ratelimit-Remaining"), std::to_string(149 - i));
    EXPECT_EQ(answers[i].Header("X-Ratelimit-Reset"), reset);
  }
  for (int i = 150; i < 152; ++i) {
    EXPECT_EQ(answers[i].statusLine, "HTTP/1.1 429 Too Many Requests");
    EXPECT_EQ(answers[i].Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answers[i].body, "Limit exceeded");
    EXPECT_EQ(answers[i].Header("X-Ratelimit-Remaining"), "0");
    EXPECT_EQ(answers[i].Header("X-Ratelimit-Reset"), reset);
  }
  std::string out = service.WaitForStdout(152);
  EXPECT_NE(out.find("| 429 |"), std::string::npos);
}

// A refusal says how long to wait: the seconds left until the window ends,
// which is less than one second after the reset instant.
TEST(RateLimitTest, RefusalsSayWhenToRetry) {
  e2e::Service service;
  e2e::Connection connection;
  auto passed = send(connection, 150, "GET", "/api/health");
  EXPECT_FALSE(passed.back().Has("Retry-After"));
  const long long reset = std::stoll(passed[0].Header("X-Ratelimit-Reset").value_or("0"));
  const long long before = nowSeconds();
  auto refused = send(connection, 1, "GET", "/api/health")[0];
  const long long after = nowSeconds();
  ASSERT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "Limit exceeded");
  const long long retryAfter = std::stoll(refused.Header("Retry-After").value_or("-1"));
  EXPECT_GE(retryAfter, reset - after);
  EXPECT_LE(retryAfter, reset + 1 - before);
  EXPECT_LE(retryAfter, 300);
}

TEST(RateLimitTest, AllApiRoutesDrawOnOneCounterAndRefusedWritesStoreNothing) {
  e2e::Sql("DELETE FROM quillary.t_posts");
  e2e::Service service;
  e2e::Connection connection;
  send(connection, 100, "GET", "/api/health");
  auto writes = send(connection, 50, "POST", "/api/post",
                     {{"Content-Type", "application/x-www-form-urlencoded"}}, "name=n&content=c");
  EXPECT_EQ(writes.back().status, 200);
  EXPECT_EQ(writes.back().Header("X-Ratelimit-Remaining"), "0");
  auto refused =
      send(connection, 1, "POST", "/api/post",
           {{"Content-Type", "application/x-www-form-urlencoded"}}, "name=refused&content=c");
  EXPECT_EQ(refused[0].status, 429);
  EXPECT_EQ(send(connection, 1, "GET", "/api/posts")[0].status, 429);
  EXPECT_EQ(send(connection, 1, "POST", "/api/test")[0].status, 429);
  EXPECT_EQ(e2e::Sql("SELECT COUNT(*) FROM quillary.t_posts WHERE name = 'refused'"), "0\n");
  // Refused requests write no "Error " line.
  EXPECT_EQ(service.Stdout().find("Error "), std::string::npos);
}

TEST(RateLimitTest, OnlyApiRoutesAreCountedAndCarryTheHeaders) {
  e2e::Service service;
  e2e::Connection connection;
  const std::vector<std::pair<std::string, std::string>> uncounted = {
      {"GET", "/"},
      {"GET", "/some-post"},
      {"GET", "/static/"},
      {"GET", "/api/nope"},
      {"GET", "/api/post/"},
      {"PUT", "/api/health"},
      {"GET", "/api/health/"},
      {"HEAD", "/api/health"},
  };
  for (const auto& [method, target] : uncounted) {
    SCOPED_TRACE(method + " " + target);
    connection.Send(e2e::RawRequest(method, target));
    auto answer = connection.Read(method == "HEAD");
    EXPECT_FALSE(answer.Has("X-Ratelimit-Limit"));
    EXPECT_FALSE(answer.Has("X-Ratelimit-Remaining"));
  }
  auto counted = send(connection, 1, "GET", "/api/health");
  EXPECT_EQ(counted[0].Header("X-Ratelimit-Remaining"), "149");
}

TEST(RateLimitTest, ErrorAnswersBehindTheLimiterCarryTheHeaders) {
  e2e::Service service;
  auto badRequest = e2e::Request("POST", "/api/post");
  EXPECT_EQ(badRequest.status, 400);
  EXPECT_EQ(badRequest.Header("X-Ratelimit-Remaining"), "149");
}

TEST(RateLimitTest, ForwardedForIsIgnoredWithoutTrustedProxiesAndARestartForgets) {
  {
    e2e::Service service;
    e2e::Connection connection;
    send(connection, 3, "GET", "/api/health", {{"X-Forwarded-For", "1.2.3.4"}});
    auto fourth = send(connection, 1, "GET", "/api/health");
    EXPECT_EQ(fourth[0].Header("X-Ratelimit-Remaining"), "146");
  }
  e2e::Service restarted;
  EXPECT_EQ(e2e::Get("/api/health").Header("X-Ratelimit-Remaining"), "149");
}

TEST(RateLimitTest, ClientsCountApart) {
  e2e::Service service({.env = {{"TRUSTED_PROXIES", "127.0.0.1"}}});
  e2e::Connection connection;
  const std::vector<std::string> clients = {"2001:db8::1", "2001:db8::2", "203.0.113.9"};
  for (const auto& client : clients) {
    SCOPED_TRACE(client);
    auto answers = send(connection, 2, "GET", "/api/health", {{"X-Forwarded-For", client}});
    EXPECT_EQ(answers[1].Header("X-Ratelimit-Remaining"), "148");
  }
}

// The key is the address itself: spellings of one address share its counter,
// while the access log keeps each client address as the forwarding header gave it.
TEST(RateLimitTest, SpellingsOfOneAddressCountOnce) {
  e2e::Service service({.env = {{"TRUSTED_PROXIES", "127.0.0.1"}}});
  e2e::Connection connection;
  const std::vector<std::pair<std::string, std::string>> spellings = {
      {"2001:db8::1", "149"},          {"2001:DB8::1", "148"}, {"2001:0db8:0:0::0001", "147"},
      {"2001:db8:0:0:0:0:0:1", "146"}, {"203.0.113.9", "149"}, {"::ffff:203.0.113.9", "148"},
  };
  for (const auto& [client, remaining] : spellings) {
    SCOPED_TRACE(client);
    auto answer = send(connection, 1, "GET", "/api/health", {{"X-Forwarded-For", client}});
    EXPECT_EQ(answer[0].Header("X-Ratelimit-Remaining"), remaining);
  }
  std::string log = service.WaitForStdout(spellings.size());
  for (const auto& [client, remaining] : spellings) {
    EXPECT_NE(log.find(" " + client + " |"), std::string::npos) << client << "\n" << log;
  }
}

// With a /64 prefix, one subscriber's addresses share a counter, however they
// spread over the network; other networks and IPv4 clients count apart.
TEST(RateLimitTest, AnIPv6NetworkCountsAsOneClientUnderItsPrefix) {
  e2e::Service service(
      {.env = {{"TRUSTED_PROXIES", "127.0.0.1"}, {"RATE_LIMIT_IPV6_PREFIX", "64"}}});
  e2e::Connection connection;
  auto viaProxy = [&](const std::string& client) {
    return send(connection, 1, "GET", "/api/health", {{"X-Forwarded-For", client}})[0];
  };
  for (int i = 0; i < 150; ++i) {
    char client[64];
    std::snprintf(client, sizeof client, "2001:db8:1:2:%x:%x:%x:%x", i * 397 % 65536, i, i * 7,
                  i * 4093 % 65536);
    auto answer = viaProxy(client);
    ASSERT_EQ(answer.status, 200) << client;
    ASSERT_EQ(answer.Header("X-Ratelimit-Remaining"), std::to_string(149 - i)) << client;
  }
  EXPECT_EQ(viaProxy("2001:DB8:1:2:FFFF:FFFF:FFFF:FFFF").status, 429);
  EXPECT_EQ(viaProxy("2001:db8:1:3::1").Header("X-Ratelimit-Remaining"), "149");
  EXPECT_EQ(viaProxy("203.0.113.9").Header("X-Ratelimit-Remaining"), "149");
  EXPECT_EQ(viaProxy("203.0.113.10").Header("X-Ratelimit-Remaining"), "149");
  EXPECT_EQ(viaProxy("::ffff:203.0.113.10").Header("X-Ratelimit-Remaining"), "148");
}

TEST(RateLimitTest, InvalidRateLimitSettingsStopStartUp) {
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"RATE_LIMIT_MEMORY", "lots"},
      {"RATE_LIMIT_MEMORY", "1K"},
      {"RATE_LIMIT_IPV6_PREFIX", "129"},
  };
  for (const auto& [name, value] : settings) {
    SCOPED_TRACE(name + "=" + value);
    e2e::Service service({.env = {{name, value}}, .waitUntilListening = false});
    EXPECT_EQ(service.WaitForExit(), 2);
    EXPECT_NE(service.Stderr().find(name + ": \"" + value + "\""), std::string::npos)
        << service.Stderr();
  }
}

}  // namespace
