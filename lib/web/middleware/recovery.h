#pragma once

#include <string>

#include "net/error.h"
#include "web/context.h"

namespace web {

// Engine-wide middleware, second in every chain: catches every exception thrown
// behind it, writes an entry to `fd` and answers the request, so that the
// process and the other requests go on.
Handler Recovery(int fd = 2);

// Whether a failed socket operation says that the client has gone away: the
// peer closed (EPIPE) or reset (ECONNRESET) the connection.
bool IsBrokenConnection(const net::NetError& error);

// The request line and header lines, each ended by CRLF, then an empty line.
// The values of headers that carry credentials are written as "*", and control
// bytes as "\x" and two hexadecimal digits.
std::string FormatRequestHead(const http::Request& request);

}  // namespace web
