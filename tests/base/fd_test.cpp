/*
 * Tests the descriptor helpers against real pipes and temporary files. Ownership is checked by
 * asking whether a descriptor number is still open, transfers by comparing what arrives, and
 * failures by using numbers already closed.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace base {
namespace {

// Only EBADF counts as closed; errno is read just after fcntl has failed, so an old value cannot
// mislead.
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
    // Assignment closes the duplicate held before and takes fds[1], which Release above left
    // without an owner.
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
  // Reads while WriteAll writes; without it the write would block for good once the pipe is full.
  std::thread reader([&] {
    char buf[8192];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, n);
  });
  EXPECT_TRUE(WriteAll(fds[1], big));
  // The reader sees the end only once the write end is closed, so this must come before join.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(got.size(), big.size());
}

// A file holding `text`, deleted when the test ends.
class TextFile {
 public:
  // The open descriptor keeps the file alive after its name is gone; the offset goes back to 0 so
  // that reads start at the text.
  explicit TextFile(std::string_view text) {
    char path[] = "/tmp/base_fd_test.XXXXXX";
    fd_ = UniqueFd(::mkstemp(path));
    ::unlink(path);
    EXPECT_TRUE(WriteAll(fd_.Get(), text));
    ::lseek(fd_.Get(), 0, SEEK_SET);
  }
  int Get() const { return fd_.Get(); }

 private:
  UniqueFd fd_;
};

TEST(ReadAll, ReadsToTheEndOrTheLimitAndAppends) {
  const std::string text(std::size_t{200} * 1024, 'y');  // more than one read takes
  TextFile file(text);
  std::string out = "kept";
  auto first = ReadAll(file.Get(), out, 100);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);  // stopped at the limit, not at the end
  EXPECT_EQ(out, "kept" + text.substr(0, 100));
  // Goes on from offset 100, where the first read left the file, and appends the other 204700
  // bytes.
  auto rest = ReadAll(file.Get(), out);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(*rest);
  EXPECT_EQ(out, "kept" + text);
}

TEST(ReadAt, ReadsTheRangeAndStopsAtTheEndOfTheFile) {
  TextFile file("0123456789");
  char buffer[16] = {};
  auto inside = ReadAt(file.Get(), buffer, 4, 3);
  ASSERT_TRUE(inside);
  EXPECT_EQ(*inside, 4u);
  EXPECT_EQ(std::string_view(buffer, 4), "3456");
  // Asks for 8 bytes from offset 6 of 10, so only 4 are left to read.
  auto pastEnd = ReadAt(file.Get(), buffer, 8, 6);
  ASSERT_TRUE(pastEnd);
  EXPECT_EQ(*pastEnd, 4u);
  EXPECT_EQ(std::string_view(buffer, 4), "6789");
}

TEST(SystemErrors, CarryTheirErrno) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  close(fds[1]);
  std::string out;
  char buffer[4];
  auto read = ReadAll(fds[0], out);
  auto readAt = ReadAt(fds[0], buffer, sizeof buffer, 0);
  auto written = WriteAll(fds[1], "x");
  ASSERT_FALSE(read);
  ASSERT_FALSE(readAt);
  ASSERT_FALSE(written);
  EXPECT_EQ(read.error().value(), EBADF);
  EXPECT_EQ(readAt.error().value(), EBADF);
  EXPECT_EQ(written.error().value(), EBADF);
  EXPECT_EQ(read.error().category(), std::system_category());
}

}  // namespace
}  // namespace base
