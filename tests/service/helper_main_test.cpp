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

}  // namespace
