#pragma once

#include "web/router.h"

namespace routes {

// Registers the home page at "/" and each post's page at "/:post".
void HomeRoutes(web::Router& router);

}  // namespace routes
