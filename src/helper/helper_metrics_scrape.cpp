// The exposition: the figures counted on the way and those read at scrape
// time, in the text format.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/environment.h"
#include "controllers/post/cache.h"
#include "helper/helper_limiter.h"
#include "helper/helper_metrics.h"
#include "helper/helper_metrics_registry.h"
#include "helper/helper_readiness.h"
#include "metrics/metrics.h"
#include "sqldb/dsn.h"
#include "sqldb/nodes.h"
#include "sqldb/pool.h"

namespace helper {
namespace {

// Writes the family's header and then one sample without labels, in the order the text format
// wants. The value is a double, so callers cast their integer counts, which stay exact up to 2^53.
void gauge(metrics::Writer& w, std::string_view name, std::string_view help, double value) {
  w.Family(name, "gauge", help);
  w.Sample(name, {}, value);
}

// Takes the total as a 64-bit integer rather than through gauge's double, so that a large count
// keeps its last digits.
void counter(metrics::Writer& w, std::string_view name, std::string_view help,
             std::uint64_t value) {
  w.Family(name, "counter", help);
  w.Sample(name, {}, value);
}

// One object shared by NameBuild, which fills it, and writeBuild, which reads it. No lock guards
// it, so the build must be named before a scrape can run on another thread.
BuildInfo& thisBuild() {
  static BuildInfo build;
  return build;
}

// The facts are in the labels; the sample's value carries nothing.
void writeBuild(metrics::Writer& w) {
  w.Family("quillary_build_info", "gauge", "Always 1: the version and revision of this build.");
  w.Sample("quillary_build_info",
           {{"version", thisBuild().version}, {"revision", thisBuild().revision}},
           std::uint64_t{1});
}

void writeServer(metrics::Writer& w, web::Server& server) {
  // Counted once, so that the figures below come from the same call.
  web::Server::Figures f = server.Count();
  gauge(w, "quillary_connections_open", "Client connections open.", static_cast<double>(f.open));
  gauge(w, "quillary_connections_idle",
        "Client connections open with no request in progress or arriving.",
        static_cast<double>(f.idle));
  counter(w, "quillary_connections_accepted_total", "Client connections accepted.", f.accepted);
  counter(w, "quillary_connections_evicted_total",
          "Silent connections closed to admit a new one when descriptors ran out.", f.evicted);
  gauge(w, "quillary_fibers_running",
        "Connections whose fiber runs: a request in progress or a head arriving.",
        static_cast<double>(f.fibers));
  gauge(w, "quillary_blocking_threads_busy", "Blocking-pool threads running a job.",
        static_cast<double>(f.blockingBusy));
  gauge(w, "quillary_blocking_queue_length", "Jobs waiting for a blocking-pool thread.",
        static_cast<double>(f.blockingQueued));
}

void writeMysql(metrics::Writer& w) {
  gauge(w, "quillary_mysql_connection_slots_in_use",
        "MySQL connections open or being opened, of the process's 64.",
        sqldb::ConnectionSlotsInUse());
  gauge(w, "quillary_mysql_connection_slots_awaited", "Operations waiting for a connection slot.",
        sqldb::ConnectionSlotsAwaited());
  // The user and password here are placeholders that let the parser accept the address list: only
  // the nodes are used, and the real password is not read.
  auto config = sqldb::ParseDsn("u:p@tcp(" + base::LookupEnv("MYSQL_URL").value_or("") + ")/");
  // With a single node, or a list that does not parse, there is no choice to show and both node
  // families are left out.
  if (!config || config->nodes.size() < 2) return;
  std::shared_ptr<sqldb::NodeChoice> choice = sqldb::NodeChoice::For(config->nodes);
  // Read once before the loop, so that a move in the middle of it cannot mark two nodes. With two
  // nodes and current at 1, the samples are 0 and 1.
  std::size_t current = choice->Current();
  w.Family("quillary_mysql_node_current", "gauge",
           "1 for the node of the MYSQL_URL list that connections go to, 0 for the others.");
  for (std::size_t i = 0; i < config->nodes.size(); ++i) {
    w.Sample("quillary_mysql_node_current", {{"node", config->nodes[i]}},
             i == current ? std::uint64_t{1} : std::uint64_t{0});
  }
  counter(w, "quillary_mysql_node_moves_total",
          "Times connections moved from one node of the list to another.", choice->Moves());
}

void writeCache(metrics::Writer& w, const controllers::post::PostMap& cache) {
  controllers::post::CacheCounts c = cache.Count();
  counter(w, "quillary_post_cache_hits_total", "Reads served from the post cache.", c.hits);
  counter(w, "quillary_post_cache_misses_total",
          "Reads that went to MySQL: not cached, too old, or the cache passed by.", c.misses);
  gauge(w, "quillary_post_cache_entries", "Posts in the cache.", static_cast<double>(c.entries));
  gauge(w, "quillary_post_cache_bytes", "Bytes of the names and texts in the cache.",
        static_cast<double>(c.bytes));
  counter(w, "quillary_post_cache_emptied_total",
          "Times the cache was emptied: over its limit, or its link to Redis changed.", c.emptied);
  // A cache that is not shared has no other instances to hear, so the two families below would
  // mean nothing and are absent rather than 0.
  if (!c.shared) return;
  gauge(w, "quillary_post_cache_bypassed",
        "1 while reads pass the cache by because it does not hear other instances.",
        c.listening ? 0 : 1);
  counter(w, "quillary_post_cache_bypasses_total",
          "Times the cache stopped hearing other instances and began to be passed by.", c.bypasses);
}

void writeLimiter(metrics::Writer& w) {
  LimiterCounts l = CountLimiter();
  gauge(w, "quillary_ratelimit_clients", "Clients whose window the process holds counters for.",
        static_cast<double>(l.clients));
  // Without Redis the clients gauge above is the only limiter figure.
  if (!l.redis) return;
  gauge(w, "quillary_ratelimit_counting_in_redis",
        "1 while the rate limit is counted in Redis, 0 while in this process.",
        l.countingInRedis ? 1 : 0);
}

}  // namespace

// Built at the first call and the same object ever after, so what other code counts in it is what
// Scrape prints.
metrics::Registry& CountedFigures() {
  static metrics::Registry figures;
  return figures;
}

void NameBuild(BuildInfo build) { thisBuild() = std::move(build); }

// Joins two texts, the registry's and the writer's. A family must come from only one of them,
// because the format allows each name a single group of lines.
std::string Scrape(web::Server& server, const controllers::post::PostMap& cache) {
  // The families counted on the way, then the ones read now.
  std::string text = CountedFigures().Scrape();
  metrics::Writer w;
  writeBuild(w);
  writeServer(w, server);
  writeMysql(w);
  writeCache(w, cache);
  writeLimiter(w);
  // Prints the result the readiness watch last stored instead of probing MySQL, so a scrape does
  // not wait for a probe's time-out.
  WriteReadiness(w, cache.Count());
  metrics::WriteProcessFigures(w);
  text += w.Text();
  return text;
}

}  // namespace helper
