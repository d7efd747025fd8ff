#include "sqldb/diagnostics.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace sqldb {

void WriteDiagnostic(std::string_view message, std::source_location where) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);

  std::string_view file = where.file_name();
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  std::string line = "[mysql] ";
  line += stamp;
  line += ' ';
  line += file;
  line += ':';
  line += std::to_string(where.line());
  line += ": ";
  line += message;
  line += '\n';
  // One write per line keeps lines from concurrent threads whole.
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

}  // namespace sqldb
