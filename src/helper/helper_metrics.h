// The figures operators scrape, and the readiness check, on a listener of
// their own (METRICS_ADDRESS).
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/listener.h"
#include "web/router.h"
#include "web/server.h"

namespace controllers::post {
class OperationCounts;
class PostMap;
}  // namespace controllers::post

namespace helper {

// METRICS_ADDRESS as "host:port"; none when unset or empty. A value whose
// port is not a number from 1 to 65535 fails with a line naming the setting.
std::expected<std::optional<std::string>, std::string> GetMetricsAddress();

// Counts every request of the routes registered after this call by its
// registered pattern, method and status, with its duration and body bytes.
void CountRequests(web::Router& router);

// Counts the post store's operations on MySQL, for the figures and for the
// readiness check; it lasts as long as the process.
controllers::post::OperationCounts& StoreOperationCounts();

// The API's rate limit refused a request with 429.
void CountRateLimitRefusal();
enum class RedisCallResult { kOk, kError, kTimeout };
// A call of the rate limit to Redis and how long it took.
void CountRedisCall(RedisCallResult result, std::chrono::nanoseconds took);
// The rate limit started counting in this process because Redis could not.
void CountRateLimitFallback();
// Another instance's write made the post cache drop a name.
void CountCacheInvalidation();
// A migration run ended.
void CountMigration(bool succeeded);

// The whole scrape, in the text format.
std::string Scrape(web::Server& server, const controllers::post::PostMap& cache);

// The version and the revision of the executable, for quillary_build_info.
struct BuildInfo {
  std::string version;
  std::string revision;
};

// Opens the listener at `address` and answers GET /metrics and GET /ready on
// a thread of its own while the returned listener lives, which `server` and
// `cache` must outlive. Fails with a one-line reason when the address cannot
// be listened on.
std::expected<std::unique_ptr<metrics::Listener>, std::string> ServeMetrics(
    std::string_view address, web::Server& server, const controllers::post::PostMap& cache,
    BuildInfo build);

}  // namespace helper
