#include "ratelimit/store.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <thread>
#include <vector>

namespace ratelimit {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::int64_t kSecond = 1'000'000'000;
// A start instant with a fraction of a second, so rounding of the reset shows.
constexpr std::int64_t kStart = 1'700'000'000 * kSecond + 123'456'789;
const Rate kRate{.period = seconds(300), .limit = 150};

Outcome count(MemoryStore& store, std::string_view key, const Rate& rate = kRate) {
  auto outcome = store.Increment(key, rate);
  EXPECT_TRUE(outcome.has_value());
  return outcome.value_or(Outcome{});
}

class StoreTest : public ::testing::Test {
 protected:
  MemoryStoreOptions options() {
    return {.prefix = "limiter", .cleanUpInterval = seconds(30), .clock = [this] {
              return now_.load();
            }};
  }
  Outcome count(MemoryStore& store, std::string_view key) { return ratelimit::count(store, key); }

  std::atomic<std::int64_t> now_{kStart};
};

TEST_F(StoreTest, FixedWindowAllowsLimitThenRefusesUntilItsLastNanosecond) {
  MemoryStore store(options());
  const std::int64_t windowEnd = kStart + 300 * kSecond;
  const std::int64_t reset = windowEnd / kSecond;

  for (std::int64_t i = 1; i <= 150; ++i) {
    now_ = kStart + (i - 1) * kSecond;  // later requests do not move the window end
    Outcome o = count(store, "limiter:1.2.3.4");
    EXPECT_EQ(o.limit, 150);
    EXPECT_EQ(o.remaining, 150 - i);
    EXPECT_EQ(o.reset, reset);
    EXPECT_FALSE(o.reached) << "request " << i;
  }
  for (std::int64_t at : {kStart + 200 * kSecond, windowEnd - 1, windowEnd}) {
    now_ = at;
    Outcome o = count(store, "limiter:1.2.3.4");
    EXPECT_TRUE(o.reached) << at;
    EXPECT_EQ(o.remaining, 0);
    EXPECT_EQ(o.reset, reset) << "refused requests must not move the window end";
  }

  now_ = windowEnd + 1;
  Outcome renewed = count(store, "limiter:1.2.3.4");
  EXPECT_FALSE(renewed.reached);
  EXPECT_EQ(renewed.remaining, 149);
  EXPECT_EQ(renewed.reset, (windowEnd + 1 + 300 * kSecond) / kSecond);
  EXPECT_EQ(store.Size(), 1u);
}

TEST_F(StoreTest, RetryAfterIsTheWindowsRemainingSecondsRoundedUp) {
  MemoryStore store(options());
  const std::int64_t windowEnd = kStart + 300 * kSecond;
  struct Case {
    std::int64_t at;
    std::int64_t retryAfter;
  } cases[] = {
      {kStart, 300},
      {kStart + 1, 300},
      {windowEnd - 299 * kSecond - 1, 300},
      {windowEnd - 299 * kSecond, 299},
      {windowEnd - 1'500'000'000, 2},
      {windowEnd - kSecond, 1},
      {windowEnd - 1, 1},
      {windowEnd, 0},
  };
  for (const Case& test : cases) {
    now_ = test.at;
    EXPECT_EQ(count(store, "limiter:1.2.3.4").retryAfter, test.retryAfter) << test.at - kStart;
  }
  // A renewed window counts from the request that opened it.
  now_ = windowEnd + 7;
  EXPECT_EQ(count(store, "limiter:1.2.3.4").retryAfter, 300);
  now_ = windowEnd + 7 + 10 * kSecond;
  EXPECT_EQ(count(store, "limiter:1.2.3.4").retryAfter, 290);
}

TEST_F(StoreTest, KeysCountIndependently) {
  MemoryStore store(options());
  for (int i = 0; i < 151; ++i) count(store, "limiter:2001:db8::1");
  EXPECT_TRUE(count(store, "limiter:2001:db8::1").reached);
  EXPECT_EQ(count(store, "limiter:2001:db8::2").remaining, 149);
  EXPECT_EQ(count(store, "limiter:").remaining, 149);
  EXPECT_EQ(count(store, "limiter:").remaining, 148);
  EXPECT_EQ(store.Size(), 3u);
}

TEST_F(StoreTest, CleanUpRemovesEndedWindowsOnly) {
  MemoryStore store(options());
  count(store, "limiter:old");
  now_ = kStart + 10 * kSecond;
  count(store, "limiter:new");

  now_ = kStart + 300 * kSecond;  // "old" is at its last nanosecond
  EXPECT_EQ(store.CleanUp(), 0u);
  now_ += 1;
  EXPECT_EQ(store.CleanUp(), 1u);
  EXPECT_EQ(store.Size(), 1u);
  EXPECT_EQ(count(store, "limiter:new").remaining, 148);
  EXPECT_EQ(count(store, "limiter:old").remaining, 149);
}

TEST_F(StoreTest, SimultaneousRequestsOfOneFreshKeyGetDistinctCounts) {
  MemoryStore store(options());
  constexpr int kThreads = 200;
  std::vector<Outcome> outcomes(kThreads);
  std::latch start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        outcomes[i] = *store.Increment("limiter:10.0.0.1", kRate);
      });
    }
  }
  int passed = 0;
  std::vector<int> seenRemaining(150, 0);
  for (const Outcome& o : outcomes) {
    if (o.reached) continue;
    ++passed;
    ++seenRemaining.at(o.remaining);
  }
  EXPECT_EQ(passed, 150);
  EXPECT_EQ(seenRemaining, std::vector<int>(150, 1));
  EXPECT_EQ(store.Size(), 1u);
}

