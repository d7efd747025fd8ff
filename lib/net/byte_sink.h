#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace net {

// Where a connection's outgoing bytes go: its socket, or a buffer in tests.
// The calls throw net::NetError when the connection fails.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void Send(std::string_view bytes) = 0;
  // Sends the pieces one after another, skipping empty ones; a socket takes
  // them in one call, so they need not be copied together first.
  virtual void SendPieces(std::span<const std::string_view> pieces) {
    for (std::string_view piece : pieces) {
      if (!piece.empty()) Send(piece);
    }
  }
  virtual void SendFile(int fd, std::uint64_t offset, std::uint64_t length) = 0;
};

}  // namespace net
