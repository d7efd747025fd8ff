#include "web/middleware/access_log.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/fd.h"
#include "base/local_time.h"
#include "web/middleware/quote.h"
#include "web/net/event_loop.h"

namespace web {
namespace {

std::size_t countChars(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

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

// A whole number with up to `digits` decimals of `unit`, trailing zeros dropped.
void appendFraction(std::string& out, std::uint64_t value, std::uint64_t unit, int digits) {
  out += std::to_string(value / unit);
  std::uint64_t rest = value % unit;
  if (rest == 0) return;
  std::string decimals(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, rest /= 10) {
    decimals[static_cast<std::size_t>(i)] = static_cast<char>('0' + rest % 10);
  }
  decimals.erase(decimals.find_last_not_of('0') + 1);
  out += '.';
  out += decimals;
}

std::string_view statusColor(int status) {
  if (status >= 200 && status <= 299) return "\x1b[97;42m";
  if (status >= 300 && status <= 399) return "\x1b[90;47m";
  if (status >= 400 && status <= 499) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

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
  return term == nullptr || std::string_view(term) != "dumb";
}

std::string FormatLatency(std::chrono::nanoseconds latency) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  if (latency > minutes(1)) latency -= latency % seconds(1);
  std::int64_t count = latency.count();
  if (count == 0) return "0s";
  std::string out;
  if (count < 0) out += '-';
  // Through unsigned arithmetic so the most negative value has a magnitude too.
  std::uint64_t ns =
      count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  if (ns < 1'000) {
    out += std::to_string(ns);
    out += "ns";
  } else if (ns < 1'000'000) {
    appendFraction(out, ns, 1'000, 3);
    out += "\u00b5s";
  } else if (ns < 1'000'000'000) {
    appendFraction(out, ns, 1'000'000, 6);
    out += "ms";
  } else {
    std::uint64_t secs = ns / 1'000'000'000;
    std::uint64_t hours = secs / 3600;
    std::uint64_t mins = secs / 60 % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (secs >= 60) out += std::to_string(mins) + "m";
    appendFraction(out, secs % 60 * 1'000'000'000 + ns % 1'000'000'000, 1'000'000'000, 9);
    out += 's';
  }
  return out;
}

std::string FormatAccessEntry(const AccessEntry& entry, bool colors) {
  std::string out;
  out.reserve(128 + entry.path.size() + entry.query.size());
  out += "[QUILLARY] ";
  out += base::FormatLogTime(entry.time);
  out += " |";
  if (colors) out += statusColor(entry.status);
  out += ' ';
  padLeft(out, std::to_string(entry.status), 3);
  out += ' ';
  if (colors) out += kReset;
  out += "| ";
  padLeft(out, FormatLatency(entry.latency), 13);
  out += " | ";
  padLeft(out, entry.clientAddress, 15);
  out += " |";
  if (colors) out += methodColor(entry.method);
  out += ' ';
  padRight(out, entry.method, 7);
  out += ' ';
  if (colors) out += kReset;
  out += ' ';
  if (entry.query.empty()) {
    AppendQuoted(out, entry.path);
  } else {
    std::string target;
    target.reserve(entry.path.size() + 1 + entry.query.size());
    target.append(entry.path).append("?").append(entry.query);
    AppendQuoted(out, target);
  }
  out += '\n';
  if (entry.errors != nullptr) {
    std::size_t number = 0;
    for (const std::string& error : *entry.errors) {
      std::array<char, 32> label{};
      std::snprintf(label.data(), label.size(), "Error #%02zu: ", ++number);
      out += label.data();
      out += error;
      out += '\n';
    }
  }
  return out;
}

Handler AccessLog(bool colors, int fd) {
  return [colors, fd](Context& ctx) {
    auto start = std::chrono::steady_clock::now();
    ctx.Next();
    AccessEntry entry;
    entry.latency = std::chrono::steady_clock::now() - start;
    entry.time = base::LocalNow();
    entry.status = ctx.Status();
    entry.clientAddress = ctx.ClientAddress();
    entry.method = ctx.Method();
    entry.path = ctx.Path();
    entry.query = ctx.RawQuery();
    entry.errors = &ctx.Errors();
    // A lost log line must not fail the request; there is nowhere to report it.
    net::WriteSoon(fd, FormatAccessEntry(entry, colors));
  };
}

}  // namespace web
