#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// Decodes "%XX" escapes (hexadecimal digits of either case); "+" stays "+", as
// in a URL path. Fails on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view text);

// Decodes "%XX" escapes and "+" as a blank, as in a URL query. Fails on a
// malformed escape.
std::optional<std::string> PercentDecodeQuery(std::string_view text);

}  // namespace base
