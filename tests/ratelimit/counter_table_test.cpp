#include "ratelimit/counter_table.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ratelimit
