#pragma once

#include <expected>
#include <string>

#include "web/router.h"

namespace routes {

// Registers the service's whole route table: the static files under "/static",
// the pages, and the API under "/api". Fails when the API's routes cannot be set
// up (the rate limiter's settings do not parse).
std::expected<void, std::string> RegisterRoutes(web::Router& router);

}  // namespace routes
