/*
 * Takes request targets and queries apart, escapes text for use in paths and reduces paths to a
 * plain absolute form. The functions share no state. Splitting is done on the raw text and
 * decoding after it, so an escaped separator stays data. CleanPath decodes nothing and sees only
 * literal dots and slashes.
 */
#include "web/http/url.h"

#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/percent.h"

namespace web::http {
namespace {

void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(base::kUpperHexDigits[c >> 4]);
  out.push_back(base::kUpperHexDigits[c & 15]);
}

}  // namespace

bool SplitTarget(std::string_view target, std::pmr::memory_resource& memory, std::string_view& path,
                 std::string_view& query) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (base::StartsWithIgnoreCase(target, scheme)) {
      target.remove_prefix(scheme.size());
      // A target in absolute form loses its scheme and host. If "?x=1" follows the host directly,
      // the path comes out empty here and becomes "/" at the end.
      std::size_t start = target.find_first_of("/?");
      target = start == std::string_view::npos ? std::string_view("/") : target.substr(start);
    }
  }
  std::size_t question = target.find('?');
  query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  path = target.substr(0, question);
  // Without "%" the path stays a view into `target`. A decoded copy belongs to `memory` and is not
  // freed here, so `path` holds only as long as that memory does.
  if (path.find('%') != std::string_view::npos) {
    std::optional<std::string> decoded = base::PercentDecode(path);
    if (!decoded) return false;
    auto* copy = static_cast<char*>(memory.allocate(decoded->size(), 1));
    decoded->copy(copy, decoded->size());
    path = {copy, decoded->size()};
  }
  if (path.empty()) path = "/";
  return true;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    // "/" is kept, and "%" is escaped, so the input must not be escaped yet: "%20" would become
    // "%2520".
    if (c <= ' ' || c >= 0x7f || c == '%' || c == '"' || c == '<' || c == '>' || c == '?' ||
        c == '#' || c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' || c == '}') {
      appendEscaped(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    std::size_t eq = pair.find('=');
    std::optional<std::string> name = base::PercentDecodeQuery(pair.substr(0, eq));
    // A name that does not decode is passed over; the first match wins, so "a=1&a=2" gives "1" for
    // "a". A match without "=" or with a value that does not decode gives an empty string, while
    // nullopt means no match.
    if (!name || *name != key) continue;
    std::optional<std::string> value = base::PercentDecodeQuery(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    return value.value_or(std::string());
  }
  return std::nullopt;
}

std::string EscapePathSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    // "/" is not in this set and becomes "%2F", so the segment cannot split in two.
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    // ".." drops the segment before it, and at the root does nothing: "/../a//b/./../c" gives
    // "/a/c". Empty segments and "." are left out.
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string out;
  for (std::string_view segment : segments) {
    out.push_back('/');
    out.append(segment);
  }
  if (out.empty()) return "/";
  // A trailing slash (also one written as "/." or "/..") is kept.
  bool trailing = path.ends_with('/') || path.ends_with("/.") || path.ends_with("/..");
  if (trailing) out.push_back('/');
  return out;
}

}  // namespace web::http
