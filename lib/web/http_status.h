#pragma once

#include <string>
#include <string_view>

namespace web {

// The reason phrase of a status code ("Not Found" for 404); empty when unknown.
std::string_view StatusText(int status);

// The current time as an HTTP date ("Sun, 20 Dec 2026 03:13:29 GMT"), formatted
// at most once a second per thread.
std::string_view CurrentHttpDate();

// Formats a Unix time as an HTTP date.
std::string FormatHttpDate(long long unixSeconds);

}  // namespace web
