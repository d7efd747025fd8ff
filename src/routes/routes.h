#pragma once

#include "web/router.h"

namespace routes {

// Registers the service's whole route table: the static files under "/static",
// the pages, and the API under "/api".
void RegisterRoutes(web::Router& router);

}  // namespace routes
