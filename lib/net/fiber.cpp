#include "net/fiber.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define WEB_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WEB_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define WEB_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WEB_TSAN 1
#endif
#endif

#ifdef WEB_ASAN
#include <sanitizer/asan_interface.h>
#endif
#ifdef WEB_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace net {
namespace ctx = boost::context;

namespace {

thread_local Fiber* current = nullptr;

std::size_t pageSize() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Boost.Context asks for stacks through an allocator object that it copies.
// It notes where the stack is, above its guard page, for the sanitizers.
struct PooledStack {
  StackPool* pool;
  const void** bottom;
  std::size_t* size;

  ctx::stack_context allocate() {
    ctx::stack_context stack = pool->Take();
    *size = stack.size - pageSize();
    *bottom = static_cast<char*>(stack.sp) - *size;
    return stack;
  }
  void deallocate(ctx::stack_context& stack) noexcept { pool->Give(stack); }
};

// Debian's Boost.Context switches stacks without telling the sanitizers; these
// calls do. `fakeStack` saves the fake stack of the side that leaves, nullptr
// when that side ends. The thread sanitizer is told right before each switch,
// except when a fiber ends: its last frames return on its own stack, so the
// side it returns to tells the sanitizer once it runs again.
void startSwitch([[maybe_unused]] void** fakeStack, [[maybe_unused]] const void* bottom,
                 [[maybe_unused]] std::size_t size, [[maybe_unused]] void* tsanTarget) {
#ifdef WEB_ASAN
  __sanitizer_start_switch_fiber(fakeStack, bottom, size);
#endif
#ifdef WEB_TSAN
  if (tsanTarget) __tsan_switch_to_fiber(tsanTarget, 0);
#endif
}

void finishSwitch([[maybe_unused]] void* fakeStack, [[maybe_unused]] const void** fromBottom,
                  [[maybe_unused]] std::size_t* fromSize) {
#ifdef WEB_ASAN
  __sanitizer_finish_switch_fiber(fakeStack, fromBottom, fromSize);
#endif
}

}  // namespace

StackPool::StackPool(std::size_t stackSize)
    : mapping_((stackSize + pageSize() - 1) / pageSize() * pageSize() + pageSize()) {
  free_.reserve(kKeptStacks);
}

StackPool::~StackPool() {
  for (void* base : free_) ::munmap(base, mapping_);
}

ctx::stack_context StackPool::Take() {
  void* base;
  if (!free_.empty()) {
    base = free_.back();
    free_.pop_back();
  } else {
    base = ::mmap(nullptr, mapping_, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    ::mprotect(base, pageSize(), PROT_NONE);  // the guard page, where the stack would overflow
    // Room for every stack there is, so that Give never allocates.
    const std::size_t stacks = inUse_ + 1 + free_.size();
    if (free_.capacity() < stacks) {
      try {
        free_.reserve(stacks * 2);
      } catch (...) {
        ::munmap(base, mapping_);
        throw;
      }
    }
  }
  ++inUse_;
  peak_ = std::max(peak_, inUse_);
  ctx::stack_context stack;
  stack.size = mapping_;
  stack.sp = static_cast<char*>(base) + mapping_;
  return stack;
}

void StackPool::Give(ctx::stack_context& stack) noexcept {
  void* base = static_cast<char*>(stack.sp) - stack.size;
  --inUse_;
  Trim();
  if (free_.size() < keep_) {
    free_.push_back(base);  // within the reserved room, so it cannot throw
  } else {
    ::munmap(base, mapping_);
  }
}

void StackPool::Trim() noexcept {
  const auto now = std::chrono::steady_clock::now();
  if (now - window_ < std::chrono::seconds(1)) return;
  window_ = now;
  keep_ = std::max(kKeptStacks, peak_);
  peak_ = inUse_;
  if (free_.size() <= keep_) return;
  while (free_.size() > keep_) {
    ::munmap(free_.back(), mapping_);
    free_.pop_back();
  }
  // A burst has passed: the heap memory its requests freed between blocks
  // still in use goes back to the system too.
  ::malloc_trim(0);
}

Fiber::Fiber(StackPool& stacks, std::function<void()> body) : body_(std::move(body)) {
  PooledStack allocator{&stacks, &stackBottom_, &stackSize_};
  context_ = ctx::fiber(std::allocator_arg, allocator, [this](ctx::fiber&& caller) {
    finishSwitch(nullptr, &callerBottom_, &callerSize_);
    caller_ = std::move(caller);
    body_();
    startSwitch(nullptr, callerBottom_, callerSize_, nullptr);
    return std::move(caller_);
  });
#ifdef WEB_TSAN
  tsanFiber_ = __tsan_create_fiber(0);
#endif
}

Fiber::~Fiber() {
#ifdef WEB_TSAN
  __tsan_destroy_fiber(tsanFiber_);
#endif
}

void Fiber::Resume() {
  Fiber* resumer = current;
  current = this;
  void* fakeStack = nullptr;
#ifdef WEB_TSAN
  tsanCaller_ = __tsan_get_current_fiber();
#endif
  startSwitch(&fakeStack, stackBottom_, stackSize_, tsanFiber_);
  context_ = std::move(context_).resume();
  finishSwitch(fakeStack, nullptr, nullptr);
#ifdef WEB_TSAN
  if (Done()) __tsan_switch_to_fiber(tsanCaller_, 0);
#endif
  current = resumer;
}

Fiber* Fiber::Current() { return current; }

void Fiber::Suspend() {
  Fiber* self = current;
  startSwitch(&self->fakeStack_, self->callerBottom_, self->callerSize_, self->tsanCaller_);
  self->caller_ = std::move(self->caller_).resume();
  finishSwitch(self->fakeStack_, &self->callerBottom_, &self->callerSize_);
}

}  // namespace net
