#pragma once

#include <boost/stacktrace.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace web {

// An exception meant for the exception recovery. It records the stack trace of
// the place where it was constructed, which is where it is thrown.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message);

  const boost::stacktrace::stacktrace& Trace() const { return trace_; }

 private:
  boost::stacktrace::stacktrace trace_;
};

// A failed operation on the client's socket. The text names the system call and
// the system's error, for example "write: Broken pipe".
class NetError : public Error {
 public:
  // The system call `call` failed with `errnum`.
  NetError(std::string_view call, int errnum);
  // A failure that no system error stands behind.
  explicit NetError(const std::string& message);

  // The errno of the failed call, 0 when there was none.
  int SystemError() const { return errno_; }

 private:
  int errno_ = 0;
};

}  // namespace web
