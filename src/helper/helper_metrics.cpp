#include "helper/helper_metrics.h"

#include <array>
#include <atomic>
#include <charconv>
#include <utility>
#include <vector>

#include "controllers/post/cache.h"
#include "helper/helper_limiter.h"
#include "helper/helper_main.h"
#include "helper/helper_readiness.h"
#include "metrics/metrics.h"
#include "sqldb/dsn.h"
#include "sqldb/nodes.h"
#include "sqldb/pool.h"

namespace helper {
namespace {

metrics::Registry& registry() {
  static metrics::Registry figures;
  return figures;
}

// ---- Requests

constexpr std::array<std::string_view, 7> kMethods = {"GET",    "HEAD",    "POST", "PUT",
                                                      "DELETE", "OPTIONS", "PATCH"};
constexpr std::size_t kOtherMethod = kMethods.size();
constexpr int kFirstCode = 100;
constexpr int kCodes = 500;

std::size_t methodIndex(std::string_view method) {
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i] == method) return i;
  }
  return kOtherMethod;
}

std::string methodLabel(std::size_t index) {
  return index < kMethods.size() ? std::string(kMethods[index]) : "other";
}

// The counters of one route and method, one per status, made at a status's first answer.
struct routeMethod {
  std::string route;
  std::string method;
  std::array<std::atomic<metrics::Counter*>, kCodes> byCode{};

  metrics::Counter& forCode(int code) {
    if (code < kFirstCode || code >= kFirstCode + kCodes) code = 500;
    std::atomic<metrics::Counter*>& slot = byCode[static_cast<std::size_t>(code - kFirstCode)];
    metrics::Counter* counter = slot.load(std::memory_order_acquire);
    if (!counter) {
      counter = &registry().GetCounter(
          "quillary_http_requests_total", "Requests answered, by route pattern, method and status.",
          {{"route", route}, {"method", method}, {"code", std::to_string(code)}});
      slot.store(counter, std::memory_order_release);
    }
    return *counter;
  }
};

struct routeFigures {
  metrics::Histogram* duration = nullptr;
  metrics::Counter* requestBytes = nullptr;
  metrics::Counter* responseBytes = nullptr;
  // One per method label when the route takes any method (the not-found
  // answer), else only the first.
  std::vector<std::unique_ptr<routeMethod>> methods;
};

std::uint64_t declaredLength(const web::Context& context) {
  std::string_view text = context.Header(web::http::Field::kContentLength);
  std::uint64_t length = 0;
  std::from_chars(text.data(), text.data() + text.size(), length);
  return length;
}

