/*
 * Moves a connection's bytes between its socket and the fiber serving it, suspending the fiber
 * where a socket call would block. The flags readable_ and writable_ remember whether a call is
 * worth trying; the transfer methods clear them when the socket is drained or full, and wait()
 * then gives control back until the fiber is resumed. Sending loops until everything is written or
 * throws NetError, whereas receiving returns -1 and leaves the reason in errno. ConnectionList
 * threads connections into lists through links stored in the connections themselves, and the
 * loop's silent_ list is kept in order of last activity by the receiving side.
 */
#include "net/connection.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "net/address.h"
#include "net/error.h"
#include "net/event_loop.h"

namespace net {

namespace {

// The address of a peer that the listening socket sees in IPv4-in-IPv6 form
// when it is IPv4; its zone is not part of it.
boost::asio::ip::address peerAddressOf(const sockaddr_in6& peer) {
  boost::asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), &peer.sin6_addr, bytes.size());
  return boost::asio::ip::address_v6(bytes);
}

// "host:port" of a peer, IPv6 hosts in brackets, IPv4 peers written as IPv4.
std::string remoteAddressOf(const boost::asio::ip::address& address, const sockaddr_in6& peer) {
  ShortText host = StandardText(address);
  std::array<char, 8> port{};
  auto [end, ec] = std::to_chars(port.data(), port.data() + port.size(), ntohs(peer.sin6_port));
  // IPv4 comes out in dotted decimal, so a colon can only mean IPv6.
  bool v6 = host.View().find(':') != std::string_view::npos;
  std::string remote;
  // The extra 3 are two brackets and a colon: "[::1]:8080" takes 3 + 3 + 4 = 10 characters.
  remote.reserve(host.View().size() + (v6 ? 3 : 1) + static_cast<std::size_t>(end - port.data()));
  if (v6) remote += '[';
  remote += host.View();
  if (v6) remote += ']';
  remote += ':';
  remote.append(port.data(), end);
  return remote;
}

}  // namespace

Connection* ConnectionList::Next(Connection& connection) const { return (connection.*links_).next; }

// Appends a connection, or moves one already listed: A, B, C becomes B, C, A when A is moved. The
// filed mark is needed because a list's sole member has two null links, just like an unlisted
// connection.
void ConnectionList::MoveToBack(Connection& connection) {
  ListLinks& links = connection.*links_;
  if (links.filed) {
    if (back_ == &connection) return;
    Remove(connection);
  }
  links.previous = back_;
  links.next = nullptr;
  links.filed = true;
  if (back_) {
    (back_->*links_).next = &connection;
  } else {
    front_ = &connection;
  }
  back_ = &connection;
}

// Does nothing for an unlisted connection, so callers need not check first. A missing neighbour
// means the connection was at that end, and front_ or back_ is moved instead.
void ConnectionList::Remove(Connection& connection) {
  ListLinks& links = connection.*links_;
  if (!links.filed) return;
  if (links.previous) {
    (links.previous->*links_).next = links.next;
  } else {
    front_ = links.next;
  }
  if (links.next) {
    (links.next->*links_).previous = links.previous;
  } else {
    back_ = links.previous;
  }
  links = ListLinks();
}

Connection::Connection(EventLoop& loop, int fd, const sockaddr_in6& peer) : loop_(loop), fd_(fd) {
  boost::asio::ip::address address = peerAddressOf(peer);
  remote_ = remoteAddressOf(address, peer);
  SetPeer(PeerAddress(address));
}

Connection::~Connection() {
  if (fd_ < 0) return;
  ::close(fd_);
  // Relaxed order is enough for a plain count that guards no other data. A connection without a
  // descriptor returns above and leaves the count alone.
  openInProcess_.fetch_sub(1, std::memory_order_relaxed);
}

void Connection::wait(Wait what) {
  // Blocking work does not depend on the socket, so only the other waits need it watched.
  if (what != Wait::kBlockingWork && !loop_.watch(*this)) throw NetError("epoll_ctl", errno);
  // Set before suspending, so that it tells what the fiber waits for while it sleeps.
  waiting_ = what;
  Fiber::Suspend();
  waiting_ = Wait::kNothing;
}

