#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace net {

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

  struct Load {
    std::size_t busy = 0;    // threads running a job
    std::size_t queued = 0;  // jobs waiting for a thread
  };
  Load Figures();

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

// Waits `time`: on a fiber of an event loop, suspended and holding no thread;
// anywhere else, asleep.
void Pause(std::chrono::milliseconds time);

// Blocking work that must run one job at a time, in the order it was asked
// for. A job waiting its turn holds no thread: on a fiber it waits suspended,
// as in RunBlocking, and then runs on the loop's blocking pool, so the lane
// never takes more than one of the pool's threads. A job whose turn has not
// come within `bound` is not run.
class SerialLane {
 public:
  explicit SerialLane(std::chrono::milliseconds bound);
  // The lane must have no job left; one still waiting is never started.
  ~SerialLane();
  SerialLane(const SerialLane&) = delete;
  SerialLane& operator=(const SerialLane&) = delete;

  std::chrono::milliseconds Bound() const { return bound_; }

  // Runs `work` once the lane's earlier jobs have ended, like RunBlocking, and
  // returns true; returns false without running it when its turn did not come
  // within the bound. What `work` throws is thrown here.
  bool Run(const std::function<void()>& work);

 private:
  using Clock = std::chrono::steady_clock;
  // A job waiting its turn; `start(true)` runs it, `start(false)` tells its
  // caller that it will not run.
  struct Waiting {
    Clock::time_point deadline;
    std::function<void(bool)> start;
  };

  // Starts `waiting` at once when the lane is free, or queues it.
  void enter(Waiting waiting);
  // Called when the running job has ended: starts the next one in time.
  void finish();
  // Tells the callers whose turn did not come in time.
  void expire();

  const std::chrono::milliseconds bound_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Waiting> queue_;
  bool busy_ = false;
  bool ending_ = false;
  std::thread expiry_;  // started with the first job that has to wait
};

}  // namespace net
