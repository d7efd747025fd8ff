/*
 * Turns the rate limiter's environment settings into a working limiter and attaches it to a route
 * group. BindRateLimiter reads the settings and the Redis endpoint, builds the stores and the
 * limiter, and leaves them in the file-wide `bound` object. CountLimiter and
 * CountAgainAgainstLimit work from that object alone, so they find nothing until a bind has
 * succeeded. `bound` has no lock, so the bind must be finished before other threads call either
 * reader.
 */
#include "helper/helper_limiter.h"

#include <charconv>
#include <chrono>
#include <limits>
#include <memory>

#include "base/environment.h"
#include "helper/helper_metrics.h"
#include "helper/helper_redis.h"
#include "ratelimit/limiter.h"
#include "ratelimit/redis_store.h"
#include "ratelimit/store.h"
#include "redis/client.h"
#include "web/middleware/rate_limit.h"

namespace helper {
namespace {

// The value of `name`, or nothing when it is unset or empty.
std::optional<std::string> settingOf(const char* name) {
  std::optional<std::string> value = base::LookupEnv(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

// The suffix turns into a shift and from_chars must consume all that is left. "64K" leaves the
// digits "64" and a shift of 10, so the result is 64 << 10 = 65536. Empty text, or a suffix alone
// such as "K", leaves no digits and fails as not a size.
std::expected<std::size_t, std::string> ParseMemorySize(std::string_view text) {
  std::string_view digits = text;
  unsigned shift = 0;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'K':
      case 'k':
        shift = 10;
        break;
      case 'M':
      case 'm':
        shift = 20;
        break;
      case 'G':
      case 'g':
        shift = 30;
        break;
      default:
        break;
    }
    if (shift != 0) digits.remove_suffix(1);
  }
  std::size_t value = 0;
  // Into an unsigned type, from_chars takes digits alone: no sign, no blanks.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Syntax is judged before range: from_chars reads past all digits even when the number
  // overflows, so an overlong number with stray text behind it is reported as not a size rather
  // than as too large.
  if (ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return std::unexpected(quoted(text) +
                           " is not a size: bytes as a decimal integer, optionally followed by K, "
                           "M or G");
  }
  // Comparing with the maximum shifted right catches overflow before the left shift could drop
  // high bits. With a 64-bit size_t and G, the largest number accepted is 2^34 - 1.
  if (ec == std::errc::result_out_of_range ||
      value > (std::numeric_limits<std::size_t>::max() >> shift)) {
    return std::unexpected(quoted(text) + " is too large");
  }
  return value << shift;
}

std::expected<RateLimitSettings, std::string> GetRateLimitSettings() {
  RateLimitSettings settings;
  if (std::optional<std::string> memory = settingOf("RATE_LIMIT_MEMORY")) {
    auto size = ParseMemorySize(*memory);
    if (!size) return std::unexpected("RATE_LIMIT_MEMORY: " + size.error());
    if (*size < kLeastRateLimitMemory) {
      return std::unexpected("RATE_LIMIT_MEMORY: " + quoted(*memory) +
                             " is less than the counter table needs, " +
                             std::to_string(kLeastRateLimitMemory >> 10) + "K");
    }
    settings.memory = *size;
  }
  if (std::optional<std::string> prefix = settingOf("RATE_LIMIT_IPV6_PREFIX")) {
    const std::string_view text = *prefix;
    unsigned length = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    // The target is unsigned, so "-1" fails to parse; "64x" fails because `end` stops before the
    // x, and "129" fails the range test.
    if (ec != std::errc() || end != text.data() + text.size() || length > 128) {
      return std::unexpected("RATE_LIMIT_IPV6_PREFIX: " + quoted(text) +
                             " is not a prefix length from 0 to 128");
    }
    settings.ipv6Prefix = length;
  }
  return settings;
}

namespace {

// The stores of the bound limiter; they live until the process ends.
struct {
  // Set by every successful bind, also when Redis does the counting, because the Redis store is
  // built on top of this one.
  std::shared_ptr<ratelimit::MemoryStore> memory;
  // Null when no Redis endpoint is configured; CountLimiter reports Redis as in use by testing
  // this pointer.
  std::shared_ptr<ratelimit::RedisStore> redis;
  std::shared_ptr<const ratelimit::Limiter> limiter;
  // The prefix length the middleware was given, kept so that a second count forms its key with the
  // same length.
  unsigned ipv6Prefix = 128;
} bound;

}  // namespace

LimiterCounts CountLimiter() {
  LimiterCounts counts;
  if (bound.memory) counts.clients = bound.memory->Size();
  if (bound.redis) {
    counts.redis = true;
    counts.countingInRedis = bound.redis->CountingInRedis();
  }
  return counts;
}

std::expected<void, std::string> BindRateLimiter(web::RouteGroup& api) {
  // Both reads come before the first side effect, so an invalid setting returns with `bound` and
  // `api` untouched.
  auto settings = GetRateLimitSettings();
  if (!settings) return std::unexpected(settings.error());
  auto redisEndpoint = GetRedisEndpoint();
  if (!redisEndpoint) return std::unexpected(redisEndpoint.error());
  const ratelimit::Rate rate{.period = std::chrono::seconds(300), .limit = 150};
  // Lives as long as the group's chains, that is until the process ends.
  auto store = std::make_shared<ratelimit::MemoryStore>(
      ratelimit::MemoryStoreOptions{.prefix = "limiter",
                                    .cleanUpInterval = std::chrono::seconds(30),
                                    .memoryLimit = settings->memory});
  store->StartCleanUp();
  // The store the limiter will count in: the memory store itself, unless the block below puts the
  // Redis store in its place.
  std::shared_ptr<ratelimit::Store> counting = store;
  // Two layers are told apart here: the failed read has already returned above, while an empty
  // optional is a valid result that means counting in memory.
  if (const std::optional<redis::Endpoint>& endpoint = *redisEndpoint; endpoint.has_value()) {
    auto redisStore = std::make_shared<ratelimit::RedisStore>(
        std::make_shared<const redis::LoopClients>(*endpoint), store,
        ratelimit::RedisStoreOptions{
            .observeCall =
                [](ratelimit::RedisCall call, std::chrono::nanoseconds took) {
                  CountRedisCall(call == ratelimit::RedisCall::kCounted ? RedisCallResult::kOk
                                 : call == ratelimit::RedisCall::kTimedOut
                                     ? RedisCallResult::kTimeout
                                     : RedisCallResult::kError,
                                 took);
                },
            .observeFallback = CountRateLimitFallback,
        });
    bound.redis = redisStore;
    counting = redisStore;
  }
  bound.memory = store;
  auto limiter = std::make_shared<const ratelimit::Limiter>(counting, rate);
  bound.limiter = limiter;
  bound.ipv6Prefix = settings->ipv6Prefix;
  // The middleware shares its limiter and prefix with `bound`. Giving it others would make
  // CountAgainAgainstLimit charge a different window from the one the request was first counted
  // in.
  api.Use(web::MakeRateLimiter(
      limiter, {.ipv6Prefix = settings->ipv6Prefix, .refused = CountRateLimitRefusal}));
  return {};
}

void CountAgainAgainstLimit(web::Context& c) {
  if (!bound.limiter) return;
  const std::optional<boost::asio::ip::address>& client = c.ClientIp();
  // A window that cannot be counted leaves the request counted once.
  (void)(client ? bound.limiter->Count(web::RateLimitKeyOf(*client, bound.ipv6Prefix).View())
                : bound.limiter->Count(c.ClientAddress()));
}

}  // namespace helper
