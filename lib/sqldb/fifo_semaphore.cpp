#include "sqldb/fifo_semaphore.h"

namespace sqldb {

FifoSemaphore::FifoSemaphore(int permits) : free_(permits) {}

void FifoSemaphore::Acquire() {
  std::unique_lock lock(mu_);
  // A free permit means nobody waits: Release hands permits on directly.
  if (free_ > 0) {
    --free_;
    return;
  }
  Waiter self;
  queue_.push_back(&self);
  self.admitted.wait(lock, [&] { return self.granted; });
}

void FifoSemaphore::Release() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) {
    ++free_;
    return;
  }
  Waiter* next = queue_.front();
  queue_.pop_front();
  next->granted = true;
  // Under the lock, so the waiter cannot return and end before it is woken.
  next->admitted.notify_one();
}

int FifoSemaphore::Waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(queue_.size());
}

int FifoSemaphore::Free() const {
  std::lock_guard lock(mu_);
  return free_;
}

}  // namespace sqldb
