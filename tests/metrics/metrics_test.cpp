/*
 * Checks the metric types from single values up to the whole text of a scrape. Counters and
 * histograms are filled first and then read back through Value and Take, the writer's helpers are
 * compared with exact strings, and a registry holding both kinds and a collector is scraped as one
 * text. The process figures depend on the machine, so only their names and a plausible start time
 * are checked.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(CounterTest, AddsFromManyThreadsSumExactly) {
  metrics::Counter counter;
  metrics::Histogram histogram({0.001, 0.01});
  constexpr std::uint64_t kThreads = 24;  // more than there are cells, so some threads share one
  constexpr std::uint64_t kAdds = 20000;
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < kAdds; ++i) {
        counter.Add(2);
        // Even threads observe 0.5 ms, which falls in the first bucket, and odd ones 5 ms, which
        // falls in the second.
        histogram.ObserveNanos(t % 2 == 0 ? 500'000 : 5'000'000);
      }
    });
  }
  // A scrape while they count sees a count that its last bucket agrees with.
  metrics::Histogram::Snapshot during = histogram.Take();
  EXPECT_EQ(during.count, during.cumulative.back());
  // Exact totals can be expected only after the join, when every add has finished.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter.Value(), 2 * kThreads * kAdds);
  metrics::Histogram::Snapshot after = histogram.Take();
  // Buckets are cumulative: 12 threads of 20000 adds give 240000 up to 0.001, all 24 give 480000
  // up to 0.01, and the last bucket, without an upper bound, repeats the 480000.
  EXPECT_EQ(after.cumulative,
            (std::vector<std::uint64_t>{kThreads / 2 * kAdds, kThreads * kAdds, kThreads * kAdds}));
  // Half the observations are 0.0005 and half 0.005, so the sum is 0.0055 * 240000 = 1320 seconds.
  EXPECT_NEAR(after.sum, (0.0005 + 0.005) * kThreads / 2 * kAdds, 1e-6);
}

TEST(HistogramTest, AnObservationOnABoundCountsInThatBucket) {
  metrics::Histogram histogram({0.001, 0.01, 1});
  for (double seconds : {0.0, 0.001, 0.0010001, 0.01, 2.0, -1.0}) histogram.Observe(seconds);
  metrics::Histogram::Snapshot s = histogram.Take();
  // le="0.001" holds 0, 0.001 and the negative one (counted as 0).
  EXPECT_EQ(s.cumulative, (std::vector<std::uint64_t>{3, 5, 5, 6}));
  EXPECT_EQ(s.count, 6u);
  // The negative observation adds nothing to the sum either: 0.001 + 0.0010001 + 0.01 + 2 =
  // 2.0120001.
  EXPECT_NEAR(s.sum, 2.0120001, 1e-9);
}

TEST(WriterTest, NumbersAndLabelValuesAreWrittenAsTheFormatReadsThem) {
  const struct {
    double value;
    std::string text;
  } numbers[] = {
      {0, "0"},        {42, "42"},         {0.0005, "0.0005"}, {0.00005, "0.00005"}, {2.5, "2.5"},
      {1e-9, "1e-09"}, {INFINITY, "+Inf"}, {NAN, "NaN"},       {-3, "-3"},
  };
  for (const auto& [value, text] : numbers) {
    std::string out;
    metrics::AppendNumber(out, value);
    EXPECT_EQ(out, text) << value;
  }
  std::string escaped;
  metrics::AppendLabelValue(escaped, "a\"b\\c\nd");
  EXPECT_EQ(escaped, R"(a\"b\\c\nd)");
}

TEST(RegistryTest, FamiliesAreWrittenWholeWithTheirSeries) {
  metrics::Registry registry;
  metrics::Counter& get = registry.GetCounter("requests_total", "Requests.", {{"method", "GET"}});
  registry.GetHistogram("wait_seconds", "Waits.", {}, {0.5});
  // Registered after the histogram on purpose: its series must still be written beside the GET
  // one, under a single HELP and TYPE.
  metrics::Counter& post = registry.GetCounter("requests_total", "Requests.", {{"method", "POST"}});
  // Asking again with the same name and labels returns the same counter, not a second series.
  EXPECT_EQ(&get, &registry.GetCounter("requests_total", "Requests.", {{"method", "GET"}}));
  get.Add(3);
  post.Add();
  registry.GetHistogram("wait_seconds", "Waits.", {}, {0.5}).Observe(0.25);
  registry.AddCollector([](metrics::Writer& w) {
    w.Family("open", "gauge", "Open things.");
    w.Sample("open", {}, 2.0);
  });
  EXPECT_EQ(registry.Scrape(),
            "# HELP requests_total Requests.\n"
            "# TYPE requests_total counter\n"
            "requests_total{method=\"GET\"} 3\n"
            "requests_total{method=\"POST\"} 1\n"
            "# HELP wait_seconds Waits.\n"
            "# TYPE wait_seconds histogram\n"
            "wait_seconds_bucket{le=\"0.5\"} 1\n"
            "wait_seconds_bucket{le=\"+Inf\"} 1\n"
            "wait_seconds_sum 0.25\n"
            "wait_seconds_count 1\n"
            "# HELP open Open things.\n"
            "# TYPE open gauge\n"
            "open 2\n");
}

TEST(ProcessFiguresTest, NameTheStandardFigures) {
  metrics::Writer writer;
  metrics::WriteProcessFigures(writer);
  const std::string& text = writer.Text();
  for (const char* name :
       {"process_cpu_seconds_total ", "process_resident_memory_bytes ",
        "process_start_time_seconds ", "process_open_fds ", "process_max_fds "}) {
    // The leading line break makes the name match only at the start of a line, so a mention in a
    // HELP or TYPE line does not count.
    EXPECT_NE(text.find(std::string("\n") + name), std::string::npos) << name;
  }
  // The start is a Unix time, before now and not long before.
  const std::string start = "\nprocess_start_time_seconds ";
  const double started = std::stod(text.substr(text.find(start) + start.size()));
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 600);
}

}  // namespace
