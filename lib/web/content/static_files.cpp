/*
 * Serves files below a root directory and parses Range headers. MountStatic registers one handler
 * for GET and HEAD; on each request it runs serveStatic, which turns the URL path into a file
 * name, opens it and either redirects to the preferred form of the URL or passes the open file to
 * serveFile. That weighs the conditional headers first, then the ranges, and otherwise sends the
 * whole file. The same open descriptor serves for the size, the time, sniffing the type and
 * sending.
 */
#include "web/content/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <random>
#include <utility>

#include "base/ascii.h"
#include "base/fd.h"
#include "web/content/mime.h"
#include "web/http/http_date.h"
#include "web/http/url.h"

namespace web {
namespace {

// info is read from fd itself, not from the path, so the two describe the same file even if the
// name is replaced meanwhile.
struct OpenFile {
  base::UniqueFd fd;
  struct stat info;
};

// Opens a regular file or a directory, or gives the errno of the failure.
// O_NONBLOCK keeps a FIFO from stalling the request; anything but a file or a
// directory counts as not there.
std::expected<OpenFile, int> openEntry(int dirFd, const char* name) {
  int raw = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) return std::unexpected(errno);
  OpenFile file{base::UniqueFd(raw), {}};
  if (::fstat(file.fd.Get(), &file.info) != 0) return std::unexpected(errno);
  if (!S_ISREG(file.info.st_mode) && !S_ISDIR(file.info.st_mode)) return std::unexpected(ENOENT);
  return file;
}

// The answer to a name that did not open: the process running short of
// descriptors or memory is the server's trouble, not a missing file.
int statusForOpenError(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM ? 503 : 404;
}

// Digits only; saturates instead of overflowing, so a huge offset simply lies past the end.
std::optional<std::uint64_t> parseNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // The test is exact: value * 10 + digit fits only if value is at most (kMax - digit) / 10.
    // Once saturated, value stays at kMax, but the loop goes on so that a later non-digit is still
    // rejected.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

enum class Precondition { kProceed, kNotModified, kFailed };

// The order in which validators are weighed follows HTTP's rules; the files
// carry no entity tags, so only "*" can match one.
Precondition checkPreconditions(const Context& ctx, std::time_t modified) {
  // A time of zero or below counts as unknown, and the date headers then have no effect.
  bool knownTime = modified > 0;
  // If-Match, when present, hides If-Unmodified-Since, and If-None-Match likewise hides
  // If-Modified-Since, even when it is not "*".
  if (ctx.HasHeader(http::Field::kIfMatch)) {
    if (base::TrimBlanks(ctx.Header(http::Field::kIfMatch)) != "*") return Precondition::kFailed;
  } else if (auto date = http::ParseHttpDate(ctx.Header(http::Field::kIfUnmodifiedSince));
             date && knownTime && modified > *date) {
    return Precondition::kFailed;
  }
  if (ctx.HasHeader(http::Field::kIfNoneMatch)) {
    if (base::TrimBlanks(ctx.Header(http::Field::kIfNoneMatch)) == "*")
      return Precondition::kNotModified;
  } else if (auto date = http::ParseHttpDate(ctx.Header(http::Field::kIfModifiedSince));
             date && knownTime && modified <= *date) {
    return Precondition::kNotModified;
  }
  return Precondition::kProceed;
}

// Whether a Range header may be honoured: without If-Range always, with it only
// when it names the file's modification time exactly.
bool ifRangeHolds(const Context& ctx, std::time_t modified) {
  if (!ctx.HasHeader(http::Field::kIfRange)) return true;
  auto date = http::ParseHttpDate(base::TrimBlanks(ctx.Header(http::Field::kIfRange)));
  return date && modified > 0 && *date == modified;
}

std::string contentTypeFor(std::string_view name, int fd, std::uint64_t size) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare "index.html" is taken
  // whole.
  std::string_view base = name.substr(name.rfind('/') + 1);
  if (std::size_t dot = base.rfind('.'); dot != std::string_view::npos) {
    std::string_view type = ContentTypeByExtension(base.substr(dot + 1));
    if (!type.empty()) return std::string(type);
  }
  std::array<char, 512> head{};
  std::size_t wanted = std::min<std::uint64_t>(size, head.size());
  auto got = base::ReadAt(fd, head.data(), wanted, 0);
  // A failed read is sniffed as empty data, which gives plain text.
  return std::string(SniffContentType(std::string_view(head.data(), got ? *got : 0)));
}

std::string multipartBoundary() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string boundary;
  for (int i = 0; i < 2; ++i) {
    std::uint64_t bits = random();
    // Each round takes 15 hex digits, the low 60 of the 64 bits, so the boundary has 30
    // characters.
    for (int j = 0; j < 15; ++j, bits >>= 4) boundary.push_back(base::kLowerHexDigits[bits & 15]);
  }
  return boundary;
}

