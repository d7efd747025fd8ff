/*
 * Manages descriptor ownership and completes reads and writes that the kernel may split or
 * interrupt. UniqueFd uses -1 for "owns nothing", which keeps moved-from objects from closing
 * anything. The read and write functions borrow a plain descriptor and leave closing to the
 * caller.
 */
#include "base/fd.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test, self-assignment would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::Release() { return std::exchange(fd_, -1); }

std::error_code LastSystemError() { return {errno, std::system_category()}; }

std::expected<void, std::error_code> WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(LastSystemError());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<bool, std::error_code> ReadAll(int fd, std::string& out, std::size_t limit) {
  constexpr std::size_t kChunk = 65536;
  while (limit > 0) {
    const std::size_t wanted = std::min(limit, kChunk);
    const std::size_t old = out.size();
    out.resize(old + wanted);
    const ssize_t n = ::read(fd, out.data() + old, wanted);
    if (n < 0) {
      // Drops the bytes added for this read, so that a retry or an error leaves only real data in
      // the string.
      out.resize(old);
      if (errno == EINTR) continue;
      return std::unexpected(LastSystemError());
    }
    out.resize(old + static_cast<std::size_t>(n));
    if (n == 0) return true;
    limit -= static_cast<std::size_t>(n);
  }
  // The limit ran out before a read returned 0, so a 10-byte file read with limit 10 gives false.
  return false;
}

std::expected<std::size_t, std::error_code> ReadAt(int fd, char* data, std::size_t length,
                                                   std::uint64_t offset) {
  std::size_t got = 0;
  while (got < length) {
    // Passing the offset explicitly leaves the descriptor's own file position unmoved.
    ssize_t n = ::pread(fd, data + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(LastSystemError());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace base
