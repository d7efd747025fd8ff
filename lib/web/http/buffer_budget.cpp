/*
 * Charges what a buffer holds beyond the free size to a shared atomic count, gives the difference
 * back when the buffer shrinks, and refuses growth the count can't cover.
 */
#include "web/http/buffer_budget.h"

namespace web::http {

bool BufferCharge::Fit(std::size_t capacity) {
  std::size_t wanted =
      capacity > BufferBudget::kFreeBuffer ? capacity - BufferBudget::kFreeBuffer : 0;
  if (wanted == charged_) return true;  // most buffers: the shared count is not touched
  if (wanted < charged_) {
    budget_.left_.fetch_add(charged_ - wanted, std::memory_order_relaxed);
    charged_ = wanted;
    return true;
  }
  std::size_t more = wanted - charged_;
  std::size_t left = budget_.left_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads left, so the check is repeated for each try.
    if (left < more) return false;
  } while (!budget_.left_.compare_exchange_weak(left, left - more, std::memory_order_relaxed));
  charged_ = wanted;
  return true;
}

}  // namespace web::http
