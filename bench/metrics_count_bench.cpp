// What counting one request costs on the request path when several threads
// count the same series at once, as the event loops do: the figures of one
// request (its status counter, its duration histogram and two byte counters)
// kept in per-thread cells and summed when scraped, against the same figures
// in prometheus-cpp's core library, whose series are single shared values.
#include <benchmark/benchmark.h>
#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <cstdint>

#include "metrics/metrics.h"

namespace {

void ownRequest(benchmark::State& state) {
  static metrics::Registry registry;
  static metrics::Counter& requests = registry.GetCounter("requests_total", "", {{"code", "200"}});
  static metrics::Histogram& duration =
      registry.GetHistogram("duration_seconds", "", {}, metrics::DurationBuckets());
  static metrics::Counter& in = registry.GetCounter("in_bytes_total", "");
  static metrics::Counter& out = registry.GetCounter("out_bytes_total", "");
  std::int64_t nanos = 40'000;
  for (auto _ : state) {
    requests.Add();
    duration.ObserveNanos(nanos);
    in.Add(120);
    out.Add(21);
    nanos ^= 1;
  }
  state.SetItemsProcessed(state.iterations());
}

void prometheusRequest(benchmark::State& state) {
  static auto registry = std::make_shared<prometheus::Registry>();
  static prometheus::Counter& requests =
      prometheus::BuildCounter().Name("requests_total").Register(*registry).Add({{"code", "200"}});
  static prometheus::Histogram& duration =
      prometheus::BuildHistogram()
          .Name("duration_seconds")
          .Register(*registry)
          .Add({}, prometheus::Histogram::BucketBoundaries(metrics::DurationBuckets()));
  static prometheus::Counter& in =
      prometheus::BuildCounter().Name("in_bytes_total").Register(*registry).Add({});
  static prometheus::Counter& out =
      prometheus::BuildCounter().Name("out_bytes_total").Register(*registry).Add({});
  double seconds = 40e-6;
  for (auto _ : state) {
    requests.Increment();
    duration.Observe(seconds);
    in.Increment(120);
    out.Increment(21);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(ownRequest)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(prometheusRequest)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
