#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

// Whether the counter's window has ended at `now` (Unix nanoseconds): its end is
// 0, or `now` is past it.
inline bool WindowEnded(const Counter& counter, std::int64_t now) {
  return counter.windowEnd == 0 || now > counter.windowEnd;
}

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

// Counters by key: open addressing with linear probing over slots that hold half
// of each key's hash and a copy of its window end beside its counter, so a probe
// reads another key's counter only when that half matches, and the search for
// the soonest window ends reads only the slots. Not synchronised: the caller locks.
class CounterTable {
 public:
  // The counter of `key` (whose hash is `hash`), or null.
  Counter* Find(std::string_view key, std::uint64_t hash) const;
  // Adds `counter` under `hash` unless a counter of its key is present. Returns
  // the counter that holds the key and whether it is the one just added.
  std::pair<Counter*, bool> Insert(CounterPtr counter, std::uint64_t hash);
  // Adds `counter` under `hash`; no counter of its key may be present.
  Counter* Add(CounterPtr counter, std::uint64_t hash);
  // Removes the counters for which `test(counter)` is true and returns how many.
  // A counter may be tested more than once.
  template <typename Test>
  std::size_t EraseIf(Test test);
  // Whether `test(counter)` is true for some counter; stops at the first.
  template <typename Test>
  bool AnyOf(Test test) const;

  // Removes every counter whose window has ended at `now` and then, while fewer
  // than `n` have gone, those whose windows end soonest, to about a second:
  // windows that end within the same step of 2^30 ns go in no particular order.
  // Returns how many it removed. A window end may have moved later since the
  // counter was added (a renewal), but never earlier, unless the clock was set back.
  std::size_t EraseEndedAndSoonest(std::size_t n, std::int64_t now);

  std::size_t Size() const { return size_; }
  // The heap held: the slot array and the counters.
  std::size_t Bytes() const;
  // What Bytes() would be once a counter for a key of `keySize` bytes is added,
  // the slot array grown if it has to be.
  std::size_t BytesWith(std::size_t keySize) const;

 private:
  // Window ends are copied into the slots in steps of 2^30 ns (about a second;
  // 32 bits reach past the year 2100).
  static constexpr int kCoarseBits = 30;

  struct Slot {
    // The low half of the key's hash: it places the counter in any table that
    // fits in memory, and passes over nearly every other key without reading it.
    std::uint32_t hash = 0;
    // The counter's window end in steps, as it was when the counter was added or
    // last read here, so that the search for the soonest ends reads only this
    // array. Renewals, which run under the counter's lock alone, do not update
    // it; they only move the end later, so the copy is never past the real end.
    std::uint32_t endCopy = 0;
    CounterPtr counter;  // null when the slot is free
  };

  // A window end in steps, 0 for an end at or before the epoch.
  static std::uint32_t coarseEnd(std::int64_t windowEnd);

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

template <typename Test>
bool CounterTable::AnyOf(Test test) const {
  for (const Slot& slot : slots_) {
    if (slot.counter && test(*slot.counter)) return true;
  }
  return false;
}

}  // namespace ratelimit
