#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace testsupport {

// A file that collects what a piece of code writes to a descriptor.
class CapturedFd {
 public:
  CapturedFd() : file_(std::tmpfile()) {}
  ~CapturedFd() { std::fclose(file_); }
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;

  int Fd() const { return fileno(file_); }
  std::string Text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(Fd(), buf, sizeof buf, at)) > 0; at += n) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

}  // namespace testsupport
