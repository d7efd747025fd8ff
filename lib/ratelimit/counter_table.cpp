#include "ratelimit/counter_table.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace ratelimit {

std::string_view Counter::Key() const { return {reinterpret_cast<const char*>(this + 1), keySize}; }

void CounterDeleter::operator()(Counter* counter) const noexcept {
  counter->~Counter();
  ::operator delete(counter);
}

CounterPtr MakeCounter(std::string_view key, std::int64_t count, std::int64_t windowEnd) {
  void* block = ::operator new(sizeof(Counter) + key.size());
  CounterPtr counter(new (block) Counter);
  counter->count = count;
  counter->windowEnd = windowEnd;
  counter->keySize = key.size();
  if (!key.empty())
    std::memcpy(static_cast<char*>(block) + sizeof(Counter), key.data(), key.size());
  return counter;
}

Counter* CounterTable::Find(std::string_view key, std::uint64_t hash) const {
  if (slots_.empty()) return nullptr;
  for (std::size_t i = hash & mask();; i = (i + 1) & mask()) {
    const Slot& slot = slots_[i];
    if (!slot.counter) return nullptr;
    if (slot.hash == static_cast<std::uint32_t>(hash) && slot.counter->Key() == key) {
      return slot.counter.get();
    }
  }
}

std::pair<Counter*, bool> CounterTable::Insert(CounterPtr counter, std::uint64_t hash) {
  if (Counter* present = Find(counter->Key(), hash)) return {present, false};
  return {Add(std::move(counter), hash), true};
}

Counter* CounterTable::Add(CounterPtr counter, std::uint64_t hash) {
  if (slotsWithOneMore() != slots_.size()) grow();
  const std::size_t i = freeSlotFor(hash);
  counterBytes_ += CounterBytes(counter->keySize);
  const std::uint32_t end = coarseEnd(counter->windowEnd);
  slots_[i] =
      Slot{.hash = static_cast<std::uint32_t>(hash), .endCopy = end, .counter = std::move(counter)};
  ++size_;
  return slots_[i].counter.get();
}

std::size_t CounterTable::slotsWithOneMore() const {
  // At most three quarters full, so runs stay short and a free slot always ends one.
  if ((size_ + 1) * 4 <= slots_.size() * 3) return slots_.size();
  return slots_.empty() ? 8 : slots_.size() * 2;
}

std::size_t CounterTable::Bytes() const {
  return (slots_.empty() ? 0 : HeapBytes(slots_.size() * sizeof(Slot))) + counterBytes_;
}

std::size_t CounterTable::BytesWith(std::size_t keySize) const {
  return HeapBytes(slotsWithOneMore() * sizeof(Slot)) + counterBytes_ + CounterBytes(keySize);
}

std::uint32_t CounterTable::coarseEnd(std::int64_t windowEnd) {
  if (windowEnd <= 0) return 0;
  return static_cast<std::uint32_t>(
      std::min<std::int64_t>(windowEnd >> kCoarseBits, std::numeric_limits<std::uint32_t>::max()));
}

std::size_t CounterTable::EraseEndedAndSoonest(std::size_t n, std::int64_t now) {
  std::size_t removed = 0;
  // A window that has ended at `now` ends no later than now's step.
  const std::uint32_t nowStep = coarseEnd(now);
  // Counters go in the order of their copied ends and, within one step, of their
  // hashes, which spreads the removals over the table as the hashes spread the
  // counters; taken by position, they would leave long runs behind.
  auto rankOf = [](const Slot& slot) { return std::uint64_t{slot.endCopy} << 32 | slot.hash; };
  std::vector<std::uint64_t> ranks;
  bool first = true;
  while (first || (removed < n && size_ > 0)) {
    // One pass gathers the ranks; the first also removes the ended windows, which
    // can only be those whose copied end is not after now's step. As in EraseIf,
    // slot i is looked at again after a removal (so a counter may be gathered
    // twice, which only makes the cut below come out early).
    ranks.clear();
    for (std::size_t i = 0; i < slots_.size();) {
      Slot& slot = slots_[i];
      if (!slot.counter) {
        ++i;
        continue;
      }
      if (first && slot.endCopy <= nowStep) {
        if (WindowEnded(*slot.counter, now)) {
          eraseAt(i);
          ++removed;
          continue;
        }
        slot.endCopy = coarseEnd(slot.counter->windowEnd);
      }
      ranks.push_back(rankOf(slot));
      ++i;
    }
    first = false;
    if (removed >= n || size_ == 0) break;
    const std::size_t k = std::min(n - removed, ranks.size());
    const auto kth = ranks.begin() + static_cast<std::ptrdiff_t>(k - 1);
    std::nth_element(ranks.begin(), kth, ranks.end());
    const std::uint64_t cut = *kth;
    // The real ends are never before the copies, so every counter ranked before
    // the cut by its real end is so by its copy, among the k lowest. Those go, and
    // of the ranks at the cut as many as the k lowest held; a counter is read only
    // when it is about to go. One whose copy was behind is brought up to date and
    // stays if it now ranks after the cut; the next round takes the rest.
    std::size_t atCut = static_cast<std::size_t>(std::count(ranks.begin(), kth + 1, cut));
    auto goes = [&](const Slot& slot) {
      const std::uint64_t rank = rankOf(slot);
      return rank < cut || (rank == cut && atCut > 0);
    };
    for (std::size_t i = 0; i < slots_.size();) {
      Slot& slot = slots_[i];
      if (slot.counter && goes(slot)) {
        slot.endCopy = coarseEnd(slot.counter->windowEnd);
        if (goes(slot)) {
          if (rankOf(slot) == cut) --atCut;
          eraseAt(i);
          ++removed;
          continue;
        }
      }
      ++i;
    }
  }
  return removed;
}

void CounterTable::grow() {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slotsWithOneMore()));
  for (Slot& slot : old) {
    if (slot.counter) slots_[freeSlotFor(slot.hash)] = std::move(slot);
  }
}

std::size_t CounterTable::freeSlotFor(std::uint64_t hash) const {
  std::size_t i = hash & mask();
  while (slots_[i].counter) i = (i + 1) & mask();
  return i;
}

void CounterTable::eraseAt(std::size_t hole) {
  counterBytes_ -= CounterBytes(slots_[hole].counter->keySize);
  slots_[hole].counter.reset();
  for (std::size_t i = (hole + 1) & mask(); slots_[i].counter; i = (i + 1) & mask()) {
    // The counter at i may fill the hole unless its home lies after the hole,
    // within the stretch from the hole to i (distances taken round the table).
    const std::size_t fromHome = (i - (slots_[i].hash & mask())) & mask();
    const std::size_t fromHole = (i - hole) & mask();
    if (fromHome >= fromHole) {
      slots_[hole] = std::move(slots_[i]);
      hole = i;
    }
  }
  --size_;
}

}  // namespace ratelimit
