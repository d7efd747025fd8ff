#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "web/router.h"

namespace web {

// Serves plain HTTP/1.1 on every local address (IPv6 and IPv4) of one port.
// One event loop runs for each CPU the process may use; each request runs on a
// fiber of its connection's loop, and work that may block runs on a pool of
// `blockingThreads` threads (see RunBlocking).
class Server {
 public:
  static constexpr std::size_t kDefaultBlockingThreads = 16;

  // The router and the settings must outlive the server.
  Server(const Router& router, const HandlerSettings& settings,
         std::size_t blockingThreads = kDefaultBlockingThreads);
  ~Server();

  // Opens the listening socket. Port 0 picks a free port.
  std::expected<void, std::string> Listen(std::uint16_t port);
  std::uint16_t Port() const;

  // Accepts and serves connections until Stop() is called.
  void Run();
  // Stops accepting; connections in progress are closed. Any thread may call it.
  void Stop();
  // Stops accepting and closes idle connections; requests in progress are
  // answered, and Run() returns once their connections have closed. Stop()
  // after it closes what is still open. Any thread may call it.
  void Drain();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