std::string contentRange(const ByteRange& range, std::uint64_t size) {
  // Needs a length of at least 1, which ParseByteRanges ensures. Start 0 and length 500 of 1234
  // bytes give "bytes 0-499/1234".
  return "bytes " + std::to_string(range.start) + "-" +
         std::to_string(range.start + range.length - 1) + "/" + std::to_string(size);
}

void sendRanges(Context& ctx, int fd, const std::vector<ByteRange>& ranges, std::uint64_t size,
                const std::string& type) {
  ctx.SetStatus(206);
  if (ranges.size() == 1) {
    ctx.SetHeader("Content-Range", contentRange(ranges.front(), size));
    ctx.SetHeader("Content-Type", type);
    ctx.SetHeader("Content-Length", std::to_string(ranges.front().length));
    ctx.WriteFile(fd, ranges.front().start, ranges.front().length);
    return;
  }
  std::string boundary = multipartBoundary();
  // The part heads are built before any body bytes are written, because Content-Length has to
  // count them along with the file's bytes.
  std::vector<std::string> partHeads;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // The line break before a later delimiter ends the previous part's data; the first part has
    // none to end.
    std::string head = i == 0 ? "--" : "\r\n--";
    head.append(boundary)
        .append("\r\nContent-Type: ")
        .append(type)
        .append("\r\nContent-Range: ")
        .append(contentRange(ranges[i], size))
        .append("\r\n\r\n");
    total += head.size() + ranges[i].length;
    partHeads.push_back(std::move(head));
  }
  std::string tail = "\r\n--" + boundary + "--\r\n";
  total += tail.size();
  ctx.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
  ctx.SetHeader("Content-Length", std::to_string(total));
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    ctx.Write(partHeads[i]);
    ctx.WriteFile(fd, ranges[i].start, ranges[i].length);
  }
  ctx.Write(tail);
}

