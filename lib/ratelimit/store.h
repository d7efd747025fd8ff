#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "ratelimit/counter_table.h"

namespace ratelimit {

// A wall-clock reading in nanoseconds since the Unix epoch.
using Clock = std::function<std::int64_t()>;

// The system's wall clock, in nanoseconds since the Unix epoch.
std::int64_t WallClockNanos();

// How many requests a key may make in one fixed window.
struct Rate {
  std::chrono::nanoseconds period;
  std::int64_t limit = 0;
};

// The result of counting one request.
struct Outcome {
  std::int64_t limit = 0;
  std::int64_t remaining = 0;  // never negative
  std::int64_t reset = 0;      // window end in whole Unix seconds, rounded down
  bool reached = false;        // the request is over the limit
};

// Where the limiter keeps its counters.
class Store {
 public:
  virtual ~Store() = default;
  // Counts one request of `key` and reports where the key stands.
  virtual std::expected<Outcome, std::string> Increment(std::string_view key, const Rate& rate) = 0;
  // Text that starts every key of this store.
  virtual std::string_view Prefix() const = 0;
};

struct MemoryStoreOptions {
  std::string prefix = "limiter";
  std::chrono::nanoseconds cleanUpInterval = std::chrono::seconds(30);
  Clock clock = WallClockNanos;
};

// Fixed-window counters in memory, one per key. Keys are spread over shards, each
// with a reader/writer lock, so lookups of present keys run in parallel; each
// counter has its own reader/writer lock for its update. An optional background
// task removes counters whose window has ended.
class MemoryStore : public Store {
 public:
  explicit MemoryStore(MemoryStoreOptions options = {});
  // Stops and joins the clean-up task.
  ~MemoryStore() override;
  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;

  std::expected<Outcome, std::string> Increment(std::string_view key, const Rate& rate) override;
  std::string_view Prefix() const override { return options_.prefix; }

  // Starts the clean-up task on a thread of its own: the first pass one interval
  // from now, then one every interval. Does nothing when it already runs.
  void StartCleanUp();
  // Stops the clean-up task and waits for it to finish.
  void StopCleanUp();

  // One clean-up pass: removes the counters whose window has ended and returns
  // how many it removed.
  std::size_t CleanUp();

  // The number of counters held.
  std::size_t Size() const;

 private:
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    CounterTable counters;
  };
  static constexpr std::size_t kShardBits = 10;
  static constexpr std::size_t kShards = std::size_t{1} << kShardBits;

  static std::uint64_t hashOf(std::string_view key);
  Shard& shardOf(std::uint64_t hash);
  // Whether the counter's window has ended at `now` (Unix nanoseconds).
  static bool ended(const Counter& counter, std::int64_t now);
  void cleanUpLoop(const std::stop_token& stop);

  MemoryStoreOptions options_;
  std::unique_ptr<Shard[]> shards_;
  std::mutex cleanUpMutex_;  // one pass at a time
  std::mutex taskMutex_;
  std::condition_variable_any taskWake_;
  std::jthread task_;  // last, so it stops before the shards go
};

// When the clean-up task runs next, given the tick it last waited for and the
// moment its pass finished. Ticks lie on a fixed grid; a pass that overran gets
// one more pass at once (the latest missed tick) and the other missed ticks are dropped.
std::chrono::steady_clock::time_point NextCleanUpTick(std::chrono::steady_clock::time_point tick,
                                                      std::chrono::steady_clock::time_point now,
                                                      std::chrono::nanoseconds interval);

}  // namespace ratelimit
