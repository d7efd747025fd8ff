/*
 * Checks that the semaphore lets in as many holders as it has permits and serves those who wait in
 * order of arrival. The tests watch Waiting() to learn that a thread is queued, so they need no
 * sleeps.
 */
#include "sqldb/fifo_semaphore.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

// Blocks until `count` callers wait in Acquire.
void waitForWaiters(const sqldb::FifoSemaphore& semaphore, int count) {
  while (semaphore.Waiting() < count) std::this_thread::yield();
}

TEST(FifoSemaphoreTest, AdmitsUpToItsPermitsAtOnce) {
  sqldb::FifoSemaphore semaphore(3);
  for (int i = 0; i < 3; ++i) semaphore.Acquire();
  std::jthread fourth([&] {
    semaphore.Acquire();
    semaphore.Release();
  });
  // The release must come after the fourth caller is queued; otherwise it could find a free permit
  // and never wait.
  waitForWaiters(semaphore, 1);
  semaphore.Release();
  fourth.join();
  EXPECT_EQ(semaphore.Waiting(), 0);
}

TEST(FifoSemaphoreTest, WaitersAreAdmittedInArrivalOrderAndNewcomersQueueBehindThem) {
  sqldb::FifoSemaphore semaphore(1);
  semaphore.Acquire();
  std::mutex orderLock;
  std::vector<int> order;
  auto admitted = [&](int who) {
    std::lock_guard guard(orderLock);
    order.push_back(who);
  };
  constexpr int kWaiters = 8;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      semaphore.Acquire();
      admitted(i);
      semaphore.Release();
    });
    // The next thread starts only once this one is queued, which fixes the arrival order as 0 to
    // 7.
    waitForWaiters(semaphore, i + 1);
  }
  // The holder gives its permit back and asks again at once: it must not
  // overtake the eight that wait.
  semaphore.Release();
  semaphore.Acquire();
  admitted(kWaiters);
  semaphore.Release();
  for (auto& waiter : waiters) waiter.join();

  std::vector<int> want;
  for (int i = 0; i <= kWaiters; ++i) want.push_back(i);
  EXPECT_EQ(order, want);
}

}  // namespace
