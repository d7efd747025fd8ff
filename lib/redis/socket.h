#pragma once

#include <sys/socket.h>

#include <expected>
#include <string>
#include <vector>

#include "base/fd.h"
#include "redis/error.h"
#include "redis/url.h"

namespace redis {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// The addresses of the endpoint's host. A numeric host is read without a name
// lookup; a name is looked up, which may block the caller.
std::expected<std::vector<SocketAddress>, Error> Resolve(const Endpoint& endpoint);

// The endpoint's host as an address when it is written as one (IPv4 or IPv6),
// with its port; false for a name.
bool ParseNumericHost(const Endpoint& endpoint, SocketAddress& address);

// A non-blocking TCP socket whose connect to `address` has begun (or ended).
std::expected<base::UniqueFd, Error> StartConnect(const SocketAddress& address,
                                                  const Endpoint& endpoint);

// Once a connecting socket is writable: whether the connect succeeded. Turns
// Nagle's delay off on success, since commands are small and waited for.
std::expected<void, Error> FinishConnect(int fd, const Endpoint& endpoint);

// "host:port", IPv6 hosts in brackets.
std::string Describe(const Endpoint& endpoint);

// The message of a system error, with what was being done and with whom.
Error SystemError(Error::Kind kind, std::string_view doing, const Endpoint& endpoint, int error);

}  // namespace redis
