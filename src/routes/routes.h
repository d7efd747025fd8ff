#pragma once

#include <expected>
#include <string>

#include "controllers/post/post.h"
#include "web/router.h"

namespace routes {

// Registers the service's whole route table: the static files under "/static",
// the pages, and the API under "/api", the last two served by `store`, which
// must outlive them. Fails when the API's routes cannot be set up (the rate
// limiter's settings do not parse).
std::expected<void, std::string> RegisterRoutes(web::Router& router,
                                                controllers::post::PostStore& store);

}  // namespace routes
