/*
 * Constructing an Error captures the stack, through trace_'s default constructor.
 */
#include "base/error.h"

namespace base {

Error::Error(const std::string& message) : std::runtime_error(message) {}

}  // namespace base
