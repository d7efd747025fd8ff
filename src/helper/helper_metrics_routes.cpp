// Counting requests by route pattern, method and status, with their duration
// and body bytes.
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "helper/helper_metrics.h"
#include "helper/helper_metrics_registry.h"

namespace helper {
namespace {

constexpr std::array<std::string_view, 7> kMethods = {"GET",    "HEAD",    "POST", "PUT",
                                                      "DELETE", "OPTIONS", "PATCH"};
// The index one past the known methods, shared by every other method. It keeps the number of label
// values fixed even when clients send invented method names.
constexpr std::size_t kOtherMethod = kMethods.size();
constexpr int kFirstCode = 100;
// With kFirstCode this covers the statuses 100 to 599, one slot each.
constexpr int kCodes = 500;

// The match is exact and case-sensitive, so "get" falls under kOtherMethod.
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
  // All slots start null; a series for a status exists only once that status has been answered.
  std::array<std::atomic<metrics::Counter*>, kCodes> byCode{};

  metrics::Counter& forCode(int code) {
    // A status outside 100 to 599 is counted as 500, which also keeps the index within the array:
    // 404 uses slot 304, while 0 or 999 ends in slot 400.
    if (code < kFirstCode || code >= kFirstCode + kCodes) code = 500;
    std::atomic<metrics::Counter*>& slot = byCode[static_cast<std::size_t>(code - kFirstCode)];
    // Acquire pairs with the release store below, so a thread that sees the pointer also sees the
    // finished counter behind it.
    metrics::Counter* counter = slot.load(std::memory_order_acquire);
    if (!counter) {
      // Two threads may both find the slot empty and get here together. That works only as long as
      // GetCounter can be called concurrently and returns the same counter for the same labels.
      counter = &CountedFigures().GetCounter(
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
  // Empty, non-numeric or overflowing text leaves `length` at 0, which the handler treats as
  // nothing to add.
  std::from_chars(text.data(), text.data() + text.size(), length);
  return length;
}

web::Handler countRoute(std::string_view method, std::string_view pattern) {
  // Shared ownership keeps the figures alive as long as any copy of the returned handler, and lets
  // all copies count into the same ones.
  auto figures = std::make_shared<routeFigures>();
  // Unmatched requests share one label: what they asked for is not bounded.
  std::string route = pattern.empty() ? "none" : std::string(pattern);
  figures->duration = &CountedFigures().GetHistogram(
      "quillary_http_request_duration_seconds",
      "Time from a request's routing to the end of its handlers, by route pattern.",
      {{"route", route}}, metrics::DurationBuckets());
  figures->requestBytes = &CountedFigures().GetCounter(
      "quillary_http_request_body_bytes_total",
      "Request body bytes announced by Content-Length, by route pattern.", {{"route", route}});
  figures->responseBytes = &CountedFigures().GetCounter(
      "quillary_http_response_body_bytes_total", "Response body bytes written, by route pattern.",
      {{"route", route}});
  // An empty method stands for a route that takes any. It gets eight entries, the seven known
  // methods and "other", in the order of methodIndex, so that the handler can index them directly.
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
    // The remaining handlers run inside this call; status and written bytes are read only
    // afterwards, when they are known.
    context.Next();
    auto took = std::chrono::steady_clock::now() - start;
    // A single entry belongs to a route with a fixed method and needs no lookup. Otherwise the
    // request's method chooses: "POST" takes entry 2, an unknown one entry 7.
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

}  // namespace

// countRoute looks up the histogram and byte counters when it builds a route's handler, so
// requests use ready pointers and only a status seen for the first time goes to the registry.
void CountRequests(web::Router& router) { router.UsePerRoute(countRoute); }

}  // namespace helper
