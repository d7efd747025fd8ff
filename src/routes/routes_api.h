#pragma once

#include <expected>
#include <string>

#include "web/router.h"

namespace routes {

// Guards the group with the rate limiter, then registers the API's routes on it.
// Fails, registering nothing, when the rate limiter's settings do not parse.
std::expected<void, std::string> ApiRoutes(web::RouteGroup& api);

}  // namespace routes
