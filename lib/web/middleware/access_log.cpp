/*
 * Times each request around the rest of its handler chain, then writes one log entry for it. The
 * handler made by accessLog fills an AccessEntry from the Context once the chain has returned and
 * hands it to an EntryFormat, which appends to the string net::WriteSoonWith supplies. The text
 * format, AppendAccessEntry, builds aligned columns from the append helpers, which write straight
 * into the output and pad by characters, not bytes.
 */
#include "web/middleware/access_log.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/fd.h"
#include "base/local_time.h"
#include "net/event_loop.h"
#include "net/turn_clock.h"
#include "web/middleware/quote.h"

namespace web {
namespace {

// Counts UTF-8 characters by passing over continuation bytes (10xxxxxx): "12.5µs" takes 7 bytes
// but counts 6, so the micro sign does not shift the column.
std::size_t countChars(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

// Pads what was appended to `out` since `start` with blanks in front, up to
// `width` characters.
void padFrom(std::string& out, std::size_t start, std::size_t width) {
  std::size_t n = countChars(std::string_view(out).substr(start));
  if (n < width) out.insert(start, width - n, ' ');
}

// Text wider than `width` is written whole and pushes the later columns to the right; nothing is
// cut.
void padLeft(std::string& out, std::string_view text, std::size_t width) {
  std::size_t n = countChars(text);
  if (n < width) out.append(width - n, ' ');
  out.append(text);
}

void padRight(std::string& out, std::string_view text, std::size_t width) {
  std::size_t n = countChars(text);
  out.append(text);
  if (n < width) out.append(width - n, ' ');
}

void appendNumber(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the buffer always suffices and `ec` needs no check.
  std::array<char, 24> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), end);
}

// A whole number with up to `digits` decimals of `unit`, trailing zeros dropped.
void appendFraction(std::string& out, std::uint64_t value, std::uint64_t unit, int digits) {
  // `unit` has to be ten to the power of `digits`: 12'500 with unit 1'000 and 3 digits gives 12
  // and "500", trimmed to "12.5".
  appendNumber(out, value / unit);
  std::uint64_t rest = value % unit;
  // Past this point at least one decimal is not zero, which is what stops the trimming loop below.
  if (rest == 0) return;
  std::array<char, 12> decimals{};
  auto size = static_cast<std::size_t>(digits);
  // Filled from the right so that leading zeros survive: 1'050 leaves a rest of 50, written "050",
  // and comes out as "1.05".
  for (std::size_t i = size; i-- > 0; rest /= 10) {
    decimals[i] = static_cast<char>('0' + rest % 10);
  }
  while (decimals[size - 1] == '0') --size;
  out += '.';
  out.append(decimals.data(), size);
}

void appendLatency(std::string& out, std::chrono::nanoseconds latency) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  if (latency > minutes(1)) latency -= latency % seconds(1);
  std::int64_t count = latency.count();
  if (count == 0) {
    out += "0s";
    return;
  }
  if (count < 0) out += '-';
  // Through unsigned arithmetic so the most negative value has a magnitude too.
  std::uint64_t ns =
      count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  if (ns < 1'000) {
    appendNumber(out, ns);
    out += "ns";
  } else if (ns < 1'000'000) {
    appendFraction(out, ns, 1'000, 3);
    out += "\u00b5s";
  } else if (ns < 1'000'000'000) {
    appendFraction(out, ns, 1'000'000, 6);
    out += "ms";
  } else {
    std::uint64_t secs = ns / 1'000'000'000;
    // 3'723 seconds give 1 hour, 62 % 60 = 2 minutes and 3 seconds: "1h2m3s".
    std::uint64_t hours = secs / 3600;
    std::uint64_t mins = secs / 60 % 60;
    if (hours > 0) {
      appendNumber(out, hours);
      out += 'h';
    }
    // Tests the total rather than `mins`, so that a full hour still shows its zero minutes, as in
    // "1h0m0s".
    if (secs >= 60) {
      appendNumber(out, mins);
      out += 'm';
    }
    appendFraction(out, secs % 60 * 1'000'000'000 + ns % 1'000'000'000, 1'000'000'000, 9);
    out += 's';
  }
}

// White on red is the fallback: it covers 5xx, but also 1xx and any number outside the ranges
// tested.
std::string_view statusColor(int status) {
  if (status >= 200 && status <= 299) return "\x1b[97;42m";
  if (status >= 300 && status <= 399) return "\x1b[90;47m";
  if (status >= 400 && status <= 499) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

// Names are compared case-sensitively; an unlisted method gets the plain reset code and so no
// colour.
std::string_view methodColor(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  return "\x1b[0m";
}

constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

bool ShouldColor(int fd) {
  if (::isatty(fd) != 1) return false;
  const char* term = std::getenv("TERM");
  // An unset TERM counts as able to show colours; null is tested first because a string_view
  // cannot be built from it.
  return term == nullptr || std::string_view(term) != "dumb";
}

std::string FormatLatency(std::chrono::nanoseconds latency) {
  std::string out;
  appendLatency(out, latency);
  return out;
}

void AppendAccessEntry(std::string& out, const AccessEntry& entry, bool colors) {
  out += "[QUILLARY] ";
  base::AppendLogTime(out, entry.time);
  out += " |";
  if (colors) out += statusColor(entry.status);
  out += ' ';
  // Taken after the colour code, so that its bytes do not count towards the width, and as an
  // offset because `out` may already hold earlier entries.
  std::size_t start = out.size();
  std::array<char, 12> status{};
  auto [statusEnd, ec] = std::to_chars(status.data(), status.data() + status.size(), entry.status);
  out.append(status.data(), statusEnd);
  padFrom(out, start, 3);
  out += ' ';
  if (colors) out += kReset;
  out += "| ";
  start = out.size();
  appendLatency(out, entry.latency);
  padFrom(out, start, 13);
  out += " | ";
  padLeft(out, entry.clientAddress, 15);
  out += " |";
  if (colors) out += methodColor(entry.method);
  out += ' ';
  padRight(out, entry.method, 7);
  out += ' ';
  if (colors) out += kReset;
  out += ' ';
  out += '"';
  AppendEscaped(out, entry.path);
  if (!entry.query.empty()) {
    out += '?';
    AppendEscaped(out, entry.query);
  }
  out += '"';
  out += '\n';
  if (entry.errors != nullptr) {
    std::size_t number = 0;
    for (const std::string& error : *entry.errors) {
      std::array<char, 32> label{};
      // Numbers start at 1 with at least two digits, "Error #01: "; the buffer has room for a
      // 20-digit count.
      std::snprintf(label.data(), label.size(), "Error #%02zu: ", ++number);
      out += label.data();
      out += error;
      out += '\n';
    }
  }
}

std::string FormatAccessEntry(const AccessEntry& entry, bool colors) {
  std::string out;
  out.reserve(128 + entry.path.size() + entry.query.size());
  AppendAccessEntry(out, entry, colors);
  return out;
}

namespace {

// Runs the rest of the chain and writes its entry with `format`; the finishing
// time, the request's id and the user agent only when `withDetails`, since the
// text entry has no place for them.
Handler accessLog(EntryFormat format, bool withDetails, int fd) {
  return [format = std::move(format), withDetails, fd](Context& ctx) {
    auto start = std::chrono::steady_clock::now();
    // An exception leaving Next would skip everything below and the entry with it; Recovery,
    // placed behind this handler, turns failures into a normal return.
    ctx.Next();
    AccessEntry entry;
    entry.latency = std::chrono::steady_clock::now() - start;
    // On an event loop, the second in which the loop woke for this turn.
    std::time_t now = net::TurnSecond();
    // A negative second means there is no loop turn to take the time from, so the clock is read
    // instead.
    entry.time = now < 0 ? base::LocalNow() : base::LocalTime(now);
    entry.status = ctx.Status();
    entry.clientAddress = ctx.ClientAddress();
    entry.method = ctx.Method();
    entry.path = ctx.Path();
    entry.query = ctx.RawQuery();
    entry.bytes = ctx.IsHead() ? 0 : ctx.Written();
    if (withDetails) {
      entry.finished = std::chrono::system_clock::now();
      entry.requestId = ctx.RequestId();
      entry.userAgent = ctx.Header("User-Agent");
    }
    // Borrowed from the context, and the lambda below captures `entry` by reference, so formatting
    // has to happen before this handler returns.
    entry.errors = &ctx.Errors();
    // A lost log line must not fail the request; there is nowhere to report it.
    net::WriteSoonWith(fd, [&](std::string& out) { format(out, entry); });
  };
}

}  // namespace

// A caller's format may read any field, so the details are always gathered for it.
Handler AccessLogWith(EntryFormat format, int fd) { return accessLog(std::move(format), true, fd); }

Handler AccessLog(bool colors, int fd) {
  return accessLog([colors](std::string& out,
                            const AccessEntry& entry) { AppendAccessEntry(out, entry, colors); },
                   false, fd);
}

}  // namespace web
