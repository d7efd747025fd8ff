#include "helper/helper_main.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(SettingsTest, DomainBaseDefaultIsWrittenIntoTheEnvironment) {
  ::unsetenv("DOMAIN_BASE");
  EXPECT_EQ(helper::GetDomainBase(), "http://localhost:8080");
  EXPECT_STREQ(std::getenv("DOMAIN_BASE"), "http://localhost:8080");
}

TEST(SettingsTest, DomainBaseIsReturnedUnchangedEvenWhenEmpty) {
  ::setenv("DOMAIN_BASE", "", 1);
  EXPECT_EQ(helper::GetDomainBase(), "");
  EXPECT_STREQ(std::getenv("DOMAIN_BASE"), "");
  ::setenv("DOMAIN_BASE", "https://notes.example/", 1);
  EXPECT_EQ(helper::GetDomainBase(), "https://notes.example/");
}

TEST(SettingsTest, CacheMapLimitParsesSigned32BitDecimals) {
  struct LimitCase {
    const char* value;
    std::int32_t limit;
  };
  const LimitCase cases[] = {
      {"25", 25},
      {"abc", 25},
      {"", 25},
      {" 7", 25},
      {"7 ", 25},
      {"2147483648", 25},
      {"-5", -5},
      {"+7", 7},
      {"007", 7},
      {"0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483648LL},
      {"-2147483649", 25},
      {"+-5", 25},
      {"++5", 25},
      {"-", 25},
      {"+", 25},
      {"1_000", 25},
      {"0x10", 25},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.value);
    ::setenv("CACHE_MAP_LIMIT", test.value, 1);
    EXPECT_EQ(helper::GetCacheMapLimit(), test.limit);
    EXPECT_STREQ(std::getenv("CACHE_MAP_LIMIT"), test.value);  // never rewritten
  }
}

TEST(SettingsTest, CacheMapLimitDefaultIsWrittenWhenAbsent) {
  ::unsetenv("CACHE_MAP_LIMIT");
  EXPECT_EQ(helper::GetCacheMapLimit(), 25);
  EXPECT_STREQ(std::getenv("CACHE_MAP_LIMIT"), "25");
}

TEST(SettingsTest, IdleConnectionsAreACountUpToTheProcessesKeptMost) {
  struct IdleCase {
    const char* value;  // nullptr: unset
    int kept;           // -1: refused
  };
  const IdleCase cases[] = {
      {nullptr, 0}, {"", 0},    {"0", 0},   {"16", 16}, {"32", 32},
      {"33", -1},   {"-1", -1}, {"7 ", -1}, {"x", -1},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.value ? test.value : "unset");
    if (test.value) {
      ::setenv("MYSQL_IDLE_CONNECTIONS", test.value, 1);
    } else {
      ::unsetenv("MYSQL_IDLE_CONNECTIONS");
    }
    auto kept = helper::GetMysqlIdleConnections();
    if (test.kept < 0) {
      ASSERT_FALSE(kept.has_value());
      EXPECT_EQ(kept.error().rfind("MYSQL_IDLE_CONNECTIONS: \"", 0), 0u) << kept.error();
    } else {
      ASSERT_TRUE(kept.has_value()) << kept.error();
      EXPECT_EQ(*kept, test.kept);
    }
  }
  ::unsetenv("MYSQL_IDLE_CONNECTIONS");
}

}  // namespace
