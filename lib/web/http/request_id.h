#pragma once

#include <string>
#include <string_view>

namespace web::http {

// Whether an "X-Request-Id" value may be taken as it stands: 1 to 128
// characters of letters, digits and "-_.:+/=@", so that it can be written into
// any log line without escaping.
bool IsRequestId(std::string_view value);

// Appends a new request id to `out`: 32 lower-case hexadecimal digits, random.
void AppendRequestId(std::string& out);

}  // namespace web::http
