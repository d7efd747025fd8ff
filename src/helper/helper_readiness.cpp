#include "helper/helper_readiness.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "controllers/post/cache.h"
#include "models/database/database.h"

namespace helper {
namespace {

// A MySQL operation that got an answer this recently makes the service ready
// without a probe; a probe that has not answered within the time-out does not.
constexpr std::chrono::seconds kRecentSuccess{5};
constexpr std::chrono::seconds kProbeTimeout{2};
// The probe reads the posts' table: a cluster node cut off from the others
// answers a SELECT without a table, but refuses to read one, as it refuses
// every read and write the service makes.
constexpr const char* kProbe = "SELECT 1 FROM quillary.t_posts LIMIT 0";
// How often the gauges' check runs.
constexpr std::chrono::seconds kWatchEvery{10};

std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// When a MySQL operation last got an answer from the server; 0 for never.
std::atomic<std::int64_t> lastMysqlAnswer{0};

// The last check of the watch: 1 ready, 0 not, -1 before the first.
std::atomic<int> watchedReady{-1};

// A probe of MySQL on a thread of its own, so that one that hangs holds no
// caller longer than the time-out; one probe at a time.
struct probe {
  std::mutex mutex;
  std::condition_variable done;
  bool running = false;
  std::uint64_t round = 0;
  std::string error;  // of the last round; empty when it succeeded
};

std::string probeMysql() {
  static probe state;
  std::unique_lock lock(state.mutex);
  if (!state.running) {
    state.running = true;
    std::thread([] {
      std::string error;
      auto pool = models::database::GetMysqlConn();
      if (!pool) {
        error = pool.error();
      } else {
        auto statement = pool->Prepare(kProbe);
        if (!statement) {
          error = statement.error();
        } else if (auto rows = statement->Query({}); !rows) {
          error = rows.error();
        }
        pool->Close();
      }
      if (error.empty()) lastMysqlAnswer.store(steadyNanos(), std::memory_order_relaxed);
      std::lock_guard guard(state.mutex);
      state.error = std::move(error);
      state.running = false;
      ++state.round;
      state.done.notify_all();
    }).detach();
  }
  std::uint64_t round = state.round;
  if (!state.done.wait_for(lock, kProbeTimeout, [&] { return state.round != round; })) {
    return "no answer within " + std::to_string(kProbeTimeout.count()) + " s";
  }
  return state.error;
}

}  // namespace

Readiness CheckReadiness() {
  std::vector<std::string> missing;
  std::int64_t last = lastMysqlAnswer.load(std::memory_order_relaxed);
  bool recent =
      last != 0 && steadyNanos() - last <
                       std::chrono::duration_cast<std::chrono::nanoseconds>(kRecentSuccess).count();
  if (!recent) {
    if (std::string error = probeMysql(); !error.empty()) {
      // One line, whatever the client library's message holds.
      for (char& c : error) {
        if (c == '\n' || c == '\r') c = ' ';
      }
      missing.push_back("MySQL: " + error);
    }
  }
  // Redis away is no reason: the rate limit then counts in the process and
  // reads pass the cache by, and every request is still served.
  if (missing.empty()) return {true, "ready"};
  std::string line = "not ready: ";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) line += "; ";
    line += missing[i];
  }
  return {false, line};
}

void NoteMysqlAnswered(bool answered) {
  lastMysqlAnswer.store(answered ? steadyNanos() : 0, std::memory_order_relaxed);
}

void WatchReadiness() {
  std::thread([] {
    for (;;) {
      watchedReady.store(CheckReadiness().ready ? 1 : 0, std::memory_order_relaxed);
      std::this_thread::sleep_for(kWatchEvery);
    }
  }).detach();
}

void WriteReadiness(metrics::Writer& w, const controllers::post::CacheCounts& cache) {
  w.Family("quillary_ready", "gauge",
           "1 while the dependency answers, as the last check (every 10 s) found, 0 while not.");
  int mysql = watchedReady.load(std::memory_order_relaxed);
  if (mysql >= 0) w.Sample("quillary_ready", {{"dependency", "mysql"}}, static_cast<double>(mysql));
  // With REDIS_URL the cache hears the other instances through Redis, and its
  // subscriber connects again on its own while Redis is away.
  if (cache.shared) {
    w.Sample("quillary_ready", {{"dependency", "redis"}}, cache.listening ? 1.0 : 0.0);
  }
}

}  // namespace helper
