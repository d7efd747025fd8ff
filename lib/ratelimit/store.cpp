#include "ratelimit/store.h"

#include <utility>
#include <vector>

namespace ratelimit {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::int64_t floorSeconds(std::int64_t nanos) {
  std::int64_t seconds = nanos / kNanosPerSecond;
  if (nanos % kNanosPerSecond < 0) --seconds;
  return seconds;
}

Outcome outcomeOf(std::int64_t count, std::int64_t windowEnd, std::int64_t limit) {
  return Outcome{
      .limit = limit,
      .remaining = count <= limit ? limit - count : 0,
      .reset = floorSeconds(windowEnd),
      .reached = count > limit,
  };
}

}  // namespace

std::int64_t WallClockNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

MemoryStore::MemoryStore(MemoryStoreOptions options)
    : options_(std::move(options)), shards_(std::make_unique<Shard[]>(kShards)) {}

MemoryStore::~MemoryStore() { StopCleanUp(); }

MemoryStore::Shard& MemoryStore::shardOf(std::string_view key) {
  // The map's buckets use the low bits of the same hash; the shard takes the
  // high bits of a mixed copy so the two stay independent.
  std::uint64_t h = KeyHash{}(key);
  h *= 0x9E3779B97F4A7C15ULL;
  return shards_[h >> (64 - kShardBits)];
}

bool MemoryStore::ended(const Counter& counter, std::int64_t now) {
  return counter.windowEnd == 0 || now > counter.windowEnd;
}

std::expected<Outcome, std::string> MemoryStore::Increment(std::string_view key, const Rate& rate) {
  // One reading of the clock serves both the test and a new window's end.
  const std::int64_t now = options_.clock();
  const std::int64_t newEnd = now + rate.period.count();
  auto update = [&](Counter& counter) {
    if (ended(counter, now)) {
      counter.count = 1;
      counter.windowEnd = newEnd;
    } else {
      ++counter.count;
    }
    return outcomeOf(counter.count, counter.windowEnd, rate.limit);
  };

  Shard& shard = shardOf(key);
  {
    // The shard's shared lock keeps the counter from being removed while it is counted.
    std::shared_lock shardLock(shard.mutex);
    auto it = shard.counters.find(key);
    if (it != shard.counters.end()) {
      std::unique_lock counterLock(it->second->mutex);
      return update(*it->second);
    }
  }
  auto fresh = std::make_unique<Counter>();
  fresh->count = 1;
  fresh->windowEnd = newEnd;
  std::unique_lock shardLock(shard.mutex);
  // Moves `fresh` in only when the key is still absent. No one else can reach a
  // counter of this shard while its exclusive lock is held.
  auto [it, inserted] = shard.counters.try_emplace(std::string(key), std::move(fresh));
  if (inserted) return outcomeOf(1, newEnd, rate.limit);
  return update(*it->second);
}

std::size_t MemoryStore::CleanUp() {
  std::lock_guard pass(cleanUpMutex_);
  std::size_t removed = 0;
  std::vector<std::string> endedKeys;
  for (std::size_t i = 0; i < kShards; ++i) {
    Shard& shard = shards_[i];
    endedKeys.clear();
    {
      // Test under shared locks first so requests to this shard keep going.
      std::shared_lock shardLock(shard.mutex);
      const std::int64_t now = options_.clock();
      for (auto& [key, counter] : shard.counters) {
        std::shared_lock counterLock(counter->mutex);
        if (ended(*counter, now)) endedKeys.push_back(key);
      }
    }
    if (endedKeys.empty()) continue;
    std::unique_lock shardLock(shard.mutex);
    const std::int64_t now = options_.clock();
    for (const std::string& key : endedKeys) {
      auto it = shard.counters.find(key);
      // A request may have renewed the window since the test.
      if (it != shard.counters.end() && ended(*it->second, now)) {
        shard.counters.erase(it);
        ++removed;
      }
    }
  }
  return removed;
}

std::size_t MemoryStore::Size() const {
  std::size_t size = 0;
  for (std::size_t i = 0; i < kShards; ++i) {
    std::shared_lock shardLock(shards_[i].mutex);
    size += shards_[i].counters.size();
  }
  return size;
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
