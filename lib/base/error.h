#pragma once

#include <boost/stacktrace.hpp>
#include <stdexcept>
#include <string>

namespace base {

// An exception meant for the exception recovery. It records the stack trace of
// the place where it was constructed, which is where it is thrown.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message);

  const boost::stacktrace::stacktrace& Trace() const { return trace_; }

 private:
  boost::stacktrace::stacktrace trace_;
};

}  // namespace base
