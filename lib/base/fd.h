#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace base {

// Owns a file descriptor and closes it when destroyed.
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
  // Gives the descriptor up without closing it.
  int Release();

 private:
  int fd_ = -1;
};

// The failed call's errno, in the system category.
std::error_code LastSystemError();

// Writes all of `bytes` to `fd` in as few write calls as the kernel allows,
// going on after partial writes and EINTR. The error is the failed write's errno.
std::expected<void, std::error_code> WriteAll(int fd, std::string_view bytes);

// Appends what `fd` reads from its current position to `out`, until the end of
// the file or until `limit` bytes were added, going on after EINTR. True when
// the end of the file was reached. On an error, `out` keeps the bytes read
// before it.
std::expected<bool, std::error_code> ReadAll(int fd, std::string& out,
                                             std::size_t limit = SIZE_MAX);

// Reads `length` bytes of the file at `offset` into `data` with pread, going on
// after short reads and EINTR. The count is `length` unless the file ends first.
std::expected<std::size_t, std::error_code> ReadAt(int fd, char* data, std::size_t length,
                                                   std::uint64_t offset);

}  // namespace base
