#include "helper/helper_limiter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "helper/helper_redis.h"
#include "support/fake_connection.h"
#include "web/router.h"

namespace {

testsupport::Response serve(const web::Router& router, std::string method, std::string target) {
  return testsupport::Serve(router, {.method = std::move(method), .target = std::move(target)});
}

// One counter per client for all routes of the group, registered after it, and
// nothing outside the group.
TEST(BindRateLimiterTest, GuardsTheGroupWith150PerClient) {
  web::Router router;
  router.GET("/page", [](web::Context& c) { c.Text(200, "page"); });
  web::RouteGroup api = router.Group("/api");
  helper::BindRateLimiter(api);
  api.GET("/health", [](web::Context& c) { c.Text(200, "ok"); });
  api.POST("/post", [](web::Context& c) { c.Text(200, "stored"); });

  for (int i = 0; i < 100; ++i) ASSERT_EQ(serve(router, "GET", "/api/health").status, 200);
  for (int i = 0; i < 49; ++i) ASSERT_EQ(serve(router, "POST", "/api/post").status, 200);
  testsupport::Response last = serve(router, "POST", "/api/post");
  EXPECT_EQ(last.status, 200);
  EXPECT_TRUE(last.HasLine("X-Ratelimit-Limit: 150"));
  EXPECT_TRUE(last.HasLine("X-Ratelimit-Remaining: 0"));
  EXPECT_EQ(serve(router, "GET", "/api/health").status, 429);

  for (const char* path : {"/page", "/api/missing", "/api/health/"}) {
    testsupport::Response a = serve(router, "GET", path);
    EXPECT_EQ(a.head.find("X-Ratelimit"), std::string::npos) << path << "\n" << a.head;
  }
  EXPECT_EQ(serve(router, "POST", "/api/health").head.find("X-Ratelimit"), std::string::npos);
  testsupport::TestRequest otherClient{.target = "/api/health", .remoteAddress = "198.51.100.9:1"};
  EXPECT_EQ(testsupport::Serve(router, otherClient).status, 200);
}

TEST(RateLimitSettingsTest, MemorySizesAreBytesWithAnOptionalBinarySuffix) {
  struct Case {
    const char* text;
    std::optional<std::size_t> bytes;  // none: refused
  } cases[] = {
      {"67108864", 67108864},
      {"64M", 64 << 20},
      {"64m", 64 << 20},
      {"512K", 512 << 10},
      {"2G", std::size_t{2} << 30},
      {"007k", 7 << 10},
      {"0", 0},  // parses: the least size is checked apart
      {"", {}},
      {"M", {}},
      {"64MB", {}},
      {"64 M", {}},
      {" 64M", {}},
      {"+64M", {}},
      {"-1", {}},
      {"1.5G", {}},
      {"0x100000", {}},
      {"18446744073709551616", {}},
      {"17179869184G", {}},  // 2^64 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto bytes = helper::ParseMemorySize(c.text);
    if (c.bytes) {
      ASSERT_TRUE(bytes.has_value()) << bytes.error();
      EXPECT_EQ(*bytes, c.bytes);
    } else {
      ASSERT_FALSE(bytes.has_value());
      EXPECT_NE(bytes.error().find(std::string("\"") + c.text + "\""), std::string::npos)
          << bytes.error();
    }
  }
}

TEST(RateLimitSettingsTest, ReadFromTheEnvironmentWithDefaultsAndErrorsNamingTheSetting) {
  struct Case {
    const char* memory;  // null: unset
    const char* prefix;
    std::size_t bytes;
    unsigned ipv6Prefix;
    const char* error;  // null: valid
  } cases[] = {
      {nullptr, nullptr, 64 << 20, 128, nullptr},
      {"", "", 64 << 20, 128, nullptr},
      {"1G", "64", std::size_t{1} << 30, 64, nullptr},
      {"64K", "0", 64 << 10, 0, nullptr},
      {"65535", nullptr, 0, 0, "RATE_LIMIT_MEMORY: \"65535\" is less than"},
      {"lots", nullptr, 0, 0, "RATE_LIMIT_MEMORY: \"lots\" is not a size"},
      {nullptr, "129", 0, 0, "RATE_LIMIT_IPV6_PREFIX: \"129\" is not a prefix length"},
      {nullptr, "/64", 0, 0, "RATE_LIMIT_IPV6_PREFIX: \"/64\""},
      {nullptr, "-1", 0, 0, "RATE_LIMIT_IPV6_PREFIX: \"-1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.memory ? c.memory : "(unset)") + " " +
                 (c.prefix ? c.prefix : "(unset)"));
    auto set = [](const char* name, const char* value) {
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    };
    set("RATE_LIMIT_MEMORY", c.memory);
    set("RATE_LIMIT_IPV6_PREFIX", c.prefix);
    auto settings = helper::GetRateLimitSettings();
    if (c.error) {
      ASSERT_FALSE(settings.has_value());
      EXPECT_TRUE(settings.error().starts_with(c.error)) << settings.error();
      web::Router router;
      web::RouteGroup api = router.Group("/api");
      EXPECT_FALSE(helper::BindRateLimiter(api).has_value());
    } else {
      ASSERT_TRUE(settings.has_value()) << settings.error();
      EXPECT_EQ(settings->memory, c.bytes);
      EXPECT_EQ(settings->ipv6Prefix, c.ipv6Prefix);
    }
  }
  ::unsetenv("RATE_LIMIT_MEMORY");
  ::unsetenv("RATE_LIMIT_IPV6_PREFIX");
}

TEST(RedisEndpointTest, ReadFromRedisUrlWithErrorsNamingTheSettingAndNotThePassword) {
  ::unsetenv("REDIS_URL");
  auto unset = helper::GetRedisEndpoint();
  ASSERT_TRUE(unset.has_value());
  EXPECT_FALSE(unset->has_value());
  ::setenv("REDIS_URL", "", 1);
  EXPECT_FALSE(helper::GetRedisEndpoint().value().has_value());

  ::setenv("REDIS_URL", "redis://app:hunter2@cache:6380/2", 1);
  auto set = helper::GetRedisEndpoint();
  ASSERT_TRUE(set.has_value() && set->has_value());
  const redis::Endpoint endpoint = set.value_or(std::nullopt).value_or(redis::Endpoint{});
  EXPECT_EQ(endpoint.host, "cache");
  EXPECT_EQ(endpoint.port, 6380);
  EXPECT_EQ(endpoint.database, 2);

  ::setenv("REDIS_URL", "redis://app:hunter2@cache:port", 1);
  auto bad = helper::GetRedisEndpoint();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("REDIS_URL: ")) << bad.error();
  EXPECT_EQ(bad.error().find("hunter2"), std::string::npos) << bad.error();
  web::Router router;
  web::RouteGroup api = router.Group("/api");
  auto bound = helper::BindRateLimiter(api);
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error(), bad.error());
  ::unsetenv("REDIS_URL");
}

}  // namespace
