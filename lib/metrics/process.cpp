#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "metrics/metrics.h"

namespace metrics {

namespace {

// The Unix time of the boot, from two clocks of the process itself: no file
// of /proc but the process's own is needed (a unit may hide the others).
double bootTime() {
  timespec now{}, sinceBoot{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  ::clock_gettime(CLOCK_BOOTTIME, &sinceBoot);
  return static_cast<double>(now.tv_sec - sinceBoot.tv_sec) +
         static_cast<double>(now.tv_nsec - sinceBoot.tv_nsec) / 1e9;
}

}  // namespace

void WriteProcessFigures(Writer& writer) {
  // /proc/self/stat: the fields after the command's closing parenthesis.
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The last parenthesis counts, because a command name may hold blanks and parentheses itself: in
  // "7 (a) b) S 1" the fields start at "S".
  std::size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // Field 3 is the first here; utime and stime are 14 and 15, starttime 22,
    // vsize 23, rss 24 (in pages).
    double utime = 0, stime = 0, start = 0, vsize = 0, rss = 0;
    for (int number = 3; fields >> field; ++number) {
      if (number == 14) utime = std::stod(field);
      if (number == 15) stime = std::stod(field);
      if (number == 22) start = std::stod(field);
      if (number == 23) vsize = std::stod(field);
      if (number == 24) {
        rss = std::stod(field);
        break;
      }
    }
    // CPU and start times are in clock ticks: at 100 a second, utime 250 and stime 50 make 3
    // seconds.
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    writer.Family("process_cpu_seconds_total", "counter",
                  "Total user and system CPU time spent in seconds.");
    writer.Sample("process_cpu_seconds_total", {}, (utime + stime) / ticks);
    writer.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    writer.Sample("process_resident_memory_bytes", {}, rss * page);
    writer.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    writer.Sample("process_virtual_memory_bytes", {}, vsize);
    // The boot time makes the start, in clock ticks since the boot, a Unix time.
    static const double boot = bootTime();
    writer.Family("process_start_time_seconds", "gauge",
                  "Start time of the process since unix epoch in seconds.");
    // starttime counts from boot: a boot time of 1000 and 500 ticks at 100 a second give 1005.
    writer.Sample("process_start_time_seconds", {}, boot + start / ticks);
  }
  std::error_code ec;
  std::uint64_t open = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++open;
  }
  writer.Family("process_open_fds", "gauge", "Number of open file descriptors.");
  writer.Sample("process_open_fds", {}, open > 0 ? open - 1 : 0);  // less the one listing them
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    writer.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    // The soft limit, which is the one that opening a file runs into.
    writer.Sample("process_max_fds", {}, static_cast<std::uint64_t>(limit.rlim_cur));
  }
}

}  // namespace metrics
