#include <malloc.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/environment.h"
#include "controllers/post/cache.h"
#include "controllers/post/post.h"
#include "helper/helper_main.h"
#include "helper/helper_metrics.h"
#include "helper/helper_redis.h"
#include "main_middleware.h"
#include "models/database/database.h"
#include "revision.h"
#include "routes/routes.h"
#include "sqldb/pool.h"
#include "tmpl/template_set.h"
#include "web/server.h"

namespace {

// How long requests in progress may take to finish once the service is asked to stop.
constexpr std::time_t kStopGraceSeconds = 10;

// The first of `signals` stops the server in order: it accepts nothing more,
// closes idle connections and lets requests in progress finish, for at most
// the grace period; then the process exits 0. A second signal ends it at once.
void stopOnSignals(web::Server& server, sigset_t signals) {
  std::thread([&server, signals] {
    int first = 0;
    sigwait(&signals, &first);
    server.Drain();
    timespec grace{kStopGraceSeconds, 0};
    siginfo_t second{};
    if (sigtimedwait(&signals, &second, &grace) > 0) std::_Exit(128 + second.si_signo);
    std::_Exit(0);
  }).detach();
}

}  // namespace

int main() {
  // The C library's time functions then never read the environment, which
  // request threads may be writing.
  tzset();
  // Blocks from 64 KiB on (a full answer buffer, forms, posts of up to 16 MiB)
  // are mapped on their own and go back to the system when freed, so a burst
  // of long answers leaves nothing behind. A fixed value also keeps the
  // allocator from raising it after the first long text is freed.
  mallopt(M_MMAP_THRESHOLD, 64 << 10);
  std::signal(SIGPIPE, SIG_IGN);
  // The service reads its settings once and keeps no log file open: SIGHUP
  // (a closed terminal, a reload asked of it) and SIGUSR1 have nothing to do,
  // and must not end it as they would by default.
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGUSR1, SIG_IGN);
  // Every thread started from here on leaves these to stopOnSignals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  web::Router router;
  web::HandlerSettings settings;
  if (auto rule = UseEngineMiddleware(router); rule) {
    settings.clientAddressRule = std::move(*rule);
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
  // Counting per route only when someone scrapes it: without the setting
  // requests take the path they always did.
  auto metricsSetting = helper::GetMetricsAddress();
  if (!metricsSetting) {
    std::fprintf(stderr, "%s\n", metricsSetting.error().c_str());
    return 2;
  }
  std::optional<std::string> metricsAddress = std::move(*metricsSetting);
  if (metricsAddress) helper::CountRequests(router);

  // A password file that cannot be read stops start-up, as a bad setting does,
  // rather than failing every request.
  if (auto password = base::LookupSecret("MYSQL_PASSWORD"); !password) {
    std::fprintf(stderr, "%s\n", password.error().c_str());
    return 2;
  }

  auto kept = helper::GetMysqlIdleConnections();
  if (!kept) {
    std::fprintf(stderr, "%s\n", kept.error().c_str());
    return 2;
  }
  models::database::KeepIdleConnections(*kept);

  auto history = helper::GetHistorySettings();
  if (!history) {
    std::fprintf(stderr, "%s\n", history.error().c_str());
    return 2;
  }
  // The cache limit is read at every write.
  controllers::post::PostMap cache(helper::GetCacheMapLimit);
  controllers::post::PostStore store(cache, helper::StoreOperationCounts(),
                                     {.versions = history->versions, .days = history->days});
  if (auto registered = routes::RegisterRoutes(router, store); !registered) {
    std::fprintf(stderr, "%s\n", registered.error().c_str());
    return 2;
  }

  // Before the first request, so that no write goes untold.
  auto cacheLink = helper::LinkPostCache(cache);
  if (!cacheLink) {
    std::fprintf(stderr, "%s\n", cacheLink.error().c_str());
    return 2;
  }

  // As many blocking threads as MySQL connections: more would only wait.
  web::Server server(router, settings, sqldb::kMaxProcessConnections);
  std::unique_ptr<metrics::Listener> metricsListener;
  if (metricsAddress) {
    auto listener =
        helper::ServeMetrics(*metricsAddress, server, cache, {QUILLARY_VERSION, kRevision});
    if (!listener) {
      std::fprintf(stderr, "%s\n", listener.error().c_str());
      return 1;
    }
    metricsListener = std::move(*listener);
  }
  if (auto listening = server.Listen(8080); !listening) {
    std::fprintf(stderr, "%s\n", listening.error().c_str());
    return 1;
  }
  stopOnSignals(server, stopSignals);
  store.StartHistoryCleanUp();
  server.Run();
  return 0;
}
