/*
 * Holds the steps of making a TCP connection that both kinds of Redis connection use, and the
 * wording of their errors. An endpoint becomes addresses through Resolve, which may block, or
 * through ParseNumericHost, which does not. StartConnect then begins a connection without waiting;
 * once the socket is writable, the caller must ask FinishConnect whether it succeeded.
 */
#include "redis/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace redis {

std::string Describe(const Endpoint& endpoint) {
  // A colon marks an IPv6 address, which is bracketed to set it apart from the port: ::1 with port
  // 6379 gives [::1]:6379.
  std::string host =
      endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]" : endpoint.host;
  return host + ":" + std::to_string(endpoint.port);
}

// The error number comes in by value, so building the text cannot disturb it by changing errno.
Error SystemError(Error::Kind kind, std::string_view doing, const Endpoint& endpoint, int error) {
  return Error{kind, std::string(doing) + " " + Describe(endpoint) + ": " +
                         std::system_category().message(error)};
}

std::expected<std::vector<SocketAddress>, Error> Resolve(const Endpoint& endpoint) {
  addrinfo hints{};
  // Without a socket type, getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(endpoint.port);
  // A numeric host first, so that an address costs no lookup.
  hints.ai_flags |= AI_NUMERICHOST;
  int status = ::getaddrinfo(endpoint.host.c_str(), service.c_str(), &hints, &found);
  // With AI_NUMERICHOST this status means that the host is not a written address; only then is it
  // looked up as a name, which may take long.
  if (status == EAI_NONAME) {
    hints.ai_flags &= ~AI_NUMERICHOST;
    status = ::getaddrinfo(endpoint.host.c_str(), service.c_str(), &hints, &found);
  }
  if (status != 0) {
    return std::unexpected(Error{Error::Kind::kUnavailable, "looking up " + Describe(endpoint) +
                                                                ": " + ::gai_strerror(status)});
  }
  std::vector<SocketAddress> addresses;
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    SocketAddress address;
    // Copied because the list is freed below.
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  return addresses;
}

// Makes no lookup, so it can run on an event loop. False means only that the host is no plain
// address; an IPv6 address with a zone, such as fe80::1%eth0, also has to go through Resolve.
bool ParseNumericHost(const Endpoint& endpoint, SocketAddress& address) {
  address = SocketAddress();
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  if (::inet_pton(AF_INET, endpoint.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(endpoint.port);
    address.length = sizeof *v4;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  if (::inet_pton(AF_INET6, endpoint.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(endpoint.port);
    address.length = sizeof *v6;
    return true;
  }
  return false;
}

std::expected<base::UniqueFd, Error> StartConnect(const SocketAddress& address,
                                                  const Endpoint& endpoint) {
  base::UniqueFd socket(
      ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.Valid()) {
    return std::unexpected(SystemError(Error::Kind::kUnavailable, "a socket for", endpoint, errno));
  }
  // EINPROGRESS is the usual result on a non-blocking socket: the connection is under way. Other
  // errors end the attempt, and the descriptor is closed on return.
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address.storage),
                address.length) != 0 &&
      errno != EINPROGRESS) {
    return std::unexpected(
        SystemError(Error::Kind::kUnavailable, "connecting to", endpoint, errno));
  }
  return socket;
}

std::expected<void, Error> FinishConnect(int fd, const Endpoint& endpoint) {
  int error = 0;
  socklen_t length = sizeof error;
  // A socket becomes writable when connecting ends, whether it worked or not; SO_ERROR tells
  // which. If the query itself fails, its own errno is reported.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0)
    return std::unexpected(
        SystemError(Error::Kind::kUnavailable, "connecting to", endpoint, error));
  // Turns off the delay that holds back small writes until earlier ones are acknowledged, which
  // would slow short commands. The result is ignored, as the connection works without it.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {};
}

}  // namespace redis
