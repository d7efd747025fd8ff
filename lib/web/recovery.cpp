#include "web/recovery.h"

#include <array>
#include <boost/stacktrace.hpp>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>

#include "tmpl/template_set.h"
#include "web/access_log.h"
#include "web/ascii.h"
#include "web/error.h"

namespace web {
namespace {

// Header lines whose values are never written to a log.
constexpr std::string_view kCredentialHeaders[] = {"Authorization", "Proxy-Authorization",
                                                   "Cookie"};

std::mutex& entryLock() {
  static std::mutex lock;
  return lock;
}

// "2026/12/20 03:13:29 ", local time.
std::string entryPrefix(const std::tm& local) {
  std::array<char, 64> buf{};
  std::snprintf(buf.data(), buf.size(), "\n\n\x1b[31m%04d/%02d/%02d %02d:%02d:%02d ",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec);
  return buf.data();
}

void writeEntry(int fd, const std::string& entry) {
  std::lock_guard guard(entryLock());
  // Nothing more can be done when standard error itself fails.
  WriteAll(fd, entry);
}

void recoverOrdinary(Context& ctx, int fd, std::string_view message,
                     const boost::stacktrace::stacktrace& trace) {
  std::tm local = LocalNow();
  std::string entry = entryPrefix(local);
  entry += "[Recovery] ";
  entry += FormatLogTime(local);
  entry += " panic recovered:\n";
  entry += message;
  entry += '\n';
  entry += boost::stacktrace::to_string(trace);
  entry += "\x1b[0m\n";
  writeEntry(fd, entry);
  // Before the answer has started this makes it a 500 with an empty body and
  // the headers set so far; after, the status already sent stands on the wire
  // and 500 is what the access log reports.
  ctx.SetStatus(500);
  ctx.Abort();
}

void recoverBroken(Context& ctx, int fd, const std::string& error) {
  std::string entry = entryPrefix(LocalNow());
  entry += error;
  entry += '\n';
  entry += FormatRequestHead(ctx.Req());
  entry += "\x1b[0m\n";
  writeEntry(fd, entry);
  ctx.MarkBroken();
  ctx.AddError(error);
  ctx.Abort();
}

}  // namespace

bool IsBrokenConnection(std::string_view error) {
  return ContainsIgnoreCase(error, "broken pipe") ||
         ContainsIgnoreCase(error, "connection reset by peer");
}

std::string FormatRequestHead(const Request& request) {
  std::string out;
  out += request.method;
  out += ' ';
  out += request.target;
  out += request.version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
  for (const HeaderField& field : request.headers) {
    std::optional<std::string_view> masked;
    for (std::string_view name : kCredentialHeaders) {
      if (EqualsIgnoreCase(field.name, name)) masked = name;
    }
    if (masked) {
      out += *masked;
      out += ": *\r\n";
    } else {
      out += field.name;
      out += ": ";
      out += field.value;
      out += "\r\n";
    }
  }
  out += "\r\n";
  return out;
}

Handler Recovery(int fd) {
  return [fd](Context& ctx) {
    try {
      ctx.Next();
    } catch (const NetError& e) {
      if (IsBrokenConnection(e.what())) {
        recoverBroken(ctx, fd, e.what());
      } else {
        recoverOrdinary(ctx, fd, e.what(), e.Trace());
      }
    } catch (const Error& e) {
      recoverOrdinary(ctx, fd, e.what(), e.Trace());
    } catch (const tmpl::Error& e) {
      recoverOrdinary(ctx, fd, e.what(), e.Trace());
    } catch (const std::exception& e) {
      // No trace of the throw site was kept; the handler's own is the closest.
      recoverOrdinary(ctx, fd, e.what(), boost::stacktrace::stacktrace());
    } catch (const char* text) {
      recoverOrdinary(ctx, fd, text != nullptr ? text : "", boost::stacktrace::stacktrace());
    } catch (const std::string& text) {
      recoverOrdinary(ctx, fd, text, boost::stacktrace::stacktrace());
    } catch (...) {
      recoverOrdinary(ctx, fd, "unknown exception", boost::stacktrace::stacktrace());
    }
  };
}

}  // namespace web
