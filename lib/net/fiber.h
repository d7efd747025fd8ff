#pragma once

#include <boost/context/fiber.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace net {

// Fixed-size stacks for the fibers of one thread, each with a guard page below
// it so that an overflow faults instead of overwriting memory. A stack that a
// fiber gives back is kept for the next fiber while fewer are kept than were
// in use at once in the last second or so, and at least kKeptStacks: fibers
// that wait on another server hold many stacks at once, turn after turn, and
// mapping them anew each turn would cost more than their requests. The stacks
// of a burst of connections go back to the system within about two seconds
// once it has passed.
class StackPool {
 public:
  explicit StackPool(std::size_t stackSize);
  ~StackPool();
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;

  static constexpr std::size_t kKeptStacks = 8;

  boost::context::stack_context Take();
  void Give(boost::context::stack_context& stack) noexcept;

  // Starts a new second when one has passed, and gives back the kept stacks
  // beyond what the last one needed. Its owner calls it now and then.
  void Trim() noexcept;
  // Whether more than kKeptStacks are kept, so that Trim has work to come.
  bool KeepsExtra() const { return free_.size() > kKeptStacks; }

 private:
  std::size_t mapping_;  // stack and guard page
  std::vector<void*> free_;
  std::size_t inUse_ = 0;
  std::size_t peak_ = 0;            // the most in use at once this second
  std::size_t keep_ = kKeptStacks;  // how many may be kept, from the last second
  std::chrono::steady_clock::time_point window_{};
};

// A thread of control with a stack of its own, run by one thread: Resume()
// runs it until it suspends itself or returns. The stack goes back to its pool
// as soon as the body returns.
class Fiber {
 public:
  Fiber(StackPool& stacks, std::function<void()> body);
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Runs the fiber until it suspends or ends. Called by the thread that owns it.
  void Resume();
  bool Done() const { return !context_; }

  // The fiber that runs on this thread now, or nullptr outside any fiber.
  static Fiber* Current();
  // Suspends the current fiber; it goes on when it is resumed next.
  static void Suspend();

 private:
  boost::context::fiber context_;  // the fiber while it does not run
  boost::context::fiber caller_;   // who resumed it, while it runs
  std::function<void()> body_;
  // What the sanitizers need to follow stack switches.
  const void* stackBottom_ = nullptr;
  std::size_t stackSize_ = 0;
  const void* callerBottom_ = nullptr;
  std::size_t callerSize_ = 0;
  void* fakeStack_ = nullptr;
  void* tsanFiber_ = nullptr;
  void* tsanCaller_ = nullptr;
};

}  // namespace net
