#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "ratelimit/store.h"
#include "web/router.h"

namespace helper {

// The rate limiter's deployment settings.
struct RateLimitSettings {
  std::size_t memory = ratelimit::kDefaultMemoryLimit;  // the most the counter table may take
  unsigned ipv6Prefix = 128;  // IPv6 clients count by their network of this length
};

// The least RATE_LIMIT_MEMORY may be.
inline constexpr std::size_t kLeastRateLimitMemory = std::size_t{64} << 10;

// A size in bytes: a decimal integer, optionally followed by K, M or G (either
// case) for 2^10, 2^20 or 2^30 bytes. Fails with a message quoting the text.
std::expected<std::size_t, std::string> ParseMemorySize(std::string_view text);

// RATE_LIMIT_MEMORY (a size as ParseMemorySize reads it, at least
// kLeastRateLimitMemory) and RATE_LIMIT_IPV6_PREFIX (a decimal integer from 0 to
// 128), each its default when unset or empty. Fails with a message naming the
// setting whose value is not valid.
std::expected<RateLimitSettings, std::string> GetRateLimitSettings();

// Guards every route registered on `api` after this call with the API's rate
// limit: 150 requests per client in a fixed 300-second window, under the settings
// of GetRateLimitSettings, read here once. With REDIS_URL set the windows are
// counted in Redis, shared by every process that uses it, and in the process
// while Redis cannot count. Fails, adding nothing, when a setting does not parse.
std::expected<void, std::string> BindRateLimiter(web::RouteGroup& api);

// Counts the request once more against its client's window of the API's rate
// limit, as a request that was refused for a wrong secret costs twice. Nothing
// before BindRateLimiter, nor when the window cannot be counted.
void CountAgainAgainstLimit(web::Context& c);

// What the API's rate limit holds, for the figures; all zero before BindRateLimiter.
struct LimiterCounts {
  std::size_t clients = 0;  // whose windows the process counts
  bool redis = false;       // REDIS_URL is set
  bool countingInRedis = false;
};
LimiterCounts CountLimiter();

}  // namespace helper
