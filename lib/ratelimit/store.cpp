#include "ratelimit/store.h"

#include <algorithm>
#include <bit>
#include <new>
#include <utility>

namespace ratelimit {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::int64_t floorSeconds(std::int64_t nanos) {
  std::int64_t seconds = nanos / kNanosPerSecond;
  if (nanos % kNanosPerSecond < 0) --seconds;
  return seconds;
}

// `now` is the clock reading the count was made at, never past the window end.
Outcome outcomeOf(std::int64_t count, std::int64_t windowEnd, std::int64_t limit,
                  std::int64_t now) {
  return Outcome{
      .limit = limit,
      .remaining = count <= limit ? limit - count : 0,
      .reset = floorSeconds(windowEnd),
      .reached = count > limit,
      .retryAfter = -floorSeconds(now - windowEnd),
  };
}

}  // namespace

std::int64_t WallClockNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

MemoryStore::MemoryStore(MemoryStoreOptions options)
    : options_(std::move(options)),
      shardCount_(std::clamp<std::size_t>(std::bit_floor(options_.memoryLimit / kLeastShardShare),
                                          1, std::size_t{1} << kMaxShardBits)),
      shardShare_(options_.memoryLimit > shardCount_ * sizeof(Shard)
                      ? (options_.memoryLimit - shardCount_ * sizeof(Shard)) / shardCount_
                      : 0),
      shards_(std::make_unique<Shard[]>(shardCount_)) {}

MemoryStore::~MemoryStore() { StopCleanUp(); }

std::uint64_t MemoryStore::hashOf(std::string_view key) {
  return std::hash<std::string_view>{}(key);
}

MemoryStore::Shard& MemoryStore::shardOf(std::uint64_t hash) {
  // A shard's table uses the low bits of the hash; the shard takes the high bits
  // of a mixed copy so the two stay independent.
  return shards_[((hash * 0x9E3779B97F4A7C15ULL) >> (64 - kMaxShardBits)) & (shardCount_ - 1)];
}

std::expected<Outcome, std::string> MemoryStore::Increment(std::string_view key, const Rate& rate) {
  const std::int64_t start = options_.clock();
  const std::int64_t newEnd = start + rate.period.count();
  // Runs under the counter's exclusive lock, or the shard's, which keeps every
  // other request off the counter.
  auto update = [&](Counter& counter) {
    std::int64_t now = options_.clock();
    if (WindowEnded(counter, now)) {
      counter.count = 1;
      counter.windowEnd = newEnd;
      // The clock may have moved on since the new end was computed.
      now = std::min(now, newEnd);
    } else {
      ++counter.count;
    }
    return outcomeOf(counter.count, counter.windowEnd, rate.limit, now);
  };

  const std::uint64_t hash = hashOf(key);
  Shard& shard = shardOf(hash);
  {
    // The shard's shared lock keeps the counter from being removed while it is counted.
    std::shared_lock shardLock(shard.mutex);
    if (Counter* counter = shard.counters.Find(key, hash)) {
      std::unique_lock counterLock(counter->mutex);
      return update(*counter);
    }
  }
  try {
    auto fresh = MakeCounter(key, 1, newEnd);
    std::unique_lock shardLock(shard.mutex);
    // Another request may have added the key meanwhile.
    if (Counter* counter = shard.counters.Find(key, hash)) return update(*counter);
    if (shard.counters.BytesWith(key.size()) > shardShare_ && !makeRoom(shard, key.size())) {
      return Outcome{.limit = rate.limit, .full = true};
    }
    shard.counters.Add(std::move(fresh), hash);
    return outcomeOf(1, newEnd, rate.limit, start);
  } catch (const std::bad_alloc&) {
    // The counter or a larger table could not be allocated: the store holds what it
    // held before.
    return Outcome{.limit = rate.limit, .full = true};
  }
}

bool MemoryStore::makeRoom(Shard& shard, std::size_t keySize) {
  CounterTable& table = shard.counters;
  if (CounterTable().BytesWith(keySize) > shardShare_) return false;
  const std::int64_t now = options_.clock();
  // A batch at a time, so that the next new keys of this shard find room at once.
  const std::size_t batch = std::max<std::size_t>(1, table.Size() / kDropFraction);
  table.EraseEndedAndSoonest(batch, now);
  while (table.BytesWith(keySize) > shardShare_) {
    if (table.Size() == 0) {
      // Only the slot array, grown for shorter keys, is in the way.
      table = CounterTable();
      break;
    }
    table.EraseEndedAndSoonest(batch, now);
  }
  return true;
}

std::size_t MemoryStore::CleanUp() {
  std::lock_guard pass(cleanUpMutex_);
  std::size_t removed = 0;
  for (std::size_t i = 0; i < shardCount_; ++i) {
    Shard& shard = shards_[i];
    {
      // Test under shared locks first so requests to this shard keep going.
      std::shared_lock shardLock(shard.mutex);
      const std::int64_t now = options_.clock();
      const bool anyEnded = shard.counters.AnyOf([&](Counter& counter) {
        std::shared_lock counterLock(counter.mutex);
        return WindowEnded(counter, now);
      });
      if (!anyEnded) continue;
    }
    std::unique_lock shardLock(shard.mutex);
    // Tested again: a request may have renewed a window since.
    const std::int64_t now = options_.clock();
    removed +=
        shard.counters.EraseIf([&](const Counter& counter) { return WindowEnded(counter, now); });
  }
  return removed;
}

std::size_t MemoryStore::Size() const {
  std::size_t size = 0;
  for (std::size_t i = 0; i < shardCount_; ++i) {
    std::shared_lock shardLock(shards_[i].mutex);
    size += shards_[i].counters.Size();
  }
  return size;
}

std::size_t MemoryStore::MemoryUsed() const {
  std::size_t bytes = shardCount_ * sizeof(Shard);
  for (std::size_t i = 0; i < shardCount_; ++i) {
    std::shared_lock shardLock(shards_[i].mutex);
    bytes += shards_[i].counters.Bytes();
  }
  return bytes;
}

void MemoryStore::StartCleanUp() {
  if (task_.joinable()) return;
  task_ = std::jthread([this](const std::stop_token& stop) { cleanUpLoop(stop); });
}

void MemoryStore::StopCleanUp() {
  if (!task_.joinable()) return;
  task_.request_stop();
  task_.join();
}

void MemoryStore::cleanUpLoop(const std::stop_token& stop) {
  using SteadyClock = std::chrono::steady_clock;
  const auto interval = options_.cleanUpInterval;
  auto tick = SteadyClock::now() + interval;
  while (true) {
    {
      std::unique_lock lock(taskMutex_);
      // Returns early only when a stop is requested.
      taskWake_.wait_until(lock, stop, tick, [] { return false; });
    }
    if (stop.stop_requested()) return;
    CleanUp();
    tick = NextCleanUpTick(tick, SteadyClock::now(), interval);
  }
}

std::chrono::steady_clock::time_point NextCleanUpTick(std::chrono::steady_clock::time_point tick,
                                                      std::chrono::steady_clock::time_point now,
                                                      std::chrono::nanoseconds interval) {
  const auto next = tick + interval;
  if (now < next) return next;
  // Overran: run again at once, on the latest tick that has passed.
  const auto missed = (now - tick) / interval;
  return tick + missed * interval;
}

}  // namespace ratelimit
