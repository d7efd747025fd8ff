#include "web/middleware/recovery.h"

#include <boost/stacktrace.hpp>
#include <cerrno>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/fd.h"
#include "base/local_time.h"
#include "net/error.h"

namespace web {
namespace {

// Header lines whose values are never written to a log; these are written
// under this spelling of their name.
constexpr std::string_view kCredentialHeaders[] = {"Authorization", "Proxy-Authorization", "Cookie",
                                                   "Set-Cookie"};
// Any other header whose name holds one of these words is taken to carry a
// credential too.
constexpr std::string_view kCredentialWords[] = {"token",     "secret", "key",     "password",
                                                 "passwd",    "auth",   "session", "credential",
                                                 "signature", "access", "csrf",    "jwt"};

// How a masked header line names its header, or nullopt when it is not masked.
std::optional<std::string_view> maskedName(std::string_view name) {
  for (std::string_view credential : kCredentialHeaders) {
    if (base::EqualsIgnoreCase(name, credential)) return credential;
  }
  for (std::string_view word : kCredentialWords) {
    if (base::ContainsIgnoreCase(name, word)) return name;
  }
  return std::nullopt;
}

// Appends `text` with its control bytes, 7-bit (but the tab) and 8-bit
// (0x80 to 0x9f), written as "\x" and two hexadecimal digits, so that the
// entry cannot steer the terminal that shows it.
void appendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || (byte >= 0x7f && byte <= 0x9f)) {
      out += "\\x";
      out += base::kLowerHexDigits[byte >> 4];
      out += base::kLowerHexDigits[byte & 15];
    } else {
      out += c;
    }
  }
}

std::mutex& entryLock() {
  static std::mutex lock;
  return lock;
}

// Two blank lines, red from here on, and the local time.
std::string entryPrefix(const std::tm& local) {
  return "\n\n\x1b[31m" + base::FormatEntryTime(local) + " ";
}

void writeEntry(int fd, const std::string& entry) {
  std::lock_guard guard(entryLock());
  // Nothing more can be done when standard error itself fails.
  base::WriteAll(fd, entry);
}

// The entry of the text log: red, time-stamped, the trace or the request's head.
std::string textEntry(Context& ctx, const RecoveredFailure& failure) {
  std::tm local = base::LocalNow();
  std::string entry = entryPrefix(local);
  if (failure.brokenConnection) {
    entry += failure.message;
    entry += '\n';
    entry += FormatRequestHead(ctx.Req());
  } else {
    entry += "[Recovery] ";
    entry += base::FormatLogTime(local);
    entry += " panic recovered:\n";
    entry += failure.message;
    entry += '\n';
    entry += boost::stacktrace::to_string(*failure.trace);
  }
  entry += "\x1b[0m\n";
  return entry;
}

void recoverOrdinary(Context& ctx, int fd, const RecoveryFormat& format, std::string_view message,
                     const boost::stacktrace::stacktrace& trace) {
  writeEntry(fd, format(ctx, {.message = message, .trace = &trace}));
  // Before the answer has started this makes it a 500 with an empty body and
  // the headers set so far; after, the status already sent stands on the wire
  // and 500 is what the access log reports.
  ctx.SetStatus(500);
  ctx.Abort();
}

void recoverBroken(Context& ctx, int fd, const RecoveryFormat& format, const std::string& error) {
  writeEntry(fd, format(ctx, {.brokenConnection = true, .message = error}));
  ctx.MarkBroken();
  ctx.AddError(error);
  ctx.Abort();
}

}  // namespace

bool IsBrokenConnection(const net::NetError& error) {
  return error.SystemError() == EPIPE || error.SystemError() == ECONNRESET;
}

std::string FormatRequestHead(const http::Request& request) {
  std::string out;
  appendEscaped(out, request.method);
  out += ' ';
  appendEscaped(out, request.target);
  out += request.version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
  for (const http::HeaderView& field : request.headers) {
    if (std::optional<std::string_view> masked = maskedName(field.name)) {
      appendEscaped(out, *masked);
      out += ": *\r\n";
    } else {
      appendEscaped(out, field.name);
      out += ": ";
      appendEscaped(out, field.value);
      out += "\r\n";
    }
  }
  out += "\r\n";
  return out;
}

Handler RecoveryWith(RecoveryFormat format, int fd) {
  return [format = std::move(format), fd](Context& ctx) {
    try {
      ctx.Next();
    } catch (const net::NetError& e) {
      if (IsBrokenConnection(e)) {
        recoverBroken(ctx, fd, format, e.what());
      } else {
        recoverOrdinary(ctx, fd, format, e.what(), e.Trace());
      }
    } catch (const base::Error& e) {
      recoverOrdinary(ctx, fd, format, e.what(), e.Trace());
    } catch (const std::exception& e) {
      // No trace of the throw site was kept; the handler's own is the closest.
      recoverOrdinary(ctx, fd, format, e.what(), boost::stacktrace::stacktrace());
    } catch (const char* text) {
      recoverOrdinary(ctx, fd, format, text != nullptr ? text : "",
                      boost::stacktrace::stacktrace());
    } catch (const std::string& text) {
      recoverOrdinary(ctx, fd, format, text, boost::stacktrace::stacktrace());
    } catch (...) {
      recoverOrdinary(ctx, fd, format, "unknown exception", boost::stacktrace::stacktrace());
    }
  };
}

Handler Recovery(int fd) { return RecoveryWith(textEntry, fd); }

}  // namespace web
