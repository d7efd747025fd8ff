/*
 * Joins the call's name and strerror's text into one message.
 */
#include "net/error.h"

#include <cstring>

namespace net {

NetError::NetError(std::string_view call, int errnum)
    : base::Error(std::string(call) + ": " + std::strerror(errnum)), errno_(errnum) {}

// errno_ keeps its default 0 here.
NetError::NetError(const std::string& message) : base::Error(message) {}

}  // namespace net
