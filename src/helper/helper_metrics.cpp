/*
 * Checks METRICS_ADDRESS and runs the listener that answers /metrics and /ready. ServeMetrics
 * opens the address before it starts the event counting and the readiness watch, so a failed open
 * starts neither. It asks CountLimiter whether Redis is in use, so BindRateLimiter has to run
 * first if the Redis series are to appear from the start.
 */
#include "helper/helper_metrics.h"

#include <charconv>
#include <utility>

#include "base/environment.h"
#include "helper/helper_limiter.h"
#include "helper/helper_metrics_registry.h"
#include "helper/helper_readiness.h"

namespace helper {

std::expected<std::optional<std::string>, std::string> GetMetricsAddress() {
  auto address = base::LookupEnv("METRICS_ADDRESS");
  if (!address || address->empty()) return std::nullopt;
  std::string_view port(*address);
  // Searching from the right lets an IPv6 host keep its own colons: "[::1]:9090" gives "9090".
  // Without a colon the port is empty and is rejected below; the host part is not examined here.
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

std::expected<std::unique_ptr<metrics::Listener>, std::string> ServeMetrics(
    std::string_view address, web::Server& server, const controllers::post::PostMap& cache,
    BuildInfo build) {
  NameBuild(std::move(build));
  auto listener = metrics::Listener::Open(address);
  if (!listener) return std::unexpected(listener.error());
  StartCountingEvents(CountLimiter().redis);
  WatchReadiness();
  (*listener)->Serve([&server, &cache](std::string_view method, std::string_view path) {
    // The path is tested before the method, so an unknown path gets 404 whatever the method, and
    // 405 is left for the two known paths.
    if (path != "/metrics" && path != "/ready") {
      return metrics::Answer{404, "text/plain; charset=utf-8", "not found\n"};
    }
    if (method != "GET" && method != "HEAD") {
      return metrics::Answer{405, "text/plain; charset=utf-8", "method not allowed\n"};
    }
    if (path == "/metrics") {
      return metrics::Answer{200, "text/plain; version=0.0.4; charset=utf-8",
                             Scrape(server, cache)};
    }
    // Evaluated anew for each request; the status carries the verdict, and the line is sent either
    // way.
    Readiness readiness = CheckReadiness();
    return metrics::Answer{readiness.ready ? 200 : 503, "text/plain; charset=utf-8",
                           readiness.line + "\n"};
  });
  return listener;
}

}  // namespace helper
