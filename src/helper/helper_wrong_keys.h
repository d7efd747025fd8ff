// Slowing down the guessing of edit keys, name by name.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace helper {

// The wrong edit keys presented for each name, counted in the process in
// fixed windows of a minute from the first: once a name met kWrongKeysPerWindow
// of them, changes of it that present a key are refused until its window ends.
class WrongKeyWindows {
 public:
  static constexpr int kWrongKeysPerWindow = 10;
  static constexpr std::chrono::seconds kWindow{60};

  // Whole seconds until the name takes keys again, rounded up; 0 when it does now.
  std::int64_t RetryAfter(std::string_view name);
  // A wrong key was presented for the name.
  void Note(std::string_view name);

 private:
  struct window {
    std::chrono::steady_clock::time_point start;
    int wrong = 0;
  };
  // The most names counted at once; past it the ended windows go, and when
  // none has ended, all of them.
  static constexpr std::size_t kMostNames = 1 << 16;

  std::mutex lock_;
  std::unordered_map<std::string, window> windows_;
};

// The process's windows.
WrongKeyWindows& WrongKeys();

}  // namespace helper
