#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ratelimit/store.h"
#include "redis/client.h"
#include "redis/script_batch.h"

namespace ratelimit {

// How one count sent to Redis ended.
enum class RedisCall { kCounted, kFailed, kTimedOut };

struct RedisStoreOptions {
  // How often a request tries Redis again while the process counts on its own.
  std::chrono::milliseconds probeInterval{1000};
  // Where each change between counting in Redis and in the process is written, one line each.
  int logFd = STDERR_FILENO;
  // Told of each count sent to Redis, how it ended and how long it took, on
  // the counting thread; it must not block.
  std::function<void(RedisCall call, std::chrono::nanoseconds took)> observeCall;
  // Told each time counting moves from Redis to the process.
  std::function<void()> observeFallback;
};

// Fixed-window counters kept in Redis, so that every process using the same
// Redis counts a key once. A script on Redis counts each request and, for the
// first request of a window, sets the window's end by Redis's clock; no
// process's clock plays a part. The requests that a loop's fibers count in
// one turn of the loop go in one run of the script (see redis/script_batch.h),
// which counts them in order, each as if alone. The script is called by its
// digest and sent whole only when Redis does not know it.
//
// A request that cannot be counted in Redis (no connection, a time-out, an
// error answer) is counted in `fallback`, as are the requests after it, so
// that the process still enforces the rate on its own; one request a
// probeInterval tries Redis again, and once Redis counts again so do all.
// Requests made outside an event loop's fibers are counted in `fallback`.
class RedisStore : public Store {
 public:
  RedisStore(std::shared_ptr<const redis::LoopClients> clients, std::shared_ptr<Store> fallback,
             RedisStoreOptions options = {});

  std::expected<Outcome, std::string> Increment(std::string_view key, const Rate& rate) override;
  // The fallback's prefix: keys are the same in both.
  std::string_view Prefix() const override { return fallback_->Prefix(); }

  // Whether requests are counted in Redis now.
  bool CountingInRedis() const { return inRedis_.load(std::memory_order_relaxed); }

 private:
  std::expected<Outcome, redis::Error> countInRedis(std::string_view key, const Rate& rate);
  void log(std::string_view line) const;

  std::shared_ptr<const redis::LoopClients> clients_;
  redis::ScriptBatch counts_;
  std::shared_ptr<Store> fallback_;
  RedisStoreOptions options_;
  std::atomic<bool> inRedis_{true};
  // Since when Redis counts, in steady-clock nanoseconds: a loop's connection
  // that failed before that is no news.
  std::atomic<std::int64_t> inRedisSince_{0};
  // When the next probe of Redis is due, in steady-clock nanoseconds.
  std::atomic<std::int64_t> nextProbe_{0};
};

// The script's text and its SHA-1 digest in hexadecimal, as EVALSHA names it.
std::string_view CountScript();
std::string CountScriptDigest();

}  // namespace ratelimit
