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

// Owns a file descriptor. The web library has the same owner; this library uses
// no other library of the platform, so it keeps its own.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace migrate
