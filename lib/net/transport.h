#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/address.h"
#include "net/byte_sink.h"

namespace net {

// The bytes of one connection as its exchanges see them: a socket of the
// server, or bytes in memory in tests. Send and SendFile throw net::NetError
// when the connection fails.
class Transport : public ByteSink {
 public:
  // Reads what has arrived, up to `size` bytes, waiting until something has.
  // 0 at the end of the stream, -1 with errno set on an error.
  virtual ssize_t Receive(char* data, std::size_t size) = 0;
  // Like Receive, but -1 with errno EAGAIN when nothing has arrived.
  virtual ssize_t ReceiveNow(char* data, std::size_t size) = 0;
  // Ends the sending side; the client's bytes are still taken meanwhile.
  virtual void CloseSending() = 0;
  // Whether the exchange now waits for the rest of a request's head. Until
  // the head is in, the connection may be closed to make room for another:
  // the wait then ends as if the client had gone.
  virtual void SetAwaitingHead(bool /*waiting*/) {}
  // Once the exchanges have ended: up to `bytes` more request bytes may come,
  // to be read and dropped before the connection closes.
  virtual void DiscardUnread(std::uint64_t /*bytes*/) {}
  // The peer as "host:port", IPv6 hosts in brackets.
  virtual const std::string& Remote() const = 0;
  // The peer's address, learnt once for the connection: from Remote() unless
  // the connection has given it already.
  PeerAddress& Peer() {
    if (!peerKnown_) SetPeer(PeerAddress::FromRemote(Remote()));
    return peer_;
  }

 protected:
  void SetPeer(const PeerAddress& peer) {
    peer_ = peer;
    peerKnown_ = true;
  }

 private:
  PeerAddress peer_;
  bool peerKnown_ = false;
};

}  // namespace net
