/*
 * Real pipes exercise the descriptor owner and the write loop: ownership is followed by asking the
 * kernel whether a number is still open, and a large write is checked by draining the other end.
 */
#include "web/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <utility>

namespace web {
namespace {

// Only EBADF means that the number is closed; any other failure still counts as open.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(UniqueFd, ClosesWhatItOwnsExactlyOnce) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    UniqueFd assigned;
    {
      UniqueFd owner(fds[0]);
      UniqueFd moved(std::move(owner));
      assigned = std::move(moved);
    }
    EXPECT_EQ(assigned.Get(), fds[0]);
    EXPECT_TRUE(isOpen(fds[0]));  // the moved-from owners did not close it
  }
  EXPECT_FALSE(isOpen(fds[0]));

  UniqueFd released(fds[1]);
  EXPECT_EQ(released.Release(), fds[1]);
  EXPECT_FALSE(released.Valid());
  EXPECT_TRUE(isOpen(fds[1]));
  {
    UniqueFd replaced(::dup(fds[1]));
    int old = replaced.Get();
    replaced = UniqueFd(fds[1]);
    EXPECT_FALSE(isOpen(old));
  }
  EXPECT_FALSE(isOpen(fds[1]));
}

TEST(WriteAll, WritesEverythingThroughAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Larger than a pipe's buffer, so the kernel takes it in parts.
  std::string big(std::size_t{300} * 1024, 'x');
  std::string got;
  // The reader has to run alongside, or the write would block once the pipe is full. Closing the
  // write end ends its loop, so that must come before join.
  std::thread reader([&] {
    char buf[8192];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, n);
  });
  EXPECT_TRUE(WriteAll(fds[1], big));
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(got.size(), big.size());
}

}  // namespace
}  // namespace web
