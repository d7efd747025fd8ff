#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "web/context.h"

namespace web {

// The bytes of one connection as its exchanges see them: a socket of the
// server, or bytes in memory in tests. Send and SendFile throw web::NetError
// when the connection fails.
class Transport : public ResponseWriter {
 public:
  // Reads what has arrived, up to `size` bytes, waiting until something has.
  // 0 at the end of the stream, -1 with errno set on an error.
  virtual ssize_t Receive(char* data, std::size_t size) = 0;
  // Like Receive, but -1 with errno EAGAIN when nothing has arrived.
  virtual ssize_t ReceiveNow(char* data, std::size_t size) = 0;
  // Ends the sending side; the client's bytes are still taken meanwhile.
  virtual void CloseSending() = 0;
  // The peer as "host:port", IPv6 hosts in brackets.
  virtual const std::string& Remote() const = 0;
};

}  // namespace web
