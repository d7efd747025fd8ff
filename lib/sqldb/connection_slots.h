// The process's bound on open MySQL connections, and the slots that count them.
#pragma once

#include <chrono>
#include <memory>

#include "sqldb/fifo_semaphore.h"

namespace sqldb {

// At most this many MySQL connections are open in the whole process, over all
// pools, idle ones included. A pool that needs one more waits, in the order of
// arrival, until another closes. Threads that run database work can be sized
// from it: more of them than this only wait. An operation holds one connection
// at a time: one that keeps a statement and prepares another beside it takes
// a second connection, and such operations can wait on each other for good.
inline constexpr int kMaxProcessConnections = 64;
// At most this many of them are idle connections kept beyond the pool that
// opened them (Pool::KeepIdleConns), so that the others always come and go:
// an operation that waits for a slot never waits on kept connections alone.
inline constexpr int kMaxKeptConnections = kMaxProcessConnections / 2;

// How many of those connections are open or being opened now.
int ConnectionSlotsInUse();
// How many operations wait for a connection now.
int ConnectionSlotsAwaited();
// Has `observe` told how long each connection waited for its slot. Set at
// start-up, before the first pool is opened.
void ObserveSlotWaits(void (*observe)(std::chrono::nanoseconds waited));

namespace detail {

struct SlotReturner {
  void operator()(FifoSemaphore* slots) const { slots->Release(); }
};
// One of the process's connections, taken before connecting and given back
// once the connection is closed.
using Slot = std::unique_ptr<FifoSemaphore, SlotReturner>;

// Waits for a slot, behind every caller that came earlier.
Slot TakeSlot();

}  // namespace detail
}  // namespace sqldb
