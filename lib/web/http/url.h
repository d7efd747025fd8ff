#pragma once

#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

namespace web::http {

// Splits a request target (origin form, or absolute form whose scheme and host
// are dropped) into its percent-decoded path and its raw query. Fails when the
// path holds a malformed escape. Both are views into `target`, but for a path
// with escapes, which is decoded into `memory` and never given back to it.
bool SplitTarget(std::string_view target, std::pmr::memory_resource& memory, std::string_view& path,
                 std::string_view& query);

// The first value of `key` in a raw query, decoded as a query ("+" a blank,
// "%XX" a byte); a key without "=", or with a malformed value, has the empty
// value. None when the key is absent; pairs whose key is malformed are passed
// over.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);

// Escapes a path for a Location header: a blank as %20 and every byte outside
// printable ASCII as "%XX"; "/" and the other path characters stay.
std::string EscapePath(std::string_view path);

// Escapes one path segment: A-Z, a-z, 0-9, "-", "_", "." and "~" stay, every
// other byte becomes "%XX" with upper-case hexadecimal digits.
std::string EscapePathSegment(std::string_view segment);

// Cleans a path lexically: makes it absolute, merges repeated slashes, resolves
// "." and "..". A trailing slash is kept when the input had one (and is not "/").
std::string CleanPath(std::string_view path);

}  // namespace web::http
