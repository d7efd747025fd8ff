#include "base/local_time.h"

#include <chrono>
#include <string_view>

#include "base/ascii.h"

namespace base {
namespace {

// The date and the time of day with `between` in between. Written once per
// log line, so it is put together by hand rather than with a format string.
void appendDateTime(std::string& out, const std::tm& local, std::string_view between) {
  AppendZeroPadded(out, local.tm_year + 1900, 4);
  out += '/';
  AppendZeroPadded(out, local.tm_mon + 1, 2);
  out += '/';
  AppendZeroPadded(out, local.tm_mday, 2);
  out += between;
  AppendZeroPadded(out, local.tm_hour, 2);
  out += ':';
  AppendZeroPadded(out, local.tm_min, 2);
  out += ':';
  AppendZeroPadded(out, local.tm_sec, 2);
}

std::string formatDateTime(const std::tm& local, std::string_view between) {
  std::string out;
  out.reserve(19 + between.size());
  appendDateTime(out, local, between);
  return out;
}

}  // namespace

std::tm LocalNow() {
  return LocalTime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

std::tm LocalTime(std::time_t time) {
  // localtime_r takes a process-wide lock; converting once a second per thread
  // keeps request threads from queueing on it.
  thread_local std::time_t cachedSecond = -1;
  thread_local std::tm cached{};
  if (time != cachedSecond) {
    ::localtime_r(&time, &cached);
    cachedSecond = time;
  }
  return cached;
}

std::string FormatLogTime(const std::tm& local) { return formatDateTime(local, " - "); }

void AppendLogTime(std::string& out, const std::tm& local) { appendDateTime(out, local, " - "); }

std::string FormatEntryTime(const std::tm& local) { return formatDateTime(local, " "); }

}  // namespace base
