#pragma once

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

// A counter for `key` with the given count and window end.
CounterPtr MakeCounter(std::string_view key, std::int64_t count, std::int64_t windowEnd);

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

  std::size_t Size() const { return size_; }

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

  std::vector<Slot> slots_;  // a power of two in size, or empty
  std::size_t size_ = 0;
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
