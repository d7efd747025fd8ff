/*
 * Queues jobs under one mutex and runs them on threads that Submit starts only when no thread is
 * waiting and the limit allows. Each thread loops in work(), which releases the mutex while a job
 * runs. RunBlocking hands its work to the current loop when called on a fiber, and calls it
 * directly otherwise.
 */
#include "web/blocking_pool.h"

#include <system_error>

#include "web/event_loop.h"

namespace web {

BlockingPool::BlockingPool(std::size_t threads) : limit_(threads > 0 ? threads : 1) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  queued_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void BlockingPool::Submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  if (waiting_ == 0 && threads_.size() < limit_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // The threads running already take the job in turn.
      if (threads_.empty()) {
        std::function<void()> now = std::move(jobs_.back());
        jobs_.pop_back();
        lock.unlock();
        now();
      }
    }
    return;
  }
  lock.unlock();
  queued_.notify_one();
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++waiting_;
    queued_.wait(lock, [this] { return !jobs_.empty() || ending_; });
    --waiting_;
    // Empty here means that ending_ is set, so jobs still queued at destruction run first.
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

void RunBlocking(const std::function<void()>& work) {
  EventLoop* loop = EventLoop::Current();
  if (loop && Fiber::Current()) {
    loop->Offload(work);
  } else {
    work();
  }
}

}  // namespace web
