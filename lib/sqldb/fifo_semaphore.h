// A counting semaphore that admits its waiters in the order they arrived.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

namespace sqldb {

class FifoSemaphore {
 public:
  explicit FifoSemaphore(int permits);
  FifoSemaphore(const FifoSemaphore&) = delete;
  FifoSemaphore& operator=(const FifoSemaphore&) = delete;

  // Takes a permit, waiting behind every caller that came earlier.
  void Acquire();
  // Hands the permit to the longest waiter, or returns it when none waits.
  void Release();
  // How many callers wait in Acquire now.
  int Waiting() const;
  // How many permits are free now.
  int Free() const;

 private:
  struct Waiter {
    std::condition_variable admitted;
    bool granted = false;
  };

  mutable std::mutex mu_;
  int free_;
  std::deque<Waiter*> queue_;
};

}  // namespace sqldb
