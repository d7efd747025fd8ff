#pragma once

#include "controllers/post/post.h"
#include "web/router.h"

namespace routes {

// Registers the home page at "/", each post's page at "/:post" and its text
// alone at "/raw/:post" (GET and HEAD), served by `store`, which must outlive them.
void HomeRoutes(web::Router& router, controllers::post::PostStore& store);

}  // namespace routes
