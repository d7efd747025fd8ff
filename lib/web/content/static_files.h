#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/context.h"
#include "web/router.h"

namespace web {

// Registers GET and HEAD `urlPath` + "/*filepath", serving the files under
// `root`. A relative root is resolved against the working directory at each
// request, so files changed while the process runs are served as they are.
void MountStatic(Router& router, std::string_view urlPath, std::string root);

// The handler behind MountStatic: serves the file named by the path parameter
// "filepath" (which begins with "/") under `root`. No path leaves the root:
// "." and ".." are resolved lexically before the name is opened.
Handler StaticHandler(std::string root);

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;

  bool operator==(const ByteRange&) const = default;
};

enum class RangeError {
  kMalformed,      // the header is ignored and the whole file is sent
  kUnsatisfiable,  // no range overlaps the file: 416
};

// The ranges of a "Range" header for a file of `size` bytes, clipped to the
// file, in the order asked; ranges that start past the end are dropped.
std::expected<std::vector<ByteRange>, RangeError> ParseByteRanges(std::string_view header,
                                                                  std::uint64_t size);

}  // namespace web
