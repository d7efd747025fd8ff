#include "redis/url.h"

#include <gtest/gtest.h>

namespace {

struct Good {
  const char* url;
  const char* host;
  std::uint16_t port;
  const char* user;
  const char* password;
  int database;
};

TEST(ParseUrlTest, ReadsEveryPart) {
  const Good cases[] = {
      {"redis://localhost", "localhost", 6379, "", "", 0},
      {"redis://10.0.0.5:6380", "10.0.0.5", 6380, "", "", 0},
      {"REDIS://cache/3", "cache", 6379, "", "", 3},
      {"redis://cache:7000/", "cache", 7000, "", "", 0},
      {"redis://[::1]", "::1", 6379, "", "", 0},
      {"redis://[fd00::3]:6390/15", "fd00::3", 6390, "", "", 15},
      {"redis://app:s3cret@cache", "cache", 6379, "app", "s3cret", 0},
      {"redis://:s3cret@cache:6380/2", "cache", 6380, "", "s3cret", 2},
      {"redis://s3cret@cache", "cache", 6379, "", "s3cret", 0},
      // Percent-decoded credentials; an unescaped "@" or "/" in the password still reads.
      {"redis://a%40b:p%3Aw%2Fd@cache", "cache", 6379, "a@b", "p:w/d", 0},
      {"redis://app:p@ss/w@[::1]:1/1", "::1", 1, "app", "p@ss/w", 1},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.url);
    auto endpoint = redis::ParseUrl(c.url);
    ASSERT_TRUE(endpoint) << endpoint.error();
    EXPECT_EQ(endpoint->host, c.host);
    EXPECT_EQ(endpoint->port, c.port);
    EXPECT_EQ(endpoint->user, c.user);
    EXPECT_EQ(endpoint->password, c.password);
    EXPECT_EQ(endpoint->database, c.database);
  }
}

TEST(ParseUrlTest, RefusesMalformedUrlsWithoutQuotingThePassword) {
  const char* cases[] = {
      "",
      "cache:6379",
      "http://cache",
      "redis://",
      "redis://:6379",
      "redis://hunter2@",
      "redis://cache:",
      "redis://cache:0",
      "redis://cache:65536",
      "redis://cache:63x9",
      "redis://cache/x",
      "redis://cache/-1",
      "redis://cache/1?timeout=1",
      "redis://[::1",
      "redis://[::1]6379",
      "redis://u:hunter2@cache:99999",
      "redis://u:hunter2%zz@cache",
      "redis://u:hunter2@ca che",
  };
  for (const char* url : cases) {
    SCOPED_TRACE(url);
    auto endpoint = redis::ParseUrl(url);
    ASSERT_FALSE(endpoint);
    EXPECT_FALSE(endpoint.error().empty());
    EXPECT_EQ(endpoint.error().find("hunter2"), std::string::npos) << endpoint.error();
  }
}

}  // namespace
