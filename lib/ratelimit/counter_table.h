#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace ratelimit {

// One key's fixed-window counter with its own copy of the key text. The text's
// bytes follow the counter in the same allocation, so a lookup that reaches a
// counter finds its key there too.
struct Counter {
  std::shared_mutex mutex;
  std::int64_t count = 0;
  std::int64_t windowEnd = 0;  // Unix nanoseconds; 0 when ended
  std::size_t keySize = 0;

  std::string_view Key() const;
};

struct CounterDeleter {
  void operator()(Counter* counter) const noexcept;
};
using CounterPtr = std::unique_ptr<Counter, CounterDeleter>;

// A counter for `key` with the given count and window end.
CounterPtr MakeCounter(std::string_view key, std::int64_t count, std::int64_t windowEnd);

// What the C library's allocator takes from the heap for a block of `size` bytes:
// the size with its header, in 16-byte steps, at least 32.
constexpr std::size_t HeapBytes(std::size_t size) {
  return std::max<std::size_t>(32, (size + sizeof(std::size_t) + 15) & ~std::size_t{15});
}

// The heap a counter for a key of `keySize` bytes takes.
constexpr std::size_t CounterBytes(std::size_t keySize) {
  return HeapBytes(sizeof(Counter) + keySize);
}

// Counters by key: open addressing with linear probing over slots that hold each
// key's hash beside its counter, so a probe reads another key's counter only
// when the full hash matches. Not synchronised: the caller locks.
class CounterTable {
 public:
  // The counter of `key` (whose hash is `hash`), or null.
  Counter* Find(std::string_view key, std::uint64_t hash) const;
  // Adds `counter` under `hash` unless a counter of its key is present. Returns
  // the counter that holds the key and whether it is the one just added.
  std::pair<Counter*, bool> Insert(CounterPtr counter, std::uint64_t hash);
  // Removes the counters for which `test(counter)` is true and returns how many.
  // A counter may be tested more than once.
  template <typename Test>
  std::size_t EraseIf(Test test);
  // Whether `test(counter)` is true for some counter; stops at the first.
  template <typename Test>
  bool AnyOf(Test test) const;

  // Removes the `n` counters (or all, when there are fewer) with the lowest
  // `rank(counter)`, a signed 64-bit integer, and returns how many it removed.
  template <typename Rank>
  std::size_t EraseLowest(std::size_t n, Rank rank);

  std::size_t Size() const { return size_; }
  // The heap held: the slot array and the counters.
  std::size_t Bytes() const;
  // What Bytes() would be once a counter for a key of `keySize` bytes is added,
  // the slot array grown if it has to be.
  std::size_t BytesWith(std::size_t keySize) const;

 private:
  struct Slot {
    std::uint64_t hash = 0;
    CounterPtr counter;  // null when the slot is free
  };

  std::size_t mask() const { return slots_.size() - 1; }
  void grow();
  // The first free slot from the home of `hash` on; the table has one.
  std::size_t freeSlotFor(std::uint64_t hash) const;
  // Frees slot `hole` and moves later slots of its run back, so every counter stays
  // reachable from its hash's home slot without gaps.
  void eraseAt(std::size_t hole);

  // The slot count once one more counter is added.
  std::size_t slotsWithOneMore() const;

  std::vector<Slot> slots_;  // a power of two in size, or empty
  std::size_t size_ = 0;
  std::size_t counterBytes_ = 0;  // CounterBytes of every counter held
};

template <typename Test>
std::size_t CounterTable::EraseIf(Test test) {
  std::size_t removed = 0;
  // After a removal, slot i holds a counter moved back from later in its run, so
  // i is looked at again. Nothing moves forward, so no counter is skipped; one
  // moved from the start of a run that wraps round is tested twice.
  for (std::size_t i = 0; i < slots_.size();) {
    if (slots_[i].counter && test(*slots_[i].counter)) {
      eraseAt(i);
      ++removed;
    } else {
      ++i;
    }
  }
  return removed;
}

template <typename Rank>
std::size_t CounterTable::EraseLowest(std::size_t n, Rank rank) {
  if (n >= size_) return EraseIf([](const Counter&) { return true; });
  if (n == 0) return 0;
  std::vector<std::int64_t> ranks;
  ranks.reserve(size_);
  for (const Slot& slot : slots_) {
    if (slot.counter) ranks.push_back(rank(*slot.counter));
  }
  // Every counter ranked below the n-th lowest goes, and as many of those ranked
  // equal to it as make up n.
  std::nth_element(ranks.begin(), ranks.begin() + static_cast<std::ptrdiff_t>(n - 1), ranks.end());
  const std::int64_t last = ranks[n - 1];
  std::size_t equalToGo =
      n - static_cast<std::size_t>(std::count_if(ranks.begin(), ranks.begin() + static_cast<std::ptrdiff_t>(n),
                                                 [last](std::int64_t r) { return r < last; }));
  return EraseIf([&](const Counter& counter) {
    const std::int64_t r = rank(counter);
    if (r < last) return true;
    if (r > last || equalToGo == 0) return false;
    --equalToGo;
    return true;
  });
}

template <typename Test>
bool CounterTable::AnyOf(Test test) const {
  for (const Slot& slot : slots_) {
    if (slot.counter && test(*slot.counter)) return true;
  }
  return false;
}

}  // namespace ratelimit
