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

  // What the loops and the blocking pool hold and have done; any thread may ask.
  struct Figures {
    std::size_t open = 0;  // connections
    std::size_t idle = 0;  // open connections without a request in progress
    std::uint64_t accepted = 0;
    std::uint64_t evicted = 0;  // closed for a new one when descriptors ran out
    std::uint64_t fibers = 0;
    std::size_t blockingBusy = 0;
    std::size_t blockingQueued = 0;
  };
  Figures Count();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
