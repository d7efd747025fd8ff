#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace net {

// A failed operation on the client's socket. The text names the system call and
// the system's error, for example "write: Broken pipe".
class NetError : public base::Error {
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

}  // namespace net
