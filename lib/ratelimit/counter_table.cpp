#include "ratelimit/counter_table.h"

#include <algorithm>
#include <cstring>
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
    if (slot.hash == hash && slot.counter->Key() == key) return slot.counter.get();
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
  const std::int64_t end = counter->windowEnd;
  slots_[i] = Slot{.hash = hash, .endCopy = end, .counter = std::move(counter)};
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

std::size_t CounterTable::EraseEndedAndSoonest(std::size_t n, std::int64_t now) {
  std::size_t removed = 0;
  std::vector<std::int64_t> ends;
  bool first = true;
  while (first || (removed < n && size_ > 0)) {
    // One pass gathers the copied ends; the first also removes the ended windows,
    // which can only be those whose copied end has passed. As in EraseIf, slot i
    // is looked at again after a removal (so a counter may be gathered twice,
    // which only makes the cut below come out early).
    ends.clear();
    for (std::size_t i = 0; i < slots_.size();) {
      Slot& slot = slots_[i];
      if (!slot.counter) {
        ++i;
        continue;
      }
      if (first && slot.endCopy < now) {
        if (WindowEnded(*slot.counter, now)) {
          eraseAt(i);
          ++removed;
          continue;
        }
        slot.endCopy = slot.counter->windowEnd;
      }
      ends.push_back(slot.endCopy);
      ++i;
    }
    first = false;
    if (removed >= n || size_ == 0) break;
    const std::size_t k = std::min(n - removed, ends.size());
    const auto kth = ends.begin() + static_cast<std::ptrdiff_t>(k - 1);
    std::nth_element(ends.begin(), kth, ends.end());
    const std::int64_t cut = *kth;
    // The real ends are never before the copies, so every counter that ends
    // before the cut has a copy before it, among the k lowest. Copies up to the
    // cut are checked against their counters: of those that end before the cut
    // all go, and of those ending at it as many as the k lowest copies held. A
    // copy that was behind is brought up to date; if that keeps a counter, the
    // next round takes the rest.
    std::size_t atCut = static_cast<std::size_t>(
        std::count_if(ends.begin(), kth + 1, [cut](std::int64_t end) { return end == cut; }));
    for (std::size_t i = 0; i < slots_.size();) {
      Slot& slot = slots_[i];
      if (slot.counter && slot.endCopy <= cut) {
        slot.endCopy = slot.counter->windowEnd;
        if (slot.endCopy < cut || (slot.endCopy == cut && atCut > 0)) {
          if (slot.endCopy == cut) --atCut;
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
