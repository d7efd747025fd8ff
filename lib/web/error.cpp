#include "web/error.h"

namespace web {

Error::Error(const std::string& message) : std::runtime_error(message) {}

}  // namespace web