void serveFile(Context& ctx, const OpenFile& file, std::string_view name) {
  std::time_t modified = file.info.st_mtime;
  auto size = static_cast<std::uint64_t>(file.info.st_size);
  if (modified > 0) ctx.SetHeader("Last-Modified", http::FormatHttpDate(modified));

  // Checked before the type is worked out, so that a 304 or 412 costs no read of the file.
  switch (checkPreconditions(ctx, modified)) {
    case Precondition::kNotModified:
      ctx.SetStatus(304);
      return;
    case Precondition::kFailed:
      ctx.SetStatus(412);
      return;
    case Precondition::kProceed:
      break;
  }

  ctx.SetHeader("Accept-Ranges", "bytes");
  std::string type = contentTypeFor(name, file.fd.Get(), size);

  std::string_view rangeHeader = ctx.Header(http::Field::kRange);
  if (!rangeHeader.empty() && ifRangeHolds(ctx, modified)) {
    auto ranges = ParseByteRanges(rangeHeader, size);
    if (!ranges && ranges.error() == RangeError::kUnsatisfiable) {
      ctx.SetStatus(416);
      ctx.SetHeader("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    // A malformed header is ignored, and the whole file is sent.
    if (ranges) {
      std::uint64_t asked = 0;
      // Disjoint ranges never add up to more than size. In a 1000-byte file, 0-599 and 400-999 ask
      // for 1200 bytes and get a 200 with the whole file.
      for (const ByteRange& range : *ranges) asked += range.length;
      // Overlapping ranges that add up to more than the file are answered
      // with the file itself, so a short request cannot multiply the answer.
      if (asked <= size) {
        sendRanges(ctx, file.fd.Get(), *ranges, size, type);
        return;
      }
    }
  }

  ctx.SetStatus(200);
  ctx.SetHeader("Content-Type", type);
  ctx.SetHeader("Content-Length", std::to_string(size));
  if (size > 0) ctx.WriteFile(file.fd.Get(), 0, size);
}

void redirect(Context& ctx, const std::string& location) {
  ctx.SetHeader("Location", location);
  ctx.SetStatus(301);
}

void serveStatic(Context& ctx, const std::string& root) {
  std::string path(ctx.Param("filepath"));
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  // A NUL would cut the name short when it reaches the system.
  if (path.find('\0') != std::string::npos) {
    ctx.SetStatus(404);
    return;
  }
  // name is what gets opened; path keeps the slash at its end, which the redirects below depend
  // on.
  std::string name = http::CleanPath(path);
  if (name.size() > 1 && name.ends_with('/')) name.pop_back();

  std::string fullName = root + name;
  std::expected<OpenFile, int> entry = openEntry(AT_FDCWD, fullName.c_str());
  if (!entry) {
    ctx.SetStatus(statusForOpenError(entry.error()));
    return;
  }

  // Comes after the open, so a missing index.html gives 404 and not a redirect. "/docs/index.html"
  // is sent to "./", which resolves to "/docs/".
  if (path.ends_with("/index.html")) {
    redirect(ctx, "./");
    return;
  }

  bool trailingSlash = path.ends_with('/');
  if (S_ISDIR(entry->info.st_mode)) {
    if (!trailingSlash) {
      // From "/docs" the relative target "docs/" resolves to "/docs/", so that relative links in
      // the index page resolve below the directory.
      redirect(ctx, http::EscapePathSegment(path.substr(path.rfind('/') + 1)) + "/");
      return;
    }
    // Opened relative to the directory's descriptor, so the index comes from the directory already
    // examined.
    std::expected<OpenFile, int> index = openEntry(entry->fd.Get(), "index.html");
    if (index && S_ISREG(index->info.st_mode)) {
      serveFile(ctx, *index, "index.html");
      return;
    }
    if (!index && statusForOpenError(index.error()) == 503) {
      ctx.SetStatus(503);
      return;
    }
    // Directory contents are never shown.
    constexpr std::string_view kEmptyListing = "<pre>\n</pre>\n";
    ctx.SetStatus(404);
    ctx.SetHeader("Content-Type", "text/html; charset=utf-8");
    ctx.SetHeader("Content-Length", std::to_string(kEmptyListing.size()));
    ctx.Write(kEmptyListing);
    return;
  }

  if (trailingSlash) {
    // "/a/b.txt/" is sent to "../b.txt", which resolves to "/a/b.txt".
    redirect(ctx, "../" + http::EscapePathSegment(name.substr(name.rfind('/') + 1)));
    return;
  }
  serveFile(ctx, *entry, name);
}

}  // namespace

void MountStatic(Router& router, std::string_view urlPath, std::string root) {
  std::string pattern(urlPath);
  while (pattern.ends_with('/')) pattern.pop_back();
  pattern += "/*filepath";
  Handler handler = StaticHandler(std::move(root));
  router.GET(pattern, handler);
  router.HEAD(pattern, handler);
}

Handler StaticHandler(std::string root) {
  // The empty root is replaced before "/" is cleared; in the other order "/" would end up as ".".
  if (root.empty()) root = ".";
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  if (root == "/") root.clear();  // names already begin with "/"
  return [root = std::move(root)](Context& ctx) { serveStatic(ctx, root); };
}

std::expected<std::vector<ByteRange>, RangeError> ParseByteRanges(std::string_view header,
                                                                  std::uint64_t size) {
  header = base::TrimBlanks(header);
  constexpr std::string_view kUnit = "bytes=";
  if (!base::StartsWithIgnoreCase(header, kUnit)) {
    return std::unexpected(RangeError::kMalformed);
  }
  std::string_view list = header.substr(kUnit.size());
  // Holds only non-empty spans inside the file, in the order asked: "bytes=0-99,-50" of 200 bytes
  // gives {0, 100} and {150, 50}.
  std::vector<ByteRange> ranges;
  bool anyRange = false;
  while (true) {
    std::size_t comma = list.find(',');
    std::string_view item = base::TrimBlanks(list.substr(0, comma));
    if (!item.empty()) {
      anyRange = true;
      std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) return std::unexpected(RangeError::kMalformed);
      std::string_view first = item.substr(0, dash);
      std::string_view last = item.substr(dash + 1);
      if (first.empty()) {
        // "-n": the last n bytes.
        auto suffix = parseNumber(last);
        if (!suffix) return std::unexpected(RangeError::kMalformed);
        // "-0" is well formed but selects nothing; like a range that starts past the end, it is
        // dropped and not treated as malformed.
        if (*suffix > 0 && size > 0) {
          std::uint64_t length = std::min(*suffix, size);
          ranges.push_back({size - length, length});
        }
      } else {
        auto start = parseNumber(first);
        if (!start) return std::unexpected(RangeError::kMalformed);
        std::uint64_t end = std::numeric_limits<std::uint64_t>::max();
        if (!last.empty()) {
          auto parsedEnd = parseNumber(last);
          if (!parsedEnd || *parsedEnd < *start) return std::unexpected(RangeError::kMalformed);
          end = *parsedEnd;
        }
        if (*start < size) {
          // size is at least 1 here because start is below it, so size - 1 cannot wrap. "100-999"
          // of 200 bytes ends at 199 and gives {100, 100}.
          end = std::min(end, size - 1);
          ranges.push_back({*start, end - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  // A list of nothing but commas and blanks is malformed; one whose ranges all miss the file is
  // unsatisfiable.
  if (!anyRange) return std::unexpected(RangeError::kMalformed);
  if (ranges.empty()) return std::unexpected(RangeError::kUnsatisfiable);
  return ranges;
}

}  // namespace web
