#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "main_middleware.h"
#include "routes/routes_api.h"
#include "routes/routes_main.h"
#include "sqldb/pool.h"
#include "tmpl/template_set.h"
#include "web/server.h"
#include "web/static_files.h"

int main() {
  // The C library's time functions then never read the environment, which
  // request threads may be writing.
  tzset();
  std::signal(SIGPIPE, SIG_IGN);

  web::Router router;
  web::HandlerSettings settings;
  if (auto rule = UseEngineMiddleware(router); rule) {
    settings.clientAddresses = std::move(*rule);
  } else {
    std::fprintf(stderr, "%s\n", rule.error().c_str());
    return 2;
  }

  auto templates = tmpl::Set::Load("templates/**/*.html");
  if (!templates) {
    std::fprintf(stderr, "%s\n", templates.error().c_str());
    return 2;
  }
  settings.templates = &*templates;
  web::MountStatic(router, "/static", "static/");

  routes::HomeRoutes(router);
  web::RouteGroup api = router.Group("/api");
  routes::ApiRoutes(api);

  // As many blocking threads as MySQL connections: more would only wait.
  web::Server server(router, settings, sqldb::kMaxProcessConnections);
  if (auto listening = server.Listen(8080); !listening) {
    std::fprintf(stderr, "%s\n", listening.error().c_str());
    return 1;
  }
  server.Run();
  return 0;
}