web::Handler countRoute(std::string_view method, std::string_view pattern) {
  auto figures = std::make_shared<routeFigures>();
  // Unmatched requests share one label: what they asked for is not bounded.
  std::string route = pattern.empty() ? "none" : std::string(pattern);
  figures->duration = &registry().GetHistogram(
      "quillary_http_request_duration_seconds",
      "Time from a request's routing to the end of its handlers, by route pattern.",
      {{"route", route}}, metrics::DurationBuckets());
  figures->requestBytes = &registry().GetCounter(
      "quillary_http_request_body_bytes_total",
      "Request body bytes announced by Content-Length, by route pattern.", {{"route", route}});
  figures->responseBytes =
      &registry().GetCounter("quillary_http_response_body_bytes_total",
                             "Response body bytes written, by route pattern.", {{"route", route}});
  if (method.empty()) {
    for (std::size_t i = 0; i <= kOtherMethod; ++i) {
      figures->methods.push_back(std::make_unique<routeMethod>());
      figures->methods.back()->route = route;
      figures->methods.back()->method = methodLabel(i);
    }
  } else {
    figures->methods.push_back(std::make_unique<routeMethod>());
    figures->methods.back()->route = route;
    figures->methods.back()->method = methodLabel(methodIndex(method));
  }
  return [figures](web::Context& context) {
    auto start = std::chrono::steady_clock::now();
    context.Next();
    auto took = std::chrono::steady_clock::now() - start;
    routeMethod& counts = figures->methods.size() == 1
                              ? *figures->methods.front()
                              : *figures->methods[methodIndex(context.Method())];
    counts.forCode(context.Status()).Add();
    figures->duration->ObserveNanos(
        std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
    if (std::uint64_t length = declaredLength(context)) figures->requestBytes->Add(length);
    if (std::uint64_t written = context.Written()) figures->responseBytes->Add(written);
  };
}

// ---- The post store, the limiter, migrations

std::string_view operationLabel(MysqlOperation operation) {
  switch (operation) {
    case MysqlOperation::kRead:
      return "read";
    case MysqlOperation::kWrite:
      return "write";
    case MysqlOperation::kConditionalWrite:
      return "conditional_write";
    case MysqlOperation::kHistoryRead:
      return "history_read";
  }
  return "read";
}

constexpr std::size_t kMysqlOperations = 4;
constexpr std::array<std::string_view, 6> kMysqlResults = {
    "ok", "not_found", "version_changed", "conflict", "timeout", "error"};

metrics::Counter& mysqlCounter(MysqlOperation operation, MysqlResult result) {
  // Made once for every pair, so that a scrape shows each from the start.
  static const auto counters = [] {
    std::array<std::array<metrics::Counter*, kMysqlResults.size()>, kMysqlOperations> made{};
    for (std::size_t o = 0; o < kMysqlOperations; ++o) {
      for (std::size_t r = 0; r < kMysqlResults.size(); ++r) {
        made[o][r] = &registry().GetCounter(
            "quillary_mysql_operations_total",
            "Post store operations on MySQL, by kind and result, retries within one included.",
            {{"operation", std::string(operationLabel(static_cast<MysqlOperation>(o)))},
             {"result", std::string(kMysqlResults[r])}});
      }
    }
    return made;
  }();
  return *counters[static_cast<std::size_t>(operation)][static_cast<std::size_t>(result)];
}

metrics::Histogram& slotWaits() {
  static metrics::Histogram& histogram = registry().GetHistogram(
      "quillary_mysql_connection_slot_wait_seconds",
      "Time a MySQL connection waited for one of the process's connection slots.", {},
      metrics::DurationBuckets());
  return histogram;
}

void observeSlotWait(std::chrono::nanoseconds waited) { slotWaits().ObserveNanos(waited.count()); }

metrics::Counter& refusals() {
  static metrics::Counter& counter = registry().GetCounter(
      "quillary_ratelimit_refused_total", "API requests refused with 429 by the rate limit.");
  return counter;
}

constexpr std::array<std::string_view, 3> kRedisResults = {"ok", "error", "timeout"};

metrics::Counter& redisCalls(RedisCallResult result) {
  static const auto counters = [] {
    std::array<metrics::Counter*, kRedisResults.size()> made{};
    for (std::size_t r = 0; r < kRedisResults.size(); ++r) {
      made[r] = &registry().GetCounter("quillary_ratelimit_redis_calls_total",
                                       "Counts of the rate limit sent to Redis, by result.",
                                       {{"result", std::string(kRedisResults[r])}});
    }
    return made;
  }();
  return *counters[static_cast<std::size_t>(result)];
}

metrics::Histogram& redisDurations() {
  static metrics::Histogram& histogram =
      registry().GetHistogram("quillary_ratelimit_redis_call_duration_seconds",
                              "Time from sending a count to Redis to its answer or its failure.",
                              {}, metrics::DurationBuckets());
  return histogram;
}

metrics::Counter& fallbacks() {
  static metrics::Counter& counter = registry().GetCounter(
      "quillary_ratelimit_fallbacks_total",
      "Times the rate limit started counting in this process because Redis could not.");
  return counter;
}

metrics::Counter& invalidations() {
  static metrics::Counter& counter = registry().GetCounter(
      "quillary_post_cache_invalidations_total",
      "Names another instance wrote, heard through Redis and dropped from the cache.");
  return counter;
}

metrics::Counter& migrations(bool succeeded) {
  static metrics::Counter& ok = registry().GetCounter(
      "quillary_migration_runs_total", "Migration runs, by result.", {{"result", "ok"}});
  static metrics::Counter& failed = registry().GetCounter(
      "quillary_migration_runs_total", "Migration runs, by result.", {{"result", "error"}});
  return succeeded ? ok : failed;
}

// ---- Figures read at scrape time

void gauge(metrics::Writer& w, std::string_view name, std::string_view help, double value) {
  w.Family(name, "gauge", help);
  w.Sample(name, {}, value);
}

void counter(metrics::Writer& w, std::string_view name, std::string_view help,
             std::uint64_t value) {
  w.Family(name, "counter", help);
  w.Sample(name, {}, value);
}

BuildInfo& thisBuild() {
  static BuildInfo build;
  return build;
}

void writeBuild(metrics::Writer& w) {
  w.Family("quillary_build_info", "gauge", "Always 1: the version and revision of this build.");
  w.Sample("quillary_build_info",
           {{"version", thisBuild().version}, {"revision", thisBuild().revision}},
           std::uint64_t{1});
}

void writeServer(metrics::Writer& w, web::Server& server) {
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
  auto config = sqldb::ParseDsn("u:p@tcp(" + LookupEnv("MYSQL_URL").value_or("") + ")/");
  if (!config || config->nodes.size() < 2) return;
  std::shared_ptr<sqldb::NodeChoice> choice = sqldb::NodeChoice::For(config->nodes);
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

void writeCache(metrics::Writer& w) {
  controllers::post::CacheCounts c = controllers::post::CountCache();
  counter(w, "quillary_post_cache_hits_total", "Reads served from the post cache.", c.hits);
  counter(w, "quillary_post_cache_misses_total",
          "Reads that went to MySQL: not cached, too old, or the cache passed by.", c.misses);
  gauge(w, "quillary_post_cache_entries", "Posts in the cache.", static_cast<double>(c.entries));
  gauge(w, "quillary_post_cache_bytes", "Bytes of the names and texts in the cache.",
        static_cast<double>(c.bytes));
  counter(w, "quillary_post_cache_emptied_total",
          "Times the cache was emptied: over its limit, or its link to Redis changed.", c.emptied);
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
  if (!l.redis) return;
  gauge(w, "quillary_ratelimit_counting_in_redis",
        "1 while the rate limit is counted in Redis, 0 while in this process.",
        l.countingInRedis ? 1 : 0);
}

}  // namespace

std::expected<std::optional<std::string>, std::string> GetMetricsAddress() {
  auto address = LookupEnv("METRICS_ADDRESS");
  if (!address || address->empty()) return std::nullopt;
  std::string_view port(*address);
  std::size_t colon = port.rfind(':');
  port = colon == std::string_view::npos ? std::string_view() : port.substr(colon + 1);
  unsigned number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number == 0 ||
      number > 65535) {
    return std::unexpected("METRICS_ADDRESS \"" + *address +
                           "\": not host:port with a port from 1 to 65535");
  }
  return address;
}

