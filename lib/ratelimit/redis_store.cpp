/*
 * Counts requests in Redis through a script, and in the fallback store when Redis cannot be used.
 * The atomics inRedis_, nextProbe_ and inRedisSince_ carry the state between calls of Increment: a
 * failure clears the first, after which one call per probe interval tries Redis until a success
 * sets it again. A failed Redis call is not returned to the caller, since the same request is then
 * counted in the fallback.
 */
#include "ratelimit/redis_store.h"

#include "base/fd.h"

namespace ratelimit {

namespace {

// Counts the requests of KEYS, each in its own window: the first of a window
// sets its length, the ARGV of the same place in milliseconds. Returns for
// each its count, its window's end in Unix milliseconds by Redis's clock, and
// the milliseconds left until then. A key named twice is counted twice, in order.
constexpr std::string_view kCountScript = R"(local now = redis.call('TIME')
local millis = now[1] * 1000 + math.floor(now[2] / 1000)
local counted = {}
for i, key in ipairs(KEYS) do
  local count = redis.call('INCR', key)
  local left = tonumber(ARGV[i])
  if count == 1 then
    redis.call('PEXPIRE', key, left)
  else
    left = redis.call('PTTL', key)
    if left < 0 then
      redis.call('PEXPIRE', key, ARGV[i])
      left = tonumber(ARGV[i])
    end
  end
  counted[i] = {count, millis + left, left}
end
return counted
)";

// Steady time, so setting the system clock neither hastens nor delays a probe.
std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Rounds down for a positive `b`, where plain division rounds toward zero: -1500 / 1000 gives -1
// with remainder -500, so the result becomes -2.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t quotient = a / b;
  if (a % b < 0) --quotient;
  return quotient;
}

}  // namespace

std::string_view CountScript() { return kCountScript; }

std::string CountScriptDigest() { return redis::ScriptDigest(kCountScript); }

// Members initialise in declaration order, so clients_ has to be declared before counts_, which
// takes the pointer by move.
RedisStore::RedisStore(std::shared_ptr<const redis::LoopClients> clients,
                       std::shared_ptr<Store> fallback, RedisStoreOptions options)
    : clients_(clients),
      counts_(std::move(clients), std::string(kCountScript), 1),
      fallback_(std::move(fallback)),
      options_(std::move(options)) {}

std::expected<Outcome, std::string> RedisStore::Increment(std::string_view key, const Rate& rate) {
  redis::Client* client = clients_->ForCurrentLoop();
  // A thread without a client leaves the shared state as it is.
  if (!client) return fallback_->Increment(key, rate);
  if (!inRedis_.load(std::memory_order_acquire)) {
    // One request a probe interval tries Redis; the others count here.
    const std::int64_t now = steadyNanos();
    std::int64_t due = nextProbe_.load(std::memory_order_relaxed);
    const std::int64_t next =
        now + std::chrono::duration_cast<std::chrono::nanoseconds>(options_.probeInterval).count();
    // Of several threads that find the probe due, one wins the exchange and goes on to Redis.
    // Winning also moves the next probe an interval on before the answer is known.
    if (now < due || !nextProbe_.compare_exchange_strong(due, next)) {
      return fallback_->Increment(key, rate);
    }
  }
  const auto sent = std::chrono::steady_clock::now();
  auto counted = countInRedis(key, rate);
  // Only timeouts are set apart: a call that ends in kBackingOff is reported as kFailed too.
  if (options_.observeCall) {
    RedisCall call = counted                                                ? RedisCall::kCounted
                     : counted.error().kind == redis::Error::Kind::kTimeout ? RedisCall::kTimedOut
                                                                            : RedisCall::kFailed;
    options_.observeCall(call, std::chrono::steady_clock::now() - sent);
  }
  if (counted) {
    // The time is stored before the flag is set, so a thread that sees the flag set sees this time
    // too.
    if (!inRedis_.load(std::memory_order_relaxed)) {
      inRedisSince_.store(steadyNanos(), std::memory_order_relaxed);
    }
    // The exchange returns the old value, so when several calls succeed at once only one logs the
    // change.
    if (!inRedis_.exchange(true)) {
      log("rate limit: counting in Redis at " + redis::Describe(clients_->EndpointOf()) + " again");
    }
    return *counted;
  }
  // This loop's connection failed a moment ago: news only when that was after
  // Redis was last found to count, since other loops may have found it since.
  const bool news =
      counted.error().kind != redis::Error::Kind::kBackingOff ||
      std::chrono::duration_cast<std::chrono::nanoseconds>(client->LastFailure().time_since_epoch())
              .count() > inRedisSince_.load(std::memory_order_relaxed);
  // With a last failure at 5 s and Redis counting again since 7 s, a kBackingOff error changes no
  // shared state; only this request falls back.
  if (news) {
    // Set before the flag is cleared: a thread that sees the flag cleared would otherwise find an
    // old, already due time and probe at once.
    nextProbe_.store(
        steadyNanos() +
            std::chrono::duration_cast<std::chrono::nanoseconds>(options_.probeInterval).count(),
        std::memory_order_relaxed);
    if (inRedis_.exchange(false)) {
      if (options_.observeFallback) options_.observeFallback();
      log("rate limit: Redis cannot count (" + counted.error().message +
          "); counting in this process until it can");
    }
  }
  return fallback_->Increment(key, rate);
}

std::expected<Outcome, redis::Error> RedisStore::countInRedis(std::string_view key,
                                                              const Rate& rate) {
  // The cast drops fractions, so a period under 1 ms would become 0, and PEXPIRE with 0 deletes
  // the key: every request would then count as the first.
  const std::string period = std::to_string(std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(rate.period).count()));
  const std::string_view arguments[] = {period};
  auto reply = counts_.Call(key, arguments);
  if (!reply) return std::unexpected(reply.error());
  // The elements are read only once their number and types are known; any other shape becomes an
  // error that Increment treats like a failed call.
  if (reply->type != redis::Reply::Type::kArray || reply->elements.size() != 3 ||
      reply->elements[0].type != redis::Reply::Type::kInteger ||
      reply->elements[1].type != redis::Reply::Type::kInteger ||
      reply->elements[2].type != redis::Reply::Type::kInteger) {
    return std::unexpected(redis::Error{redis::Error::Kind::kProtocol,
                                        "the counting script gave an unexpected answer"});
  }
  const std::int64_t count = reply->elements[0].integer;
  // The end rounds down and the wait rounds up: 1500 ms left gives retryAfter 2, so the wait never
  // falls short of the window's end. With a limit of 10, the 10th request leaves 0 remaining but
  // is not over; the 11th is.
  return Outcome{
      .limit = rate.limit,
      .remaining = count <= rate.limit ? rate.limit - count : 0,
      .reset = floorDiv(reply->elements[1].integer, 1000),
      .reached = count > rate.limit,
      .retryAfter = -floorDiv(-reply->elements[2].integer, 1000),
  };
}

void RedisStore::log(std::string_view line) const {
  std::string text(line);
  text += '\n';
  (void)base::WriteAll(options_.logFd, text);
}

}  // namespace ratelimit
