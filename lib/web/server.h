#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "web/router.h"

namespace web {

// Serves plain HTTP/1.1 on every local address (IPv6 and IPv4) of one port.
// Each connection is served on a thread of its own; threads that finish a
// connection wait for the next one instead of ending.
class Server {
 public:
  explicit Server(const Router& router);
  ~Server();

  // Opens the listening socket. Port 0 picks a free port.
  std::expected<void, std::string> Listen(std::uint16_t port);
  std::uint16_t Port() const;

  // Accepts and serves connections until Stop() is called.
  void Run();
  // Stops accepting; connections in progress are closed.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
