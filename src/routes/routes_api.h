#pragma once

#include <expected>
#include <string>

#include "controllers/post/post.h"
#include "web/router.h"

namespace routes {

// Guards the group with the rate limiter, then registers the API's routes on
// it, served by `store`, which must outlive them. Fails, registering nothing,
// when the rate limiter's settings do not parse.
std::expected<void, std::string> ApiRoutes(web::RouteGroup& api,
                                           controllers::post::PostStore& store);

}  // namespace routes
