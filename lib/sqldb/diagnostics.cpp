/*
 * Builds a diagnostic line in memory from the local time, the caller's file and line number and
 * the message, then writes it to standard error; a failed write is ignored.
 */
#include "sqldb/diagnostics.h"

#include <unistd.h>

#include <string>

#include "base/fd.h"
#include "base/local_time.h"

namespace sqldb {

void WriteDiagnostic(std::string_view message, std::source_location where) {
  const std::string stamp = base::FormatEntryTime(base::LocalNow());

  std::string_view file = where.file_name();
  // "lib/sqldb/pool.cpp" is cut to "pool.cpp"; a name without a slash stays whole.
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
  (void)base::WriteAll(STDERR_FILENO, line);
}

}  // namespace sqldb
