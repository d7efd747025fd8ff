/*
 * Runs one non-blocking socket for a single thread, with poll as the only place where a deadline
 * or a stop ends a wait. Open makes the socket and the reader, then logs in through the same Send
 * and Read that callers use afterwards. Send waits once the kernel takes no more bytes, and Read
 * once no whole answer is buffered. A failed Open leaves the connection closed, while Send and
 * Read leave the socket as it is, so closing after their errors is up to the caller.
 */
#include "redis/blocking_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "redis/socket.h"

namespace redis {

BlockingConnection::BlockingConnection(Endpoint endpoint, int stopFd, bool dropLongAnswers)
    : endpoint_(std::move(endpoint)), stopFd_(stopFd), dropLongAnswers_(dropLongAnswers) {}

void BlockingConnection::Close() {
  socket_ = base::UniqueFd();
  // Half-read answers belong to the old byte stream, so the reader goes with the socket.
  reader_.reset();
  filter_.reset();
}

std::expected<void, Error> BlockingConnection::waitFor(short events, Clock::time_point deadline) {
  while (true) {
    // Rounded up: with 0.4 ms left, rounding down would give 0 and report the time-out early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return std::unexpected(
          Error{Error::Kind::kTimeout, "no answer from " + Describe(endpoint_) + " in time"});
    }
    pollfd fds[2] = {{socket_.Get(), events, 0}, {stopFd_, POLLIN, 0}};
    // A negative stopFd_ leaves only the socket in the set. Longer waits are cut to a minute,
    // which fits poll's int, and the loop goes on with the time left.
    const int ready =
        ::poll(fds, stopFd_ >= 0 ? 2 : 1, static_cast<int>(std::min<long>(left, 60'000)));
    if (ready < 0 && errno != EINTR) {
      return std::unexpected(
          SystemError(Error::Kind::kUnavailable, "waiting for", endpoint_, errno));
    }
    if (ready <= 0) continue;
    // When both descriptors are ready, the stop wins.
    if (stopFd_ >= 0 && fds[1].revents != 0)
      return std::unexpected(Error{Error::Kind::kStopped, "stopping"});
    // An error or a hang-up counts as ready too; the socket call that follows then reports it.
    if (fds[0].revents != 0) return {};
  }
}

std::expected<void, Error> BlockingConnection::Open(Clock::time_point deadline) {
  Close();
  auto addresses = Resolve(endpoint_);
  if (!addresses) return std::unexpected(addresses.error());
  Error last{Error::Kind::kUnavailable, "no address for " + Describe(endpoint_)};
  for (const SocketAddress& address : *addresses) {
    auto socket = StartConnect(address, endpoint_);
    if (!socket) {
      last = socket.error();
      continue;
    }
    socket_ = std::move(*socket);
    auto writable = waitFor(POLLOUT, deadline);
    if (!writable) {
      Close();
      // A stop ends the whole attempt, while other failures move on to the next address under the
      // same deadline.
      if (writable.error().kind == Error::Kind::kStopped) return writable;
      last = Error{Error::Kind::kTimeout, "connecting to " + Describe(endpoint_) + " timed out"};
      continue;
    }
    if (auto connected = FinishConnect(socket_.Get(), endpoint_); !connected) {
      Close();
      last = connected.error();
      continue;
    }
    break;
  }
  if (!socket_.Valid()) return std::unexpected(last);
  reader_ = std::make_unique<ReplyReader>();
  if (dropLongAnswers_) filter_ = std::make_unique<LongAnswerFilter>();
  std::string login;
  const int answers = AppendLogin(login, endpoint_);
  if (answers == 0) return {};
  if (auto sent = Send(login, deadline); !sent) {
    Close();
    return sent;
  }
  // Each login answer is read here, since one left over would be taken for the answer to a later
  // command.
  for (int i = 0; i < answers; ++i) {
    auto reply = Read(deadline);
    if (!reply) {
      Close();
      return std::unexpected(reply.error());
    }
    if (reply->IsError()) {
      Close();
      // The server's words never hold the password.
      return std::unexpected(Error{Error::Kind::kUnavailable,
                                   "logging in to " + Describe(endpoint_) + ": " + reply->text});
    }
  }
  return {};
}

std::expected<void, Error> BlockingConnection::Send(std::string_view bytes,
                                                    Clock::time_point deadline) {
  while (!bytes.empty()) {
    // The kernel may take only part: of 10 bytes it may accept 6, and the next round sends the
    // other 4. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
    const ssize_t sent = ::send(socket_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      return std::unexpected(
          SystemError(Error::Kind::kUnavailable, "sending to", endpoint_, errno));
    }
    if (auto writable = waitFor(POLLOUT, deadline); !writable) return writable;
  }
  return {};
}

std::expected<Reply, Error> BlockingConnection::Read(Clock::time_point deadline) {
  while (true) {
    // The buffer comes before the wait because one recv can bring several answers. Bytes of an
    // unfinished answer stay in the reader over a time-out, so a later Read completes it.
    auto next = reader_->Next();
    if (!next)
      return std::unexpected(
          Error{Error::Kind::kProtocol, Describe(endpoint_) + ": " + next.error()});
    if (std::optional<Reply>& reply = *next; reply.has_value()) return std::move(*reply);
    if (auto readable = waitFor(POLLIN, deadline); !readable)
      return std::unexpected(readable.error());
    char buffer[16384];
    const ssize_t got = ::recv(socket_.Get(), buffer, sizeof buffer, 0);
    if (got > 0) {
      std::string_view bytes(buffer, static_cast<std::size_t>(got));
      if (!filter_) {
        reader_->Feed(bytes);
        continue;
      }
      auto passed = filter_->Take(bytes);
      if (!passed) {
        return std::unexpected(
            Error{Error::Kind::kProtocol, Describe(endpoint_) + ": " + passed.error()});
      }
      reader_->Feed(*passed);
    } else if (got == 0) {
      return std::unexpected(
          Error{Error::Kind::kUnavailable, Describe(endpoint_) + " closed the connection"});
    } else if (errno != EINTR && errno != EAGAIN) {
      return std::unexpected(
          SystemError(Error::Kind::kUnavailable, "reading from", endpoint_, errno));
    }
  }
}

}  // namespace redis
