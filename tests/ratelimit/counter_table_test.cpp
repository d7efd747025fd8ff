#include "ratelimit/counter_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace ratelimit {
namespace {

// Hashes are given, not computed, so each case lays its runs out on purpose. The
// first table has 8 slots; the counters start where their hash says, mod 8.
struct Layout {
  const char* name;
  std::vector<std::uint64_t> hashes;  // counter i is key "k<i>"
};

const Layout kLayouts[] = {
    {"run wrapping round the end", {6, 6, 7, 6, 0}},
    {"homes at the end, counters past it", {6, 7, 7, 0, 7}},
    {"two homes in one run", {1, 2, 1, 2, 3}},
    {"separate runs", {0, 0, 4, 4, 4}},
    {"all one home", {5, 5, 5, 5, 5}},
};

std::string keyOf(std::size_t i) { return "k" + std::to_string(i); }

// Removing any subset leaves every other counter reachable and the removed ones gone.
TEST(CounterTableTest, EveryCounterStaysReachableAfterAnySetOfRemovals) {
  for (const Layout& layout : kLayouts) {
    const std::size_t n = layout.hashes.size();
    for (unsigned removedSet = 0; removedSet < (1u << n); ++removedSet) {
      SCOPED_TRACE(std::string(layout.name) + ", removed set " + std::to_string(removedSet));
      CounterTable table;
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(table.Insert(MakeCounter(keyOf(i), 1, 0), layout.hashes[i]).second);
      }
      const std::size_t removed = table.EraseIf([&](const Counter& counter) {
        return (removedSet >> std::stoul(std::string(counter.Key().substr(1)))) & 1u;
      });
      EXPECT_EQ(removed, static_cast<std::size_t>(__builtin_popcount(removedSet)));
      EXPECT_EQ(table.Size(), n - removed);
      for (std::size_t i = 0; i < n; ++i) {
        const Counter* found = table.Find(keyOf(i), layout.hashes[i]);
        if ((removedSet >> i) & 1u) {
          EXPECT_EQ(found, nullptr) << keyOf(i);
        } else {
          ASSERT_NE(found, nullptr) << keyOf(i);
          EXPECT_EQ(found->Key(), keyOf(i));
        }
      }
    }
  }
}

TEST(CounterTableTest, GrowsAndKeepsCountersUnderCollidingHashes) {
  CounterTable table;
  std::vector<Counter*> added;
  for (std::size_t i = 0; i < 1000; ++i) {
    added.push_back(
        table.Insert(MakeCounter(keyOf(i), static_cast<std::int64_t>(i), 0), i % 7).first);
  }
  EXPECT_EQ(table.Size(), 1000u);
  for (std::size_t i = 0; i < 1000; ++i) {
    Counter* found = table.Find(keyOf(i), i % 7);
    ASSERT_EQ(found, added[i]) << keyOf(i);
    EXPECT_EQ(found->count, static_cast<std::int64_t>(i));
  }
  // Same hash, another key: not a match.
  EXPECT_EQ(table.Find("k1000", 1000 % 7), nullptr);
}

TEST(CounterTableTest, InsertingAPresentKeyKeepsTheCounterThere) {
  CounterTable table;
  Counter* first = table.Insert(MakeCounter("limiter:10.0.0.1", 5, 0), 3).first;
  auto [counter, inserted] = table.Insert(MakeCounter("limiter:10.0.0.1", 1, 0), 3);
  EXPECT_FALSE(inserted);
  EXPECT_EQ(counter, first);
  EXPECT_EQ(counter->count, 5);
  EXPECT_EQ(table.Size(), 1u);
  // The empty key is a key like any other.
  EXPECT_TRUE(table.Insert(MakeCounter("", 1, 0), 3).second);
  ASSERT_NE(table.Find("", 3), nullptr);
  EXPECT_EQ(table.Find("", 3)->Key(), "");
}

// Each case lists the window ends the counters are added with, the ends some of
// them are then renewed to, the instant and how many are to go at least. All in
// seconds, the precision to which the soonest ends are told apart.
TEST(CounterTableTest, EraseEndedAndSoonestTakesEndedThenSoonestEnds) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  struct Case {
    const char* name;
    std::vector<std::int64_t> ends;
    std::vector<std::pair<std::size_t, std::int64_t>> renewed;  // counter, new end
    std::int64_t now;
    std::size_t n;
    std::vector<std::int64_t> kept;  // sorted
  } cases[] = {
      {"two soonest", {50, 10, 40, 20, 30}, {}, 5, 2, {30, 40, 50}},
      {"none asked, none ended", {50, 10, 40, 20, 30}, {}, 5, 0, {10, 20, 30, 40, 50}},
      {"all", {50, 10, 40, 20, 30}, {}, 5, 5, {}},
      {"more than held", {50, 10, 40, 20, 30}, {}, 5, 9, {}},
      {"two of four equal ends", {20, 20, 20, 20, 10}, {}, 5, 3, {20, 20}},
      {"one of all equal", {70, 70, 70, 70, 70}, {}, 5, 1, {70, 70, 70, 70}},
      {"every ended one, beyond n", {0, 10, 20, 30, 40}, {}, 25, 1, {30, 40}},
      {"ended ones only when n is 0", {10, 20, 30}, {}, 15, 0, {20, 30}},
      {"the last nanosecond is open", {10, 20, 30}, {}, 10, 0, {10, 20, 30}},
      {"renewed ends count", {10, 20, 30, 40, 50}, {{0, 90}, {1, 45}}, 5, 2, {45, 50, 90}},
      {"renewed past now", {10, 20, 30}, {{0, 90}}, 15, 1, {30, 90}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CounterTable table;
    std::vector<Counter*> counters;
    // Colliding hashes, so removals move counters back within one run.
    for (std::size_t i = 0; i < c.ends.size(); ++i) {
      counters.push_back(table.Insert(MakeCounter(keyOf(i), 1, c.ends[i] * kSecond), i % 2).first);
    }
    for (const auto& [i, end] : c.renewed) counters[i]->windowEnd = end * kSecond;
    EXPECT_EQ(table.EraseEndedAndSoonest(c.n, c.now * kSecond), c.ends.size() - c.kept.size());
    std::vector<std::int64_t> kept;
    for (std::size_t i = 0; i < c.ends.size(); ++i) {
      if (const Counter* found = table.Find(keyOf(i), i % 2)) {
        kept.push_back(found->windowEnd / kSecond);
      }
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(table.Size(), c.kept.size());
  }
}

// The store decides from BytesWith whether a counter fits, so it must foresee
// exactly what the insert then takes, the slot array's growth included.
TEST(CounterTableTest, BytesWithForeseesWhatAnInsertTakes) {
  CounterTable table;
  EXPECT_EQ(table.Bytes(), 0u);
  for (std::size_t i = 0; i < 200; ++i) {
    const std::string key = "limiter:" + std::string(i % 40, 'x') + keyOf(i);
    const std::size_t foreseen = table.BytesWith(key.size());
    table.Insert(MakeCounter(key, 1, 0), i);
    ASSERT_EQ(table.Bytes(), foreseen) << i;
  }
  // Each counter's bytes go with it; the slot array stays.
  const std::size_t full = table.Bytes();
  table.EraseIf([](const Counter&) { return true; });
  EXPECT_LT(table.Bytes(), full);
  EXPECT_EQ(table.Bytes() + CounterBytes(5), table.BytesWith(5));
}

}  // namespace
}  // namespace ratelimit
