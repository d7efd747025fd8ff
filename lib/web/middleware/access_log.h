#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "web/context.h"

namespace web {

// Whether the access log colours its entries on `fd`: only for a terminal whose
// TERM is not "dumb". Start-up asks once; the answer holds for the process.
bool ShouldColor(int fd);

// "0s", "850ns", "12.5µs", "1.234567ms", "1.5s", "2m3s", "1h0m0s". A latency
// over a minute is cut to whole seconds first.
std::string FormatLatency(std::chrono::nanoseconds latency);

struct AccessEntry {
  std::tm time{};                                  // local time at which the chain finished
  std::chrono::system_clock::time_point finished;  // these three not in the text entries
  int status = 200;
  std::chrono::nanoseconds latency{};
  std::string_view clientAddress;
  std::string_view method;
  std::string_view path;    // decoded
  std::string_view query;   // as sent; "?" and the query follow the path when non-empty
  std::uint64_t bytes = 0;  // of the answer's body as sent (none for HEAD)
  std::string_view requestId;
  std::string_view userAgent;
  const std::vector<std::string>* errors = nullptr;
};

// Appends one whole entry, its newline and its error lines included, to `out`.
using EntryFormat = std::function<void(std::string& out, const AccessEntry& entry)>;

// Engine-wide middleware, first in every chain: once the rest of the chain has
// returned, writes the request's entry to `fd` whole, in `format`. On an event
// loop the entry goes out with the loop's other entries before the loop sleeps.
Handler AccessLogWith(EntryFormat format, int fd = 1);
// The same with the text entries of AppendAccessEntry.
Handler AccessLog(bool colors, int fd = 1);

// One whole entry, its newline and its error lines included.
std::string FormatAccessEntry(const AccessEntry& entry, bool colors);
// The same entry appended to `out`.
void AppendAccessEntry(std::string& out, const AccessEntry& entry, bool colors);

}  // namespace web
