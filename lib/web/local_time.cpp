#include "web/local_time.h"

#include <array>
#include <chrono>
#include <cstdio>

namespace web {
namespace {

// The date and the time of day with `between` in between.
std::string formatDateTime(const std::tm& local, const char* between) {
  std::array<char, 64> buf{};
  std::snprintf(buf.data(), buf.size(), "%04d/%02d/%02d%s%02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, between, local.tm_hour, local.tm_min,
                local.tm_sec);
  return buf.data();
}

}  // namespace

std::tm LocalNow() {
  // localtime_r takes a process-wide lock; converting once a second per thread
  // keeps request threads from queueing on it.
  thread_local std::time_t cachedSecond = -1;
  thread_local std::tm cached{};
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != cachedSecond) {
    ::localtime_r(&now, &cached);
    cachedSecond = now;
  }
  return cached;
}

std::string FormatLogTime(const std::tm& local) { return formatDateTime(local, " - "); }

std::string FormatEntryTime(const std::tm& local) { return formatDateTime(local, " "); }

}  // namespace web