ssize_t Connection::ReceiveNow(char* data, std::size_t size) {
  // Tested before readable_, so that an evicted connection reports an error that ends Receive, not
  // EAGAIN, which would suspend it again.
  if (evicted_) {
    errno = ECONNABORTED;
    return -1;
  }
  // Edge-triggered epoll reports whatever arrives after a short read, so until
  // it does the socket is known to be empty: asking it again would only cost a
  // system call that fails, as it would between the requests of a connection.
  if (!readable_) {
    errno = EAGAIN;
    return -1;
  }
  while (true) {
    // With room for 4096 bytes, getting 300 clears readable_; getting all 4096 leaves it set, as
    // more may be waiting.
    ssize_t n = ::recv(fd_, data, size, 0);
    if (n >= 0) {
      // A short read took all that had arrived; the end of the stream stays
      // readable, as every later read finds it at once.
      if (n > 0 && static_cast<std::size_t>(n) < size) readable_ = false;
      // Each arrival while a head is awaited moves the connection to the back, leaving those
      // silent longest at the front.
      if (n > 0 && awaitingHead_) loop_.silent_.MoveToBack(*this);
      return n;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) readable_ = false;
    return -1;
  }
}

ssize_t Connection::Receive(char* data, std::size_t size) {
  while (true) {
    if (!readable_) wait(Wait::kReadable);
    ssize_t n = ReceiveNow(data, size);
    if (n >= 0 || errno != EAGAIN) return n;
  }
}

// Decides from errno whether a failed send is to be repeated, so it must come directly after the
// call. An interrupted call is retried at once; a full socket clears writable_, which makes the
// caller's next pass wait.
bool Connection::sendAgain() {
  if (errno == EINTR) return true;
  if (errno != EAGAIN) return false;
  writable_ = false;
  return true;
}

void Connection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!writable_) wait(Wait::kWritable);
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE, which would
    // by default end the process.
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (sendAgain()) continue;
      throw NetError("write", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void Connection::SendPieces(std::span<const std::string_view> pieces) {
  std::array<iovec, 4> vectors;
  if (pieces.size() > vectors.size()) {
    // More pieces than the fixed array holds go to the base class's version.
    Transport::SendPieces(pieces);
    return;
  }
  std::size_t count = 0;
  for (std::string_view piece : pieces) {
    if (!piece.empty()) vectors[count++] = {const_cast<char*>(piece.data()), piece.size()};
  }
  iovec* next = vectors.data();
  while (count > 0) {
    if (!writable_) wait(Wait::kWritable);
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = count;
    ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (sendAgain()) continue;
      throw NetError("write", errno);
    }
    auto left = static_cast<std::size_t>(sent);
    // Skips what was sent in full: with pieces of 10, 20 and 30 bytes and 25 sent, the first is
    // dropped and the second continues at its byte 15 with 5 left.
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
}

// Ends only the outgoing direction; the peer's bytes can still be received.
void Connection::CloseSending() { ::shutdown(fd_, SHUT_WR); }

void Connection::SetAwaitingHead(bool waiting) {
  awaitingHead_ = waiting;
  if (waiting) {
    loop_.silent_.MoveToBack(*this);
  } else {
    loop_.silent_.Remove(*this);
  }
}

void Connection::DiscardUnread(std::uint64_t bytes) { unreadLeft_ = bytes; }

void Connection::SendFile(int fd, std::uint64_t offset, std::uint64_t length) {
  off_t position = static_cast<off_t>(offset);
  while (length > 0) {
    if (!writable_) wait(Wait::kWritable);
    std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 30));
    // sendfile advances position itself and leaves the file descriptor's own offset untouched.
    ssize_t sent = ::sendfile(fd_, fd, &position, piece);
    if (sent < 0) {
      if (sendAgain()) continue;
      throw NetError("sendfile", errno);
    }
    // Zero means the file has no bytes at this position; without the throw, length would never
    // shrink and the loop would not end.
    if (sent == 0) throw NetError("sendfile: the file ended early");
    length -= static_cast<std::uint64_t>(sent);
  }
}

}  // namespace net
