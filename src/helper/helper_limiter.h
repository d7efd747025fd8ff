#pragma once

#include "web/router.h"

namespace helper {

// Guards every route registered on `api` after this call with the API's rate
// limit: 150 requests per client address in a fixed 300-second window.
void BindRateLimiter(web::RouteGroup& api);

}  // namespace helper
