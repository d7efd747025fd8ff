#pragma once

#include <string>
#include <string_view>

namespace web::http {

// Whether an "X-Request-Id" value may be taken as it stands: 1 to 128
// characters of letters, digits and "-_.:+/=@", so that it can be written into
// any log line without escaping.
bool IsRequestId(std::string_view value);

// A new request id: 32 lower-case hexadecimal digits, random.
std::string MakeRequestId();

}  // namespace web::http
