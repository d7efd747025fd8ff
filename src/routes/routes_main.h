#pragma once

#include "web/router.h"

namespace routes {

// Registers the home page at "/", each post's page at "/:post" and its text
// alone at "/raw/:post" (GET and HEAD).
void HomeRoutes(web::Router& router);

}  // namespace routes
