#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "net/fiber.h"
#include "net/transport.h"

namespace net {

class Connection;
class EventLoop;

// Where a connection stands in one of its loop's lists. The links live in the
// connection, so that filing it costs no allocation.
struct ListLinks {
  Connection* previous = nullptr;
  Connection* next = nullptr;
  bool filed = false;
};

// Connections in the order they were filed (or last moved to the back),
// linked through one of their ListLinks.
class ConnectionList {
 public:
  explicit ConnectionList(ListLinks Connection::*links) : links_(links) {}

  Connection* Front() const { return front_; }
  Connection* Next(Connection& connection) const;
  // Files the connection at the back, or moves it there.
  void MoveToBack(Connection& connection);
  void Remove(Connection& connection);

 private:
  ListLinks Connection::*links_;
  Connection* front_ = nullptr;
  Connection* back_ = nullptr;
};

// An accepted connection of an event loop. Its requests are served on a fiber
// that the loop starts when bytes arrive; between requests it holds no fiber.
// Reads and writes suspend the fiber until the socket is ready.
class Connection : public Transport {
 public:
  // `peer` is the address that accepting it gave.
  Connection(EventLoop& loop, int fd, const sockaddr_in6& peer);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int Fd() const { return fd_; }
  const std::string& Remote() const override { return remote_; }

  // A read or write that would block suspends the fiber until the socket is ready.
  ssize_t Receive(char* data, std::size_t size) override;
  ssize_t ReceiveNow(char* data, std::size_t size) override;
  void Send(std::string_view bytes) override;
  void SendPieces(std::span<const std::string_view> pieces) override;
  void SendFile(int fd, std::uint64_t offset, std::uint64_t length) override;
  void CloseSending() override;
  void SetAwaitingHead(bool waiting) override;
  void DiscardUnread(std::uint64_t bytes) override;

 private:
  friend class EventLoop;
  enum class Wait { kNothing, kReadable, kWritable, kBlockingWork };
  void wait(Wait what);
  // After a send that failed: whether to try again, as after an interrupt or
  // a full socket buffer (which is then waited for).
  bool sendAgain();

  EventLoop& loop_;
  int fd_;
  std::string remote_;
  // Bytes may have arrived since a read last came back short. A new connection
  // is read at once: its request has mostly come with it.
  bool readable_ = true;
  bool writable_ = true;
  // Whether epoll reports on the socket: only from the first wait on, so that
  // a connection answered and closed at once costs no registration.
  bool watched_ = false;
  Wait waiting_ = Wait::kNothing;
  std::unique_ptr<Fiber> fiber_;
  bool keepOpen_ = false;  // what the fiber's last run decided
  bool closed_ = false;
  // Between requests, or with its fiber waiting for the rest of a head: the
  // connection may be closed to admit a new one when descriptors run out.
  bool awaitingHead_ = false;
  bool evicted_ = false;  // closed for a new connection while its fiber waits
  ListLinks silentLinks_;
  // After its last answer: request bytes still to read and drop before the
  // close, so that a client still sending gets the answer, not a reset.
  std::uint64_t unreadLeft_ = 0;
  bool lingering_ = false;
  std::chrono::steady_clock::time_point lingerEnd_;
  ListLinks lingerLinks_;
  std::list<Connection>::iterator place_;
  // Connections open in the whole process, over all loops: the descriptor
  // limit is the process's.
  inline static std::atomic<std::size_t> openInProcess_{0};
};

}  // namespace net
