/*
 * Replaces the uninformative number at the end of a connect message with a cause, taken from the
 * time already waited or else from a second, throwaway connect. Messages with another ending
 * return at once and cost no extra connection.
 */
#include "sqldb/connect_cause.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/fd.h"

namespace sqldb {
namespace {

constexpr std::string_view kInProgress = "(115)";
constexpr int kProbeMs = 1000;

// The errno with which a TCP connect to host:port fails now; 0 when it works.
int connectErrno(const std::string& host, unsigned port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  // Resolver failures have codes of their own, not errno values, so they are all reported as an
  // unreachable host.
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return EHOSTUNREACH;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
  base::UniqueFd socket(::socket(
      found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol));
  if (socket.Get() < 0) return errno;
  if (::connect(socket.Get(), found->ai_addr, found->ai_addrlen) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  pollfd wait{socket.Get(), POLLOUT, 0};
  int ready = ::poll(&wait, 1, kProbeMs);
  if (ready == 0) return ETIMEDOUT;
  if (ready < 0) return errno;
  // A ready socket only means that the connect has ended; SO_ERROR says how.
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

}  // namespace

std::string WithConnectCause(std::string message, const std::string& host, unsigned port,
                             std::chrono::steady_clock::duration waited,
                             std::chrono::steady_clock::duration timeout) {
  if (!message.ends_with(kInProgress)) return message;
  int cause = waited >= timeout ? ETIMEDOUT : connectErrno(host, port);
  // The server accepts connections by now, so the earlier cause can't be told.
  if (cause == 0) return message;
  std::array<char, 128> text{};
  message.resize(message.size() - kInProgress.size());
  // Uses the returned pointer, since the GNU strerror_r may leave the buffer untouched.
  message += "(" + std::to_string(cause) + ": " + strerror_r(cause, text.data(), text.size()) + ")";
  return message;
}

}  // namespace sqldb
