/*
 * Counts the process's MySQL connections with one shared semaphore. TakeSlot blocks for a permit
 * and wraps it in a Slot, whose deleter gives it back, so the counts follow the lifetime of the
 * slots.
 */
#include "sqldb/connection_slots.h"

#include <atomic>

namespace sqldb {
namespace {

FifoSemaphore& connectionSlots() {
  static FifoSemaphore slots(kMaxProcessConnections);
  return slots;
}

// While this is null, TakeSlot doesn't read the clock at all.
std::atomic<void (*)(std::chrono::nanoseconds)> slotWaitObserver{nullptr};

}  // namespace

// With 60 permits free of 64, 4 are in use.
int ConnectionSlotsInUse() { return kMaxProcessConnections - connectionSlots().Free(); }

int ConnectionSlotsAwaited() { return connectionSlots().Waiting(); }

void ObserveSlotWaits(void (*observe)(std::chrono::nanoseconds waited)) {
  slotWaitObserver.store(observe, std::memory_order_relaxed);
}

namespace detail {

Slot TakeSlot() {
  auto observe = slotWaitObserver.load(std::memory_order_relaxed);
  if (!observe) {
    connectionSlots().Acquire();
    return Slot(&connectionSlots());
  }
  auto start = std::chrono::steady_clock::now();
  connectionSlots().Acquire();
  observe(std::chrono::steady_clock::now() - start);
  return Slot(&connectionSlots());
}

}  // namespace detail
}  // namespace sqldb
