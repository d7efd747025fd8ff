// Whether the service can do its main job, which is whether MySQL answers:
// /ready on the operators' port tells it when asked, and gauges show it, and
// whether Redis is reachable, refreshed on their own schedule, so that a
// service nobody uses is watched as closely as a busy one.
#pragma once

#include <string>

#include "metrics/metrics.h"

namespace controllers::post {
struct CacheCounts;
}  // namespace controllers::post

namespace helper {

// What /ready answers: ready, or one line saying what is not.
struct Readiness {
  bool ready = false;
  std::string line;
};
// Asks MySQL with a short probe when no operation got an answer lately. Redis
// away is no reason: the rate limit then counts in the process, reads pass the
// cache by, and every request is still served. Blocks: never call it on an
// event loop.
Readiness CheckReadiness();

// A MySQL operation ended, answered by the server or not. A failure makes the
// next readiness check ask MySQL itself rather than trust an answer of a few
// seconds ago.
void NoteMysqlAnswered(bool answered);

// Checks readiness every few seconds on a thread of its own, for the gauges.
void WatchReadiness();

// quillary_ready{dependency="mysql"} and, with REDIS_URL, {dependency="redis"}
// by the post cache's `cache` counts.
void WriteReadiness(metrics::Writer& w, const controllers::post::CacheCounts& cache);

}  // namespace helper
