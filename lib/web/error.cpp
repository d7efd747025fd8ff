/*
 * Builds exception messages, joining a failed call's name to the system's text for its errno.
 */
#include "web/error.h"

#include <cstring>

namespace web {

Error::Error(const std::string& message) : std::runtime_error(message) {}

NetError::NetError(std::string_view call, int errnum)
    : Error(std::string(call) + ": " + std::strerror(errnum)), errno_(errnum) {}

NetError::NetError(const std::string& message) : Error(message) {}

}  // namespace web
