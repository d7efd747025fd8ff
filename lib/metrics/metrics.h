// Counters and histograms for figures counted on the request path.
//
// Each figure is kept in a few cells, each on a cache line of its own, and a
// thread adds to the cell of its own slot, so threads that count the same
// figure (the event loops, the blocking threads) never share a line that they
// write. A scrape adds the cells up. Values are exact: every cell is an
// integer; a histogram keeps its sum in nanoseconds.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

// How many cells a figure has; threads beyond this share cells, still correctly.
inline constexpr std::size_t kCells = 16;

// The cell slot of the calling thread, given out in the order threads first ask.
std::size_t CellOfThisThread();

// A count that only grows.
class Counter {
 public:
  void Add(std::uint64_t amount = 1) {
    cells_[CellOfThisThread()].value.fetch_add(amount, std::memory_order_relaxed);
  }
  std::uint64_t Value() const;

 private:
  struct alignas(64) cell {
    std::atomic<std::uint64_t> value{0};
  };
  std::array<cell, kCells> cells_{};
};

// Observations counted in buckets by their upper bounds (in seconds), with
// their count and sum, as Prometheus histograms are.
class Histogram {
 public:
  // `bounds` in increasing order; the +Inf bucket is implied.
  explicit Histogram(std::vector<double> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double seconds);
  void ObserveNanos(std::int64_t nanos);

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // per bound, then +Inf
    std::uint64_t count = 0;
    double sum = 0;  // seconds
  };
  Snapshot Take() const;
  const std::vector<double>& Bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::vector<std::int64_t> boundNanos_;
  // Per cell: one counter per bucket (+Inf last), the count, the sum in ns,
  // the cell padded to whole cache lines.
  std::size_t stride_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> values_;
};

// The request-duration buckets: 50 µs (a health check, a cached read) to 10 s.
std::vector<double> DurationBuckets();

// A label's name and value.
using Label = std::pair<std::string, std::string>;
using Labels = std::vector<Label>;

// Writes the text exposition format (version 0.0.4): a family's HELP and
// TYPE lines, then its samples.
class Writer {
 public:
  // `type` is "counter", "gauge" or "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, const Labels& labels, double value);
  void Sample(std::string_view name, const Labels& labels, std::uint64_t value);
  void Histogram(std::string_view name, const Labels& labels, const Histogram::Snapshot& snapshot,
                 std::span<const double> bounds);
  std::string& Text() { return text_; }

 private:
  void labels(const Labels& labels, const Label* extra);
  std::string text_;
};

// Writes a number as the format wants it: integers without a fraction,
// "+Inf", "NaN".
void AppendNumber(std::string& out, double value);
// Escapes a label value: backslash, double quote and newline.
void AppendLabelValue(std::string& out, std::string_view value);

// The figures of one process: families of counters and histograms made here,
// and collectors that write figures read at scrape time (gauges, counts kept
// elsewhere). A family's series are made on first use; each family is written
// whole, in the order of registration.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The counter of a family with these label values; the same object for the
  // same labels, valid as long as the registry. Any thread may call it.
  Counter& GetCounter(std::string_view name, std::string_view help, const Labels& labels = {});
  Histogram& GetHistogram(std::string_view name, std::string_view help, const Labels& labels,
                          const std::vector<double>& bounds);
  // Runs at every scrape, after the families made here, in the order added.
  void AddCollector(std::function<void(Writer&)> collect);

  std::string Scrape() const;

 private:
  struct series {
    Labels labels;
    std::unique_ptr<Counter> counter;
    std::unique_ptr<metrics::Histogram> histogram;
  };
  struct family {
    std::string name;
    std::string help;
    bool histogram = false;
    std::vector<std::unique_ptr<series>> members;
  };
  series& find(std::string_view name, std::string_view help, bool histogram, const Labels& labels,
               const std::vector<double>* bounds);

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<family>> families_;
  std::vector<std::function<void(Writer&)>> collectors_;
};

// Writes the standard process_* figures of this process: CPU seconds,
// resident and virtual memory, open and most descriptors, start time.
void WriteProcessFigures(Writer& writer);

}  // namespace metrics
