#pragma once

#include <boost/stacktrace.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "net/error.h"
#include "web/context.h"

namespace web {

// What the recovery caught: an ordinary exception (its message and stack
// trace) or a broken connection (the failed operation's text; the request's
// head is FormatRequestHead's).
struct RecoveredFailure {
  bool brokenConnection = false;
  std::string_view message;
  const boost::stacktrace::stacktrace* trace = nullptr;  // for an ordinary one
};

// Makes the whole entry written for a failure of the request `ctx`.
using RecoveryFormat = std::function<std::string(Context& ctx, const RecoveredFailure& failure)>;

// Engine-wide middleware, second in every chain: catches every exception thrown
// behind it, writes an entry to `fd` and answers the request, so that the
// process and the other requests go on.
Handler Recovery(int fd = 2);
// The same with entries made by `format`.
Handler RecoveryWith(RecoveryFormat format, int fd = 2);

// Whether a failed socket operation says that the client has gone away: the
// peer closed (EPIPE) or reset (ECONNRESET) the connection.
bool IsBrokenConnection(const net::NetError& error);

// The request line and header lines, each ended by CRLF, then an empty line.
// The values of headers that carry credentials are written as "*", and control
// bytes as "\x" and two hexadecimal digits.
std::string FormatRequestHead(const http::Request& request);

}  // namespace web
