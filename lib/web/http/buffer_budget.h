#pragma once

#include <atomic>
#include <cstddef>

namespace web::http {

// The memory that the buffers of one kind (request heads, unsent answers) of
// all connections together may hold. A buffer up to kFreeBuffer bytes costs
// nothing, so common requests and answers never touch the shared count; a
// connection is charged for what its buffer holds beyond that.
class BufferBudget {
 public:
  static constexpr std::size_t kFreeBuffer = 16 << 10;

  explicit BufferBudget(std::size_t bytes) : left_(bytes) {}

  // Whether a new buffer of `capacity` bytes would fit now.
  bool HasRoomFor(std::size_t capacity) const {
    return capacity <= kFreeBuffer ||
           capacity - kFreeBuffer <= left_.load(std::memory_order_relaxed);
  }

 private:
  friend class BufferCharge;
  std::atomic<std::size_t> left_;
};

// One buffer's share of a BufferBudget, given back when it ends.
class BufferCharge {
 public:
  explicit BufferCharge(BufferBudget& budget) : budget_(budget) {}
  ~BufferCharge() { Fit(0); }
  BufferCharge(const BufferCharge&) = delete;
  BufferCharge& operator=(const BufferCharge&) = delete;

  // Makes the charge what a buffer of `capacity` bytes costs. False, with the
  // charge unchanged, when the budget has not enough left.
  bool Fit(std::size_t capacity);

 private:
  BufferBudget& budget_;
  std::size_t charged_ = 0;
};

}  // namespace web::http
