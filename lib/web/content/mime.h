#pragma once

#include <string_view>

namespace web {

// The content type for a file name's extension ("css", "PNG"; without the dot,
// any case), or empty text when the extension has no known type. Text types
// carry "; charset=utf-8".
std::string_view ContentTypeByExtension(std::string_view extension);

// The content type that the first bytes of a file suggest (only the first 512
// are looked at): a known signature, else plain text when no binary byte
// appears, else "application/octet-stream".
std::string_view SniffContentType(std::string_view head);

}  // namespace web
