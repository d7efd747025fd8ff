#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace migrate {

// The system's text for an errno value, lower-case as the rest of our messages
// ("no such file or directory").
std::string ErrnoText(int error);

// Lexically removes "." and ".." parts, repeated slashes and a trailing slash of a
// file path. A relative path stays relative. (URL paths, which are always absolute
// and keep their trailing slash, are cleaned by the web library's CleanPath.)
std::string CleanFilePath(std::string_view path);

// Joins a relative path to the current working directory and cleans it.
std::expected<std::string, std::string> AbsolutePath(std::string_view path);

}  // namespace migrate
