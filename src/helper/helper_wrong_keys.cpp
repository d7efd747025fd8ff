/*
 * Counts wrong keys per name under one lock: Note opens or advances a name's window, and
 * RetryAfter only reads it.
 */
#include "helper/helper_wrong_keys.h"

#include <algorithm>

namespace helper {

std::int64_t WrongKeyWindows::RetryAfter(std::string_view name) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard guard(lock_);
  auto found = windows_.find(std::string(name));
  if (found == windows_.end() || found->second.wrong < kWrongKeysPerWindow) return 0;
  auto left = found->second.start + kWindow - now;
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Rounding up keeps a caller from returning early: 20.5 s into the window, 39.5 s are left and
  // the answer is 40.
  return std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(left).count());
}

void WrongKeyWindows::Note(std::string_view name) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard guard(lock_);
  if (windows_.size() >= kMostNames) {
    std::erase_if(windows_, [&](const auto& entry) { return entry.second.start + kWindow <= now; });
    if (windows_.size() >= kMostNames) windows_.clear();
  }
  window& counted = windows_[std::string(name)];
  // A new entry has wrong at 0, so it starts its window here just as an ended one does.
  if (counted.wrong == 0 || counted.start + kWindow <= now) counted = {now, 0};
  ++counted.wrong;
}

WrongKeyWindows& WrongKeys() {
  static WrongKeyWindows windows;
  return windows;
}

}  // namespace helper
