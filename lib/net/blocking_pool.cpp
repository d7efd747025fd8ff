/*
 * Moves work that may block off the event loops, and runs some of it strictly one job at a time.
 * Submitted jobs pass through one mutex-guarded queue to threads running work(), which sleep until
 * there is a job or the pool ends. RunBlocking and Pause choose by caller: a fiber of a loop is
 * suspended, while a plain thread does the waiting itself. SerialLane hands a turn from job to
 * job: enter() takes or queues for it, finish() passes it on, and expire() refuses jobs that
 * waited too long.
 */
#include "net/blocking_pool.h"

#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "net/event_loop.h"

namespace net {
BlockingPool::BlockingPool(std::size_t threads) : limit_(threads > 0 ? threads : 1) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  queued_.notify_all();
  // The threads leave work() only once the queue is empty, so joining them also runs what is still
  // queued.
  for (std::thread& thread : threads_) thread.join();
}

void BlockingPool::Submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  // A new thread starts only when none is idle. It needs no notification, as it checks the queue
  // before it first sleeps.
  if (waiting_ == 0 && threads_.size() < limit_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // The threads running already take the job in turn.
      if (threads_.empty()) {
        // With no thread at all, the job would stay in the queue, so the caller runs it. It is
        // still the last entry because the lock has been held since the push.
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

BlockingPool::Load BlockingPool::Figures() {
  std::lock_guard lock(mutex_);
  return {threads_.size() - waiting_, jobs_.size()};
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++waiting_;
    queued_.wait(lock, [this] { return !jobs_.empty() || ending_; });
    --waiting_;
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    // Runs without the lock, so that other threads can take jobs and this one may submit more. An
    // exception leaving a thread's function would end the process.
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

void Pause(std::chrono::milliseconds time) {
  EventLoop* loop = EventLoop::Current();
  if (loop && Fiber::Current()) {
    const EventLoop::Clock::time_point at = EventLoop::Clock::now() + time;
    loop->Await([&](const std::function<void()>& done) { loop->Arm(at, done); });
  } else {
    std::this_thread::sleep_for(time);
  }
}

SerialLane::SerialLane(std::chrono::milliseconds bound) : bound_(bound) {}

SerialLane::~SerialLane() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  if (expiry_.joinable()) expiry_.join();
}

bool SerialLane::Run(const std::function<void()>& work) {
  bool granted = false;
  EventLoop* loop = EventLoop::Current();
  if (loop && Fiber::Current()) {
    // The fiber waits for its turn holding no thread; the job then runs on
    // one of the loop's blocking threads and hands the lane on.
    std::exception_ptr failure;
    // The callbacks refer to this fiber's locals, which stay alive until done() resumes it; done
    // itself is copied because the queued callback outlives this lambda.
    loop->Await([&](const std::function<void()>& done) {
      enter({Clock::now() + bound_, [&, done](bool run) {
               granted = run;
               if (!run) {
                 done();
                 return;
               }
               loop->Blocking().Submit([&, done] {
                 try {
                   work();
                 } catch (...) {
                   failure = std::current_exception();
                 }
                 // The turn is passed on before done(), since afterwards the caller may return and
                 // the lane may be destroyed.
                 finish();
                 done();
               });
             }});
    });
    if (failure) std::rethrow_exception(failure);
    return granted;
  }

  // A plain thread waits for its turn here and runs the job itself.
  std::mutex decidedMutex;
  std::condition_variable decidedChanged;
  bool decided = false;
  enter({Clock::now() + bound_, [&](bool run) {
           std::lock_guard lock(decidedMutex);
           decided = true;
           granted = run;
           decidedChanged.notify_one();  // under the lock: the waiter may return at once
         }});
  {
    std::unique_lock lock(decidedMutex);
    decidedChanged.wait(lock, [&] { return decided; });
  }
  if (!granted) return false;
  // Passes the turn on even when the work throws; otherwise the lane would stay busy for good.
  struct Finish {
    SerialLane& lane;
    ~Finish() { lane.finish(); }
  } finishing{*this};
  work();
  return true;
}

void SerialLane::enter(Waiting waiting) {
  {
    std::lock_guard lock(mutex_);
    if (busy_) {
      queue_.push_back(std::move(waiting));
      if (!expiry_.joinable()) {
        try {
          expiry_ = std::thread([this] { expire(); });
        } catch (const std::system_error&) {
          // Without it, a job past its bound is refused when the lane moves on.
        }
      } else if (queue_.size() == 1) {
        // The expiry thread sleeps without a time limit only on an empty queue; with more entries
        // it already waits for an earlier deadline.
        changed_.notify_one();
      }
      return;
    }
    busy_ = true;
  }
  // Called without the lock, because the started job may end in this very call and finish() locks
  // the same mutex.
  waiting.start(true);
}

void SerialLane::finish() {
  std::vector<Waiting> late;
  std::optional<Waiting> next;
  {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    // With deadlines 90, 100 and 120 at time 100, the first two are refused and the third starts.
    // busy_ stays true across that handover, so a newcomer queues instead of overtaking.
    while (!queue_.empty() && queue_.front().deadline <= now) {
      late.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    if (queue_.empty()) {
      busy_ = false;
    } else {
      next = std::move(queue_.front());
      queue_.pop_front();
    }
  }
  for (Waiting& waiting : late) waiting.start(false);
  if (next) next->start(true);
}

void SerialLane::expire() {
  std::unique_lock lock(mutex_);
  while (!ending_) {
    if (queue_.empty()) {
      changed_.wait(lock);
      continue;
    }
    // Every job waits for the same bound, so the first in the queue ends first.
    const Clock::time_point deadline = queue_.front().deadline;
    if (Clock::now() < deadline) {
      // The wait releases the lock, so finish() may have removed this job meanwhile; the loop
      // therefore looks at the front afresh.
      changed_.wait_until(lock, deadline);
      continue;
    }
    Waiting late = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    late.start(false);
    lock.lock();
  }
}

}  // namespace net