// Windows end on every clock reading here, so clean-up removes counters while
// requests are counting on them; the locks must keep every request on a live counter.
TEST_F(StoreTest, CleanUpRacingRequestsStaysConsistent) {
  MemoryStoreOptions opts = options();
  opts.clock = [this] { return now_.fetch_add(1); };
  MemoryStore store(std::move(opts));
  const Rate tiny{.period = std::chrono::nanoseconds(40), .limit = 3};
  std::atomic<bool> done{false};
  std::jthread cleaner([&] {
    while (!done) store.CleanUp();
  });
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) {
          auto o = store.Increment("limiter:" + std::to_string((t + i) % 5), tiny);
          ASSERT_TRUE(o.has_value());
          ASSERT_GE(o->remaining, 0);
          ASSERT_LE(o->remaining, 2);
        }
      });
    }
  }
  done = true;
}

// The sanitizers bring their own allocator, whose use the C library cannot report,
// and run far slower: there the tests count fewer clients and read no heap figures.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kHeapFigures = false;
constexpr std::size_t kManyClients = 100'000;
constexpr int kClientsPerThread = 5'000;
#else
constexpr bool kHeapFigures = true;
constexpr std::size_t kManyClients = 5'000'000;
constexpr int kClientsPerThread = 20'000;
#endif

// The C library heap in use: the arenas' allocated chunks and the mapped blocks.
std::size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

std::string ipv6Key(std::size_t n) {
  char text[64];
  std::snprintf(text, sizeof text, "limiter:2001:db8:%zx:%zx::%zx", (n >> 32) & 0xffff,
                (n >> 16) & 0xffff, n & 0xffff);
  return text;
}

// A window per client, all open: the store holds what its limit allows and drops
// the clients that came first, read both from its own account and from the heap.
TEST(MemoryLimitTest, MillionsOfDistinctClientsStayWithinTheLimit) {
  constexpr std::size_t kLimit = std::size_t{8} << 20;
  std::atomic<std::int64_t> now{kStart};
  const std::size_t heapBefore = heapInUse();
  std::size_t heapPeak = 0;
  MemoryStore store({.clock = [&now] { return now.load(); }, .memoryLimit = kLimit});
  // The clients come in over most of one window, so that their windows end in
  // turn (to the store's precision of about a second).
  const std::int64_t step = 250 * kSecond / static_cast<std::int64_t>(kManyClients);
  for (std::size_t i = 0; i < kManyClients; ++i) {
    now += step;
    const std::string key = ipv6Key(i);
    auto outcome = store.Increment(key, kRate);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->full) << i;
    // The heap figures walk the allocator's free lists: not too often.
    if (i % 500'000 == 0) {
      ASSERT_LE(store.MemoryUsed(), kLimit) << i;
      if (kHeapFigures) heapPeak = std::max(heapPeak, heapInUse() - heapBefore);
    }
  }
  EXPECT_LE(store.MemoryUsed(), kLimit);
  // The limit is used, not emptied at every turn: at least 3/4 of it holds counters.
  EXPECT_GE(store.MemoryUsed(), kLimit / 4 * 3);
  if (kHeapFigures) {
    heapPeak = std::max(heapPeak, heapInUse() - heapBefore);
    EXPECT_LE(heapPeak, kLimit);
    // The store's account is the heap it takes, to within a few percent.
    const double heap = static_cast<double>(heapInUse() - heapBefore);
    EXPECT_NEAR(heap / static_cast<double>(store.MemoryUsed()), 1.0, 0.05);
  }
  // The latest clients are all still counted; the first one starts afresh.
  const std::size_t held = store.Size();
  for (std::size_t i = kManyClients - 1000; i < kManyClients; ++i) {
    ASSERT_EQ(store.Increment(ipv6Key(i), kRate)->remaining, 148) << i;
  }
  EXPECT_EQ(store.Size(), held);
  EXPECT_EQ(store.Increment(ipv6Key(0), kRate)->remaining, 149);
}

