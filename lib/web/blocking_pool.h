#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace web {

// Threads for work that may wait on a disk or another process, so that it never
// holds up an event loop. Jobs run in the order they were submitted, on at most
// `threads` threads, which start as the jobs need them.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  // Waits for the jobs submitted so far.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`; it must not throw.
  void Submit(std::function<void()> job);

 private:
  void work();

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t waiting_ = 0;  // threads with nothing to do
  bool ending_ = false;
};

// Runs `work` where it may block: called on a fiber of an event loop, on the
// loop's blocking pool while the fiber waits; anywhere else, right here. What
// `work` throws is thrown here.
void RunBlocking(const std::function<void()>& work);

}  // namespace web
