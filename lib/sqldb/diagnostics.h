// The MySQL client's own diagnostic lines on standard error:
//   [mysql] 2026/12/20 03:20:01 pool.cpp:123: message
#pragma once

#include <source_location>
#include <string_view>

namespace sqldb {

void WriteDiagnostic(std::string_view message,
                     std::source_location where = std::source_location::current());

}  // namespace sqldb
