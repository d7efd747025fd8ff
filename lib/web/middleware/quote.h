#pragma once

#include <string>
#include <string_view>

namespace web {

// The text in double quotes, with control bytes, invalid UTF-8 and non-printable
// characters escaped so that a log entry always stays on one line.
std::string QuoteString(std::string_view text);
void AppendQuoted(std::string& out, std::string_view text);
// What AppendQuoted writes between the quotes: pieces escaped one after
// another read as their concatenation escaped.
void AppendEscaped(std::string& out, std::string_view text);

}  // namespace web
