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
  // Whole seconds from the counting instant to the window end, rounded up: a
  // client refused now may retry after that long.
  std::int64_t retryAfter = 0;
  // The store had no room for the key's counter, so the request was not counted
  // (the other fields then say nothing).
  bool full = false;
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

inline constexpr std::size_t kDefaultMemoryLimit = std::size_t{64} << 20;

struct MemoryStoreOptions {
  std::string prefix = "limiter";
  std::chrono::nanoseconds cleanUpInterval = std::chrono::seconds(30);
  Clock clock = WallClockNanos;
  // The most heap the counters and their tables may take, in bytes.
  std::size_t memoryLimit = kDefaultMemoryLimit;
};

// Fixed-window counters in memory, one per key. Keys are spread over shards, each
// with a reader/writer lock, so lookups of present keys run in parallel; each
// counter has its own reader/writer lock for its update. An optional background
// task removes counters whose window has ended.
//
// Each shard has an equal share of the memory limit. A new key that finds its
// shard's share used up first drops the shard's ended windows and then the open
// ones that end soonest, a batch at a time so that the next new keys find room
// without looking again. A key whose counter cannot fit even into an empty shard,
// or whose counter cannot be allocated, is not counted: its outcome is full.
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
  // The heap the shards, their tables and their counters take, in bytes: never
  // more than the memory limit, unless that is smaller than one empty shard.
  std::size_t MemoryUsed() const;

 private:
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    CounterTable counters;
  };
  static constexpr std::size_t kMaxShardBits = 10;
  // A smaller memory limit gets fewer shards, so that each still holds a fair
  // number of counters: as many shards (a power of two, at most 1 << kMaxShardBits)
  // as leave each a share of at least this much.
  static constexpr std::size_t kLeastShardShare = std::size_t{16} << 10;
  // A full shard drops at least one in this many of its counters at once.
  static constexpr std::size_t kDropFraction = 16;

  static std::uint64_t hashOf(std::string_view key);
  Shard& shardOf(std::uint64_t hash);
  // Drops counters of `shard`, whose exclusive lock is held, until a counter for a
  // key of `keySize` bytes fits its share. False, with nothing dropped, when that
  // counter would not fit into an empty shard.
  bool makeRoom(Shard& shard, std::size_t keySize);
  void cleanUpLoop(const std::stop_token& stop);

  MemoryStoreOptions options_;
  std::size_t shardCount_;
  std::size_t shardShare_;  // bytes each shard's table and counters may take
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
