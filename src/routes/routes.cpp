/*
 * Puts the static files, then the pages, then the API on one router.
 */
#include "routes/routes.h"

#include "routes/routes_api.h"
#include "routes/routes_main.h"
#include "web/content/static_files.h"

namespace routes {

std::expected<void, std::string> RegisterRoutes(web::Router& router,
                                                controllers::post::PostStore& store) {
  web::MountStatic(router, "/static", "static/");
  HomeRoutes(router, store);
  web::RouteGroup api = router.Group("/api");
  // On failure the static files and pages stay registered on the router.
  return ApiRoutes(api, store);
}

}  // namespace routes
