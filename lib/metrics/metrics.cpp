/*
 * Counts events and durations in per-thread cells and turns them into Prometheus text. A counting
 * thread adds to its own slot with relaxed atomics and takes no lock; Value and Take sum the slots
 * when read. Registry creates series under its mutex and hands out references that counting code
 * can keep. Scrape walks the families, passes their totals through Writer, then lets the
 * collectors add to the same text.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace metrics {

namespace {

// Counters per 64-byte cache line: 8.
constexpr std::size_t kLine = 64 / sizeof(std::uint64_t);

std::atomic<std::size_t> nextCell{0};

}  // namespace

// Slots go round: with 16 cells, the 17th thread to ask shares slot 0 with the first. A thread
// keeps its slot for life, so the shared number is touched once per thread.
std::size_t CellOfThisThread() {
  thread_local const std::size_t cell = nextCell.fetch_add(1, std::memory_order_relaxed) % kCells;
  return cell;
}

// The cells are read one after another while others may add, so the total can miss an addition in
// progress; the next read has it.
std::uint64_t Counter::Value() const {
  std::uint64_t total = 0;
  for (const cell& c : cells_) total += c.value.load(std::memory_order_relaxed);
  return total;
}

Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)) {
  // Bounds are compared as whole nanoseconds, so 0.00005 s is exactly 50000 and no binary fraction
  // blurs the edge of a bucket.
  for (double bound : bounds_) boundNanos_.push_back(std::llround(bound * 1e9));
  // Buckets and +Inf, the count, the sum; rounded up to whole lines.
  std::size_t used = bounds_.size() + 3;
  // The 17 bounds of DurationBuckets need 20 counters, which round up to 24, or three lines, per
  // cell.
  stride_ = (used + kLine - 1) / kLine * kLine;
  // Over-allocated by one line, so that the first cell can start on a line of its own.
  values_ = std::make_unique<std::atomic<std::uint64_t>[]>(stride_ * kCells + kLine);
  for (std::size_t i = 0; i < stride_ * kCells + kLine; ++i) values_[i] = 0;
}

void Histogram::Observe(double seconds) {
  // Negative durations count as 0. So does NaN, because std::max returns its first argument when
  // the comparison is false.
  ObserveNanos(std::llround(std::max(0.0, seconds) * 1e9));
}

namespace {

// The first counter on a line boundary: an address 16 bytes past one skips 48 bytes, or 6
// counters, and an aligned one skips none. At most 7 are skipped, within the spare line allocated.
// Observing and taking must both start here to see the same cells.
std::atomic<std::uint64_t>* alignedStart(std::atomic<std::uint64_t>* values) {
  auto address = reinterpret_cast<std::uintptr_t>(values);
  std::size_t skip = (64 - address % 64) % 64 / sizeof(std::uint64_t);
  return values + skip;
}

}  // namespace

void Histogram::ObserveNanos(std::int64_t nanos) {
  nanos = std::max<std::int64_t>(nanos, 0);
  std::atomic<std::uint64_t>* cell = alignedStart(values_.get()) + CellOfThisThread() * stride_;
  // The first bound not below the value, so bounds are inclusive as `le` demands: with
  // DurationBuckets, 100000 ns goes to the 0.0001 bucket and 100001 ns to the next. Above the last
  // bound the index is that of +Inf.
  std::size_t bucket =
      std::lower_bound(boundNanos_.begin(), boundNanos_.end(), nanos) - boundNanos_.begin();
  const std::size_t buckets = bounds_.size() + 1;
  cell[bucket].fetch_add(1, std::memory_order_relaxed);
  cell[buckets].fetch_add(1, std::memory_order_relaxed);
  cell[buckets + 1].fetch_add(static_cast<std::uint64_t>(nanos), std::memory_order_relaxed);
}

// Adds up each bucket over all cells, then makes running totals: buckets of 2, 1 and 3 become 2, 3
// and 6, and the count is 6. The sum is read separately, so during an observation it may differ
// from the buckets by that one value.
Histogram::Snapshot Histogram::Take() const {
  const std::size_t buckets = bounds_.size() + 1;
  Snapshot snapshot;
  snapshot.cumulative.assign(buckets, 0);
  std::uint64_t sumNanos = 0;
  const std::atomic<std::uint64_t>* start = alignedStart(values_.get());
  for (std::size_t c = 0; c < kCells; ++c) {
    const std::atomic<std::uint64_t>* cell = start + c * stride_;
    for (std::size_t b = 0; b < buckets; ++b) {
      snapshot.cumulative[b] += cell[b].load(std::memory_order_relaxed);
    }
    sumNanos += cell[buckets + 1].load(std::memory_order_relaxed);
  }
  // The count is the +Inf bucket, so that a scrape that races an observation
  // still shows a count equal to its last bucket.
  for (std::size_t b = 1; b < buckets; ++b) snapshot.cumulative[b] += snapshot.cumulative[b - 1];
  snapshot.count = snapshot.cumulative.back();
  // Divided only here, so that the cells are added as integers without rounding.
  snapshot.sum = static_cast<double>(sumNanos) / 1e9;
  return snapshot;
}

std::vector<double> DurationBuckets() {
  return {0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
          0.05,    0.1,    0.25,    0.5,    1,     2.5,    5,     10};
}

// NaN and the infinities go first, as neither can be cast to an integer. The 1e15 limit keeps the
// cast within the range of long long.
void AppendNumber(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else if (value == std::floor(value) && std::fabs(value) < 1e15) {
    out += std::to_string(static_cast<long long>(value));
  } else {
    char buffer[64];
    // Plain decimals for the usual range ("0.0005", not "5e-04"), the shortest
    // that reads back as the same number.
    double size = std::fabs(value);
    auto format =
        size >= 1e-6 && size < 1e15 ? std::chars_format::fixed : std::chars_format::general;
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, format);
    out.append(buffer, error == std::errc() ? end : buffer);
  }
}

void AppendLabelValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// Only backslash and newline are escaped: help text stands unquoted to the end of its line, so a
// double quote is no delimiter there.
void Writer::Family(std::string_view name, std::string_view type, std::string_view help) {
  text_.append("# HELP ").append(name).append(" ");
  for (char c : help) {
    if (c == '\\') {
      text_ += "\\\\";
    } else if (c == '\n') {
      text_ += "\\n";
    } else {
      text_ += c;
    }
  }
  text_.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Without labels no braces are written. `extra` comes last, which gives, for example,
// {path="/a",le="0.5"}.
void Writer::labels(const Labels& labels, const Label* extra) {
  if (labels.empty() && !extra) return;
  text_ += '{';
  bool first = true;
  auto one = [&](const Label& label) {
    if (!first) text_ += ',';
    first = false;
    text_.append(label.first).append("=\"");
    AppendLabelValue(text_, label.second);
    text_ += '"';
  };
  for (const Label& label : labels) one(label);
  if (extra) one(*extra);
  text_ += '}';
}

void Writer::Sample(std::string_view name, const Labels& labels, double value) {
  text_.append(name);
  this->labels(labels, nullptr);
  text_ += ' ';
  AppendNumber(text_, value);
  text_ += '\n';
}

// Integers don't pass through double, which would round counts above 2^53.
void Writer::Sample(std::string_view name, const Labels& labels, std::uint64_t value) {
  text_.append(name);
  this->labels(labels, nullptr);
  text_.append(" ").append(std::to_string(value)).append("\n");
}

// Writes one line more than there are bounds, the last with le="+Inf", so the snapshot must come
// from a histogram with these same bounds: `cumulative` is indexed up to bounds.size().
void Writer::Histogram(std::string_view name, const Labels& labels,
                       const Histogram::Snapshot& snapshot, std::span<const double> bounds) {
  std::string bucket = std::string(name) + "_bucket";
  for (std::size_t b = 0; b <= bounds.size(); ++b) {
    std::string le;
    AppendNumber(le, b < bounds.size() ? bounds[b] : INFINITY);
    Label extra{"le", le};
    text_.append(bucket);
    this->labels(labels, &extra);
    text_.append(" ").append(std::to_string(snapshot.cumulative[b])).append("\n");
  }
  Sample(std::string(name) + "_sum", labels, snapshot.sum);
  Sample(std::string(name) + "_count", labels, snapshot.count);
}

// Finds or makes a series with the lock held throughout, so two threads asking for the same one
// get the same object. Help and kind are taken from the call that makes the family, the bounds
// from the one that makes the series. Labels match only in the same order. `bounds` may be null
// only for a counter.
Registry::series& Registry::find(std::string_view name, std::string_view help, bool histogram,
                                 const Labels& labels, const std::vector<double>* bounds) {
  std::lock_guard lock(mutex_);
  family* found = nullptr;
  for (auto& f : families_) {
    if (f->name == name) found = f.get();
  }
  if (!found) {
    families_.push_back(std::make_unique<family>());
    found = families_.back().get();
    found->name = name;
    found->help = help;
    found->histogram = histogram;
  }
  for (auto& member : found->members) {
    if (member->labels == labels) return *member;
  }
  auto made = std::make_unique<series>();
  made->labels = labels;
  if (histogram) {
    made->histogram = std::make_unique<metrics::Histogram>(*bounds);
  } else {
    made->counter = std::make_unique<Counter>();
  }
  found->members.push_back(std::move(made));
  // The reference stays valid after the lock is released: the vectors hold pointers, so their
  // growth moves no series, and none is ever removed.
  return *found->members.back();
}

// Each call locks and searches the families; code that counts often can keep the reference
// instead.
Counter& Registry::GetCounter(std::string_view name, std::string_view help, const Labels& labels) {
  return *find(name, help, false, labels, nullptr).counter;
}

Histogram& Registry::GetHistogram(std::string_view name, std::string_view help,
                                  const Labels& labels, const std::vector<double>& bounds) {
  return *find(name, help, true, labels, &bounds).histogram;
}

void Registry::AddCollector(std::function<void(Writer&)> collect) {
  std::lock_guard lock(mutex_);
  collectors_.push_back(std::move(collect));
}

std::string Registry::Scrape() const {
  Writer writer;
  std::vector<std::function<void(Writer&)>> collectors;
  {
    std::lock_guard lock(mutex_);
    // Copied so that they can run after the unlock. A collector may then use this registry itself,
    // whose mutex is not recursive; what it registers shows up in the next scrape.
    collectors = collectors_;
    for (const auto& f : families_) {
      writer.Family(f->name, f->histogram ? "histogram" : "counter", f->help);
      for (const auto& member : f->members) {
        if (f->histogram) {
          writer.Histogram(f->name, member->labels, member->histogram->Take(),
                           member->histogram->Bounds());
        } else {
          writer.Sample(f->name, member->labels, member->counter->Value());
        }
      }
    }
  }
  // Outside the lock: a collector may take locks of its own that counting code holds.
  for (const auto& collect : collectors) collect(writer);
  return std::move(writer.Text());
}

}  // namespace metrics