// One shard (the limit is that small). Windows that have ended all go at the first
// drop, however many; after that the open windows that end soonest go, and only they.
TEST(MemoryLimitTest, AFullStoreDropsEndedWindowsThenThoseEndingSoonest) {
  std::atomic<std::int64_t> now{kStart};
  MemoryStore store({.clock = [&now] { return now.load(); }, .memoryLimit = 16 << 10});
  const Rate oneSecond{.period = seconds(1), .limit = 150};
  const Rate oneHour{.period = seconds(3600), .limit = 150};
  for (int i = 0; i < 20; ++i) count(store, "limiter:ended" + std::to_string(i), oneSecond);
  now = kStart + 2 * kSecond;
  std::vector<std::string> open;
  // Adds open windows, each ending two seconds (the store's precision is about one)
  // after the one before, until the store drops some; returns how many it dropped.
  auto fillUntilDrop = [&] {
    while (true) {
      const std::size_t before = store.Size();
      open.push_back("limiter:open" + std::to_string(open.size()));
      now += 2 * kSecond;
      EXPECT_EQ(count(store, open.back(), oneHour).remaining, 149);
      if (store.Size() <= before) return before + 1 - store.Size();
    }
  };
  EXPECT_EQ(fillUntilDrop(), 20u);
  const std::size_t dropped = fillUntilDrop();
  ASSERT_GE(dropped, 1u);
  const std::size_t held = store.Size();
  for (std::size_t i = dropped; i < open.size(); ++i) {
    EXPECT_EQ(count(store, open[i], oneHour).remaining, 148) << open[i];
  }
  EXPECT_EQ(store.Size(), held) << "every later window is still held";
  EXPECT_EQ(count(store, open[dropped - 1], oneHour).remaining, 149)
      << "dropped, so counted afresh";
  EXPECT_LE(store.MemoryUsed(), std::size_t{16} << 10);
}

// A counter that could not fit even into an empty shard is not counted, and the
// store drops nothing for it.
TEST(MemoryLimitTest, AKeyTooLongForAnyRoomIsNotCounted) {
  MemoryStore store({.memoryLimit = 16 << 10});
  ASSERT_FALSE(store.Increment("limiter:10.0.0.1", kRate)->full);
  auto outcome = store.Increment("limiter:" + std::string(20'000, 'x'), kRate);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->full);
  EXPECT_EQ(store.Size(), 1u);
  EXPECT_EQ(store.Increment("limiter:10.0.0.1", kRate)->remaining, 148);
}

// Many threads add clients to a small store while one counts a steady client and
// the clean-up runs: drops take the same locks as inserts, so no count goes astray.
TEST(MemoryLimitTest, DropsRacingRequestsAndCleanUpStayConsistent) {
  constexpr std::size_t kLimit = 64 << 10;
  MemoryStore store({.memoryLimit = kLimit});
  std::atomic<bool> done{false};
  std::jthread cleaner([&] {
    while (!done) store.CleanUp();
  });
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kClientsPerThread; ++i) {
          auto o = store.Increment("limiter:" + std::to_string(t) + "." + std::to_string(i), kRate);
          ASSERT_TRUE(o.has_value());
          ASSERT_FALSE(o->full);
          ASSERT_EQ(o->remaining, 149);
        }
      });
    }
  }
  done = true;
  EXPECT_LE(store.MemoryUsed(), kLimit);
}

TEST(CleanUpTaskTest, RemovesEndedWindowsOnItsOwnAndStops) {
  std::atomic<std::int64_t> now{kStart};
  MemoryStore store({.prefix = "limiter", .cleanUpInterval = milliseconds(2), .clock = [&now] {
                       return now.load();
                     }});
  ASSERT_TRUE(store.Increment("limiter:a", kRate).has_value());
  store.StartCleanUp();
  store.StartCleanUp();  // already running: no second task
  now = kStart + 301 * kSecond;
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (store.Size() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(store.Size(), 0u);
  store.StopCleanUp();
  ASSERT_TRUE(store.Increment("limiter:a", kRate).has_value());
  now = kStart + 700 * kSecond;
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(store.Size(), 1u) << "a stopped task must not run";
}

TEST(CleanUpTaskTest, NextTickKeepsTheGridAndDropsMissedTicks) {
  using TimePoint = std::chrono::steady_clock::time_point;
  const auto at = [](int s) { return TimePoint(seconds(s)); };
  struct Case {
    int tick, passEnd, next;
  } cases[] = {
      {30, 31, 60},                   // pass within its interval
      {30, 59, 60},    {30, 60, 60},  // ended on the next tick: that pass runs at once
      {30, 75, 60},                   // overran once: one more at once
      {30, 130, 120},                 // overran three ticks: one more at once, two dropped
      {120, 121, 150},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NextCleanUpTick(at(c.tick), at(c.passEnd), seconds(30)), at(c.next))
        << c.tick << " " << c.passEnd;
  }
}

}  // namespace
}  // namespace ratelimit
