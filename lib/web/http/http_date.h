#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace web::http {

// A date as an HTTP header writes it (IMF-fixdate): "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(std::time_t time);

// Reads an HTTP date in any of its three forms (IMF-fixdate, the obsolete
// RFC 850 form and the asctime form); empty for anything else.
std::optional<std::time_t> ParseHttpDate(std::string_view text);

// The current time as an HTTP date, formatted at most once a second per thread;
// on an event loop, the time at which the loop last woke.
std::string_view CurrentHttpDate();

}  // namespace web::http
