/*
 * Thins out repeated error lines through one state that all requests share under a mutex; only the
 * last message is remembered, so two that alternate are both written each time.
 */
#include "helper/helper_failures.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/fd.h"
#include "base/local_time.h"
#include "helper/helper_log.h"

namespace helper {
namespace {

constexpr std::chrono::seconds kQuietFor{10};

struct failures {
  std::mutex mutex;
  std::string last;  // the message written last
  std::chrono::steady_clock::time_point writtenAt;
  std::size_t heldBack = 0;  // of the last message, since it was written
};

}  // namespace

void ReportReadFailure(web::Context& c, std::string_view message) {
  static failures state;
  const auto now = std::chrono::steady_clock::now();
  std::string line;
  {
    std::lock_guard lock(state.mutex);
    const bool same = state.last == message;
    // Held-back repeats leave writtenAt alone, so a steady failure still gets its line: written at
    // 0 s, held at 3 s and 9 s, written at 12 s with "2 more".
    if (same && now - state.writtenAt < kQuietFor) {
      ++state.heldBack;
      return;
    }
    const std::uint64_t heldBack = same ? state.heldBack : 0;
    std::string text;
    base::AppendLogTime(text, base::LocalNow());
    text += " Error ";
    text += message;
    text += " (request " + c.RequestId();
    if (heldBack > 0) text += "; and " + std::to_string(heldBack) + " more like it before this one";
    text += ')';
    line = ErrorLine(c, text, message, heldBack);
    state.last = message;
    state.writtenAt = now;
    state.heldBack = 0;
  }
  // Written outside the lock, so a slow standard error does not block other reporters.
  base::WriteAll(STDERR_FILENO, line);
}

}  // namespace helper
