// The server's own work for one keep-alive request to /api/health: parsing, the
// middleware chain (access log, recovery, rate limiter), the handler and framing
// the answer, through a connection held in memory. Its one system call is the
// access log's write to /dev/null; the server writes a loop turn's lines at once.
// With counted:1 each request is also counted by its route, as with METRICS_ADDRESS.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "helper/helper_metrics.h"
#include "routes/routes.h"
#include "web/exchange.h"
#include "web/http/buffer_budget.h"
#include "web/middleware/access_log.h"
#include "web/middleware/recovery.h"
#include "web/net/transport.h"
#include "web/router.h"

namespace {

// One request's bytes in, the answer's bytes counted and dropped.
class MemoryTransport : public web::net::Transport {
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
// proxy as in bench/http_bench.sh, so no client reaches the rate limit.
void BM_HealthCheckExchange(benchmark::State& state) {
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  web::Router router;
  router.Use(web::AccessLog(false, devNull));
  router.Use(web::Recovery(STDERR_FILENO));
  if (state.range(0) != 0) helper::CountRequests(router);
  routes::RegisterRoutes(router);
  web::HandlerSettings settings;
  settings.clientAddressRule = *web::http::ClientAddressRule::Parse("127.0.0.1");
  web::ExchangeBudgets budgets{web::http::BufferBudget(64 << 20),
                               web::http::BufferBudget(64 << 20)};

  MemoryTransport transport;
  std::string request;
  std::size_t client = 0;
  for (auto _ : state) {
    request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nX-Forwarded-For: 10.1.";
    request += std::to_string((client >> 8) & 255);
    request += '.';
    request += std::to_string(client & 255);
    request += "\r\n\r\n";
    client = (client + 1) & 0xffff;
    transport.Load(request);
    if (!web::ServeExchanges(router, settings, transport, budgets)) {
      state.SkipWithError("the connection was closed");
      break;
    }
  }
  state.counters["answer_bytes"] =
      static_cast<double>(transport.Sent()) / static_cast<double>(state.iterations());
  ::close(devNull);
}
BENCHMARK(BM_HealthCheckExchange)->ArgName("counted")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
