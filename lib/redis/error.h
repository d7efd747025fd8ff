#pragma once

#include <string>

namespace redis {

// Why a call to Redis failed.
struct Error {
  enum class Kind {
    kUnavailable,  // no connection could be made, or the connection was lost
    kBackingOff,   // a connection failed a moment ago; the next attempt is not due yet
    kTimeout,      // no answer within the time-out
    kProtocol,     // the server's bytes broke the protocol
    kStopped,      // the caller is shutting down
  };
  Kind kind = Kind::kUnavailable;
  std::string message;
};

}  // namespace redis
