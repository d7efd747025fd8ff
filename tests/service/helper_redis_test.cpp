#include "helper/helper_redis.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "controllers/post/cache.h"

namespace {

using helper::ParseWrittenName;

TEST(WrittenNameTest, NamesTravelByteForByte) {
  const std::string names[] = {
      "p",
      "a name with blanks",
      " leading blank",
      std::string("\0\r\n\x7f\xff", 5),
      std::string(256, ' '),
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    std::string message = helper::FormatWrittenName({.origin = "0123abcd", .name = name});
    auto parsed = ParseWrittenName(message);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->origin, "0123abcd");
    EXPECT_EQ(parsed->name, name);
  }
}

TEST(WrittenNameTest, MessagesWithoutANameAreRefused) {
  for (const char* message : {"", "origin", "origin "}) {
    SCOPED_TRACE(message);
    EXPECT_FALSE(ParseWrittenName(message));
  }
  // What an operator sends by hand: any word, a blank, the name.
  auto byHand = ParseWrittenName("- my post");
  ASSERT_TRUE(byHand);
  EXPECT_EQ(byHand->name, "my post");
}

TEST(RedisSettingTest, UnsetOrEmptyMeansNoRedis) {
  ::unsetenv("REDIS_URL");
  auto unset = helper::GetRedisEndpoint();
  ASSERT_TRUE(unset);
  EXPECT_FALSE(*unset);
  controllers::post::PostMap cache([] { return 25; });
  auto link = helper::LinkPostCache(cache);
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, nullptr);

  ::setenv("REDIS_URL", "", 1);
  auto empty = helper::GetRedisEndpoint();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
}

TEST(RedisSettingTest, AnInvalidUrlIsRefusedNamingTheSettingNotThePassword) {
  ::setenv("REDIS_URL", "ftp://user:s3cret@cache.internal", 1);
  auto endpoint = helper::GetRedisEndpoint();
  ASSERT_FALSE(endpoint);
  EXPECT_TRUE(endpoint.error().starts_with("REDIS_URL: ")) << endpoint.error();
  EXPECT_EQ(endpoint.error().find("s3cret"), std::string::npos) << endpoint.error();
  controllers::post::PostMap cache([] { return 25; });
  EXPECT_FALSE(helper::LinkPostCache(cache));

  ::setenv("REDIS_URL", "redis://cache.internal:6380/2", 1);
  endpoint = helper::GetRedisEndpoint();
  ASSERT_TRUE(endpoint);
  redis::Endpoint named = endpoint->value_or(redis::Endpoint{});
  EXPECT_EQ(named.host, "cache.internal");
  EXPECT_EQ(named.port, 6380);
  EXPECT_EQ(named.database, 2);
}

}  // namespace
