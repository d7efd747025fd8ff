// The server's own work for one keep-alive request to /api/health: parsing, the
// middleware chain (access log, recovery, rate limiter), the handler and framing
// the answer, through a connection held in memory. Its one system call is the
// access log's write to /dev/null; the server writes a loop turn's lines at once.
// With counted:1 each request is also counted by its route, as with METRICS_ADDRESS.
// BM_HealthCheckExchangeClose sends "Connection: close", so each request is the
// last of its connection. Each case reports the heap allocations per request
// (calls of operator new on the benchmark's thread) and the bytes they asked for.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "controllers/post/cache.h"
#include "helper/helper_log.h"
#include "helper/helper_main.h"
#include "helper/helper_metrics.h"
#include "net/transport.h"
#include "routes/routes.h"
#include "web/exchange.h"
#include "web/http/buffer_budget.h"
#include "web/middleware/access_log.h"
#include "web/middleware/recovery.h"
#include "web/router.h"

namespace {

// What this thread has asked of the heap through operator new.
constinit thread_local std::uint64_t allocations = 0;
constinit thread_local std::uint64_t allocatedBytes = 0;

void* allocate(std::size_t size) {
  ++allocations;
  allocatedBytes += size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  ++allocations;
  allocatedBytes += size;
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc takes a size that is a multiple of the alignment.
  if (void* p = std::aligned_alloc(align, (size + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocateAligned(size, alignment);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

// One request's bytes in, the answer's bytes counted and dropped.
class MemoryTransport : public net::Transport {
 public:
  void Load(std::string_view request) {
    input_ = request;
    offset_ = 0;
  }
  std::size_t Sent() const { return sent_; }

  ssize_t Receive(char* data, std::size_t size) override { return ReceiveNow(data, size); }
  ssize_t ReceiveNow(char* data, std::size_t size) override {
    if (offset_ == input_.size()) {
      errno = EAGAIN;
      return -1;
    }
    const std::size_t n = std::min(size, input_.size() - offset_);
    std::memcpy(data, input_.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }
  void Send(std::string_view bytes) override { sent_ += bytes.size(); }
  void SendFile(int, std::uint64_t, std::uint64_t length) override { sent_ += length; }
  void CloseSending() override {}
  const std::string& Remote() const override { return remote_; }

 private:
  std::string_view input_;
  std::size_t offset_ = 0;
  std::size_t sent_ = 0;
  std::string remote_ = "127.0.0.1:40000";
};

// Each request comes from the next of 65 536 clients, forwarded by a trusted
// proxy as in bench/http_bench.sh, so no client reaches the rate limit. Each
// client has made one request before the measured ones, as in the service under
// that load, so the rate limiter already holds them all: what is measured is the
// request's own work, without entering its client.
void serveHealthChecks(benchmark::State& state, bool counted, bool close, bool jsonLog = false) {
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  web::Router router;
  router.Use(jsonLog ? web::AccessLogWith(helper::AppendJsonAccessEntry, devNull)
                     : web::AccessLog(false, devNull));
  router.Use(web::Recovery(STDERR_FILENO));
  if (counted) helper::CountRequests(router);
  controllers::post::PostMap cache(helper::GetCacheMapLimit);
  controllers::post::PostStore store(cache, helper::StoreOperationCounts(), {});
  routes::RegisterRoutes(router, store);
  web::HandlerSettings settings;
  settings.clientAddressRule = *web::http::ClientAddressRule::Parse("127.0.0.1");
  web::ExchangeBudgets budgets{web::http::BufferBudget(64 << 20),
                               web::http::BufferBudget(64 << 20)};

  MemoryTransport transport;
  std::string request;
  request.reserve(128);  // so that the loop's own string work allocates nothing
  std::size_t client = 0;
  // Serves the next client's request; false if the connection did not end as asked.
  const auto serve = [&] {
    request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nX-Forwarded-For: 10.1.";
    request += std::to_string((client >> 8) & 255);
    request += '.';
    request += std::to_string(client & 255);
    request += close ? "\r\nConnection: close\r\n\r\n" : "\r\n\r\n";
    client = (client + 1) & 0xffff;
    transport.Load(request);
    return web::ServeExchanges(router, settings, transport, budgets) != close;
  };
  for (std::size_t i = 0; i <= 0xffff; ++i) serve();
  const std::size_t sentBefore = transport.Sent();
  const std::uint64_t allocationsBefore = allocations;
  const std::uint64_t bytesBefore = allocatedBytes;
  for (auto _ : state) {
    if (!serve()) {
      state.SkipWithError(close ? "the connection stayed open" : "the connection was closed");
      break;
    }
  }
  const auto perRequest = [&](std::uint64_t count) {
    return benchmark::Counter(static_cast<double>(count), benchmark::Counter::kAvgIterations);
  };
  state.counters["allocs_per_request"] = perRequest(allocations - allocationsBefore);
  state.counters["alloc_bytes_per_request"] = perRequest(allocatedBytes - bytesBefore);
  state.counters["answer_bytes"] =
      static_cast<double>(transport.Sent() - sentBefore) / static_cast<double>(state.iterations());
  ::close(devNull);
}

void BM_HealthCheckExchange(benchmark::State& state) {
  serveHealthChecks(state, state.range(0) != 0, false);
}
BENCHMARK(BM_HealthCheckExchange)->ArgName("counted")->Arg(0)->Arg(1);

void BM_HealthCheckExchangeClose(benchmark::State& state) { serveHealthChecks(state, false, true); }
BENCHMARK(BM_HealthCheckExchangeClose);

// The same as counted:0 with LOG_FORMAT=json's access-log entries: the time,
// the request id made for each request, the user agent, JSON escaping.
void BM_HealthCheckExchangeJsonLog(benchmark::State& state) {
  serveHealthChecks(state, false, false, true);
}
BENCHMARK(BM_HealthCheckExchangeJsonLog);

}  // namespace

BENCHMARK_MAIN();
