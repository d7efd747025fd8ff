#pragma once

#include "web/router.h"

namespace routes {

// Guards the group with the rate limiter, then registers the API's routes on it.
void ApiRoutes(web::RouteGroup& api);

}  // namespace routes
