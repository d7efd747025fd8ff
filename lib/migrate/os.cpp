/*
 * Gives error values a message text and paths a cleaned form. AbsolutePath asks the system for the
 * working directory, and CleanFilePath then works on the text alone, so symbolic links are not
 * resolved.
 */
#include "migrate/os.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace migrate {

std::string ErrnoText(int error) {
  char buffer[256];
  // This is the GNU strerror_r, whose returned text need not lie in `buffer`.
  std::string text = strerror_r(error, buffer, sizeof buffer);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string CleanFilePath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    // A ".." removes the part before it. With none left to remove, a relative path keeps it and a
    // rooted one drops it: "a/../../b" gives "../b", "/../b" gives "/b".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::expected<std::string, std::string> AbsolutePath(std::string_view path) {
  if (path.starts_with('/')) return CleanFilePath(path);
  std::vector<char> buffer(4096);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return std::unexpected("getwd: " + ErrnoText(errno));
    buffer.resize(buffer.size() * 2);
  }
  std::string joined = buffer.data();
  joined += '/';
  joined += path;
  return CleanFilePath(joined);
}

}  // namespace migrate
