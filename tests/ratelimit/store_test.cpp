#include "ratelimit/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

class StoreTest : public ::testing::Test {
 protected:
  MemoryStoreOptions options() {
    return {.prefix = "limiter", .cleanUpInterval = seconds(30), .clock = [this] {
              return now_.load();
            }};
  }
  Outcome count(MemoryStore& store, std::string_view key) {
    auto outcome = store.Increment(key, kRate);
    EXPECT_TRUE(outcome.has_value());
    return outcome.value_or(Outcome{});
  }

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
