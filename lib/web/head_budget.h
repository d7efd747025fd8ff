#pragma once

#include <atomic>
#include <cstddef>

namespace web {

// The memory that all connections together may hold in buffers for request
// heads. A buffer up to kFreeHead bytes costs nothing, so small heads always
// fit; a connection is charged for what its buffer holds beyond that.
class HeadBudget {
 public:
  static constexpr std::size_t kFreeHead = 16 << 10;

  explicit HeadBudget(std::size_t bytes) : left_(bytes) {}

 private:
  friend class HeadCharge;
  std::atomic<std::size_t> left_;
};

// One connection's share of a HeadBudget, given back when it ends.
class HeadCharge {
 public:
  explicit HeadCharge(HeadBudget& budget) : budget_(budget) {}
  ~HeadCharge() { Fit(0); }
  HeadCharge(const HeadCharge&) = delete;
  HeadCharge& operator=(const HeadCharge&) = delete;

  // Makes the charge what a buffer of `capacity` bytes costs. False, with the
  // charge unchanged, when the budget has not enough left.
  bool Fit(std::size_t capacity);

 private:
  HeadBudget& budget_;
  std::size_t charged_ = 0;
};

}  // namespace web