void CountRequests(web::Router& router) { router.UsePerRoute(countRoute); }

void CountMysqlOperation(MysqlOperation operation, MysqlResult result) {
  NoteMysqlAnswered(result != MysqlResult::kTimeout && result != MysqlResult::kError);
  mysqlCounter(operation, result).Add();
}

void CountRateLimitRefusal() { refusals().Add(); }

void CountRedisCall(RedisCallResult result, std::chrono::nanoseconds took) {
  redisCalls(result).Add();
  redisDurations().ObserveNanos(took.count());
}

void CountRateLimitFallback() { fallbacks().Add(); }

void CountCacheInvalidation() { invalidations().Add(); }

void CountMigration(bool succeeded) { migrations(succeeded).Add(); }

std::string Scrape(web::Server& server) {
  // The families counted on the way, then the ones read now.
  std::string text = registry().Scrape();
  metrics::Writer w;
  writeBuild(w);
  writeServer(w, server);
  writeMysql(w);
  writeCache(w);
  writeLimiter(w);
  WriteReadiness(w);
  metrics::WriteProcessFigures(w);
  text += w.Text();
  return text;
}

std::expected<std::unique_ptr<metrics::Listener>, std::string> ServeMetrics(
    std::string_view address, web::Server& server, BuildInfo build) {
  thisBuild() = std::move(build);
  auto listener = metrics::Listener::Open(address);
  if (!listener) return std::unexpected(listener.error());
  // Every series that a known sequence of events moves is shown from the start.
  for (std::size_t o = 0; o < kMysqlOperations; ++o) {
    for (std::size_t r = 0; r < kMysqlResults.size(); ++r) {
      mysqlCounter(static_cast<MysqlOperation>(o), static_cast<MysqlResult>(r));
    }
  }
  slotWaits();
  refusals();
  migrations(true);
  migrations(false);
  invalidations();
  if (CountLimiter().redis) {
    redisCalls(RedisCallResult::kOk);
    redisDurations();
    fallbacks();
  }
  sqldb::ObserveSlotWaits(observeSlotWait);
  WatchReadiness();
  (*listener)->Serve([&server](std::string_view method, std::string_view path) {
    if (path != "/metrics" && path != "/ready") {
      return metrics::Answer{404, "text/plain; charset=utf-8", "not found\n"};
    }
    if (method != "GET" && method != "HEAD") {
      return metrics::Answer{405, "text/plain; charset=utf-8", "method not allowed\n"};
    }
    if (path == "/metrics") {
      return metrics::Answer{200, "text/plain; version=0.0.4; charset=utf-8", Scrape(server)};
    }
    Readiness readiness = CheckReadiness();
    return metrics::Answer{readiness.ready ? 200 : 503, "text/plain; charset=utf-8",
                           readiness.line + "\n"};
  });
  return listener;
}

}  // namespace helper
