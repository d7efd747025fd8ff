// Counting the events of the post store, the rate limit, the cache and migrations.
#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "controllers/post/operation_counts.h"
#include "helper/helper_metrics.h"
#include "helper/helper_metrics_registry.h"
#include "helper/helper_readiness.h"
#include "sqldb/pool.h"

namespace helper {
namespace {

using MysqlOperation = controllers::post::OperationCounts::Operation;
using MysqlResult = controllers::post::OperationCounts::Result;

// The return after the switch covers a value outside the enumeration, which the casts from an
// index could produce if kMysqlOperations grew beyond the enumerators.
std::string_view operationLabel(MysqlOperation operation) {
  switch (operation) {
    case MysqlOperation::Read:
      return "read";
    case MysqlOperation::Write:
      return "write";
    case MysqlOperation::ConditionalWrite:
      return "conditional_write";
    case MysqlOperation::HistoryRead:
      return "history_read";
  }
  return "read";
}

// Operations are cast to and from table indices, so this count has to cover every enumerator; one
// beyond it would index outside the counter table.
constexpr std::size_t kMysqlOperations = 4;
// The position is the numeric value of the result, so the order has to follow the enumerators of
// Result. Result number 3, for example, is counted as "conflict".
constexpr std::array<std::string_view, 6> kMysqlResults = {
    "ok", "not_found", "version_changed", "conflict", "timeout", "error"};

// The first call fills the whole table of 4 × 6 = 24 counters, and initialization of a local
// static is thread-safe. Later calls only index it, without touching the registry. The table keeps
// plain pointers, so the counters must stay where the registry put them for as long as the process
// counts.
metrics::Counter& mysqlCounter(MysqlOperation operation, MysqlResult result) {
  // Made once for every pair, so that a scrape shows each from the start.
  static const auto counters = [] {
    std::array<std::array<metrics::Counter*, kMysqlResults.size()>, kMysqlOperations> made{};
    for (std::size_t o = 0; o < kMysqlOperations; ++o) {
      for (std::size_t r = 0; r < kMysqlResults.size(); ++r) {
        made[o][r] = &CountedFigures().GetCounter(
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

// Registered on the first call and reused afterwards, like the other accessors below. Calling one
// without using its result is enough to create the series.
metrics::Histogram& slotWaits() {
  static metrics::Histogram& histogram = CountedFigures().GetHistogram(
      "quillary_mysql_connection_slot_wait_seconds",
      "Time a MySQL connection waited for one of the process's connection slots.", {},
      metrics::DurationBuckets());
  return histogram;
}

void observeSlotWait(std::chrono::nanoseconds waited) { slotWaits().ObserveNanos(waited.count()); }

metrics::Counter& refusals() {
  static metrics::Counter& counter = CountedFigures().GetCounter(
      "quillary_ratelimit_refused_total", "API requests refused with 429 by the rate limit.");
  return counter;
}

// Indexed by RedisCallResult, so the order must match kOk, kError, kTimeout: kTimeout is 2 and
// picks "timeout".
constexpr std::array<std::string_view, 3> kRedisResults = {"ok", "error", "timeout"};

// Whichever result is asked for first, all three counters are made together.
metrics::Counter& redisCalls(RedisCallResult result) {
  static const auto counters = [] {
    std::array<metrics::Counter*, kRedisResults.size()> made{};
    for (std::size_t r = 0; r < kRedisResults.size(); ++r) {
      made[r] = &CountedFigures().GetCounter("quillary_ratelimit_redis_calls_total",
                                             "Counts of the rate limit sent to Redis, by result.",
                                             {{"result", std::string(kRedisResults[r])}});
    }
    return made;
  }();
  return *counters[static_cast<std::size_t>(result)];
}

metrics::Histogram& redisDurations() {
  static metrics::Histogram& histogram = CountedFigures().GetHistogram(
      "quillary_ratelimit_redis_call_duration_seconds",
      "Time from sending a count to Redis to its answer or its failure.", {},
      metrics::DurationBuckets());
  return histogram;
}

metrics::Counter& fallbacks() {
  static metrics::Counter& counter = CountedFigures().GetCounter(
      "quillary_ratelimit_fallbacks_total",
      "Times the rate limit started counting in this process because Redis could not.");
  return counter;
}

metrics::Counter& invalidations() {
  static metrics::Counter& counter = CountedFigures().GetCounter(
      "quillary_post_cache_invalidations_total",
      "Names another instance wrote, heard through Redis and dropped from the cache.");
  return counter;
}

// Both counters are set up on the first call, so a first successful run also makes the "error"
// series appear, at zero.
metrics::Counter& migrations(bool succeeded) {
  static metrics::Counter& ok = CountedFigures().GetCounter(
      "quillary_migration_runs_total", "Migration runs, by result.", {{"result", "ok"}});
  static metrics::Counter& failed = CountedFigures().GetCounter(
      "quillary_migration_runs_total", "Migration runs, by result.", {{"result", "error"}});
  return succeeded ? ok : failed;
}

// The store's operations, which also tell the readiness check whether MySQL answers.
class storeOperationCounts final : public controllers::post::OperationCounts {
 public:
  void Count(Operation operation, Result result) override {
    // Not found, version changed and conflict are still answers from MySQL, so only a timeout or
    // an error is noted as no answer. Adding a result to the enumeration means deciding here which
    // side it belongs to.
    NoteMysqlAnswered(result != Result::Timeout && result != Result::Error);
    mysqlCounter(operation, result).Add();
  }
};

}  // namespace

controllers::post::OperationCounts& StoreOperationCounts() {
  // A local static, so the returned reference stays valid for callers that keep it while the
  // process runs.
  static storeOperationCounts counts;
  return counts;
}

void CountRateLimitRefusal() { refusals().Add(); }

// The duration is recorded for failed and timed-out calls too, so the histogram's count equals the
// sum of the three result counters.
void CountRedisCall(RedisCallResult result, std::chrono::nanoseconds took) {
  redisCalls(result).Add();
  redisDurations().ObserveNanos(took.count());
}

void CountRateLimitFallback() { fallbacks().Add(); }

void CountCacheInvalidation() { invalidations().Add(); }

void CountMigration(bool succeeded) { migrations(succeeded).Add(); }

void StartCountingEvents(bool redis) {
  // The returned counters are ignored on purpose: asking for them registers the series, and
  // nothing is added, so they start at zero.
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
  // Without Redis these series stay absent instead of showing a constant zero. If a Redis call
  // were counted all the same, the accessors would create them then.
  if (redis) {
    redisCalls(RedisCallResult::kOk);
    redisDurations();
    fallbacks();
  }
  // Comes after slotWaits() has made the histogram, so the first observed wait does not have to
  // register it.
  sqldb::ObserveSlotWaits(observeSlotWait);
}

}  // namespace helper
