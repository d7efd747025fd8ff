#pragma once

#include <ctime>
#include <string>

namespace base {

// Local time now, by localtime_r (start-up calls tzset once).
std::tm LocalNow();
// The local time of `time`, converted once a second per thread as LocalNow's.
std::tm LocalTime(std::time_t time);

// "2026/12/20 - 03:13:29", the time stamp of the access log, and of the recovery
// after its "[Recovery]" tag.
std::string FormatLogTime(const std::tm& local);
void AppendLogTime(std::string& out, const std::tm& local);

// "2026/12/20 03:13:29", the time stamp at the start of each recovery entry.
std::string FormatEntryTime(const std::tm& local);

}  // namespace base
