/*
 * Queues commands from many fibers onto one socket and hands the answers back in the order the
 * commands were queued. Call appends to out_ and pending_ together and suspends its fiber; the
 * loop then drives the rest through Ready, the planned send and one timer. Each answer takes the
 * front of pending_, so the two queues must stay in step, with the login's entries first. Every
 * failure goes through fail, which empties both queues and sets the back-off. The state has no
 * lock, because a client is used only on its own loop.
 */
#include "redis/client.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "net/fiber.h"

namespace redis {

Client::Client(net::EventLoop& loop, Endpoint endpoint, ClientOptions options)
    : loop_(loop),
      endpoint_(std::move(endpoint)),
      options_(options),
      backOff_(options.firstBackOff) {}

// The timer and the watch both refer to this object, so they must go before it does.
Client::~Client() {
  if (deadline_) loop_.Cancel(*deadline_);
  if (socket_.Valid()) loop_.Unwatch(socket_.Get());
}

std::expected<Reply, Error> Client::Call(std::span<const std::string_view> arguments) {
  const auto now = Clock::now();
  const auto deadline = now + options_.timeout;
  if (state_ == State::kClosed) {
    if (now < retryAt_) {
      return std::unexpected(
          Error{Error::Kind::kBackingOff, "no connection, retrying soon: " + lastError_.message});
    }
    connect(deadline);
    // A failed attempt has already set lastError_. If the lookup outlasted its own attempt and a
    // newer one is under way, the call joins that one's queue instead.
    if (state_ == State::kClosed) return std::unexpected(lastError_);
  }
  // Lives on the fiber's stack while pending_ points to it, so an entry may leave the queue only
  // by being settled.
  Waiter waiter;
  AppendCommand(out_, arguments);
  pending_.push_back(Pending{&waiter, deadline});
  armDeadline();
  // While connecting, the command just waits in out_ behind the login; Ready sends both once the
  // socket is open.
  if (state_ == State::kOpen) planSend();
  if (!waiter.outcome) {
    loop_.Await([&waiter](std::function<void()> done) { waiter.done = std::move(done); });
  }
  // Whoever woke the fiber settled the call first.
  if (!waiter.outcome.has_value())
    return std::unexpected(Error{Error::Kind::kStopped, "woken unsettled"});
  return std::move(*waiter.outcome);
}

void Client::connect(Clock::time_point deadline) {
  const std::uint64_t attempt = ++attempt_;
  state_ = State::kConnecting;
  reader_ = std::make_unique<ReplyReader>();
  out_.clear();
  const int answers = AppendLogin(out_, endpoint_);
  // Entries without a waiter take up the login's answers, so that the first call does not get one
  // of them. With two login answers, the third answer goes to the first call.
  for (int i = 0; i < answers; ++i) pending_.push_back(Pending{nullptr, deadline});
  armDeadline();

  std::expected<std::vector<SocketAddress>, Error> addresses;
  SocketAddress numeric;
  if (ParseNumericHost(endpoint_, numeric)) {
    addresses = std::vector<SocketAddress>{numeric};
  } else if (net::Fiber::Current()) {
    // A name lookup may take long: it runs on the blocking pool while this
    // fiber waits. Calls made meanwhile queue behind the login.
    loop_.Offload([&] { addresses = Resolve(endpoint_); });
    // The state alone is not enough: after a time-out another call may have begun a new attempt,
    // which is also connecting, and this lookup must not touch its socket.
    if (attempt != attempt_ || state_ != State::kConnecting) return;  // timed out meanwhile
  } else {
    addresses = Resolve(endpoint_);
  }
  if (!addresses) {
    fail(addresses.error());
    return;
  }
  auto socket = StartConnect(addresses->front(), endpoint_);
  if (!socket) {
    fail(socket.error());
    return;
  }
  socket_ = std::move(*socket);
  writable_ = false;
  if (!loop_.Watch(socket_.Get(), *this)) {
    fail(SystemError(Error::Kind::kUnavailable, "watching the connection to", endpoint_, errno));
  }
}

// Writing comes first because it also completes the connection, which reading needs. Errors and
// hang-ups count for both sides, so that the connect check or recv finds the cause.
void Client::Ready(std::uint32_t events) {
  if (!socket_.Valid()) return;
  if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
    writable_ = true;
    if (state_ == State::kConnecting) finishConnecting();
    if (state_ == State::kOpen && !out_.empty()) send();
  }
  if (state_ == State::kOpen && (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP))) receive();
}

void Client::finishConnecting() {
  if (auto connected = FinishConnect(socket_.Get(), endpoint_); !connected) {
    fail(connected.error());
    return;
  }
  state_ = State::kOpen;
}

void Client::planSend() {
  if (sendPlanned_) return;
  sendPlanned_ = true;
  loop_.BeforeWaiting([this] {
    sendPlanned_ = false;
    // Checked again, since the connection may have failed between planning and running.
    if (state_ == State::kOpen && !out_.empty()) send();
  });
}

void Client::send() {
  std::size_t sent = 0;
  while (writable_ && sent < out_.size()) {
    const ssize_t n = ::send(socket_.Get(), out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN) {
      // The unsent rest stays in out_ until Ready reports the socket writable again.
      writable_ = false;
    } else if (errno != EINTR) {
      fail(SystemError(Error::Kind::kUnavailable, "sending to", endpoint_, errno));
      return;
    }
  }
  out_.erase(0, sent);
}

void Client::receive() {
  char buffer[16384];
  while (socket_.Valid()) {
    const ssize_t n = ::recv(socket_.Get(), buffer, sizeof buffer, 0);
    if (n == 0) {
      fail(Error{Error::Kind::kUnavailable, Describe(endpoint_) + " closed the connection"});
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      fail(SystemError(Error::Kind::kUnavailable, "reading from", endpoint_, errno));
      return;
    }
    reader_->Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    while (true) {
      auto next = reader_->Next();
      if (!next) {
        fail(Error{Error::Kind::kProtocol, Describe(endpoint_) + ": " + next.error()});
        return;
      }
      if (!*next) break;
      if (pending_.empty()) {
        fail(Error{Error::Kind::kProtocol,
                   Describe(endpoint_) + " sent an answer nobody asked for"});
        return;
      }
      Pending front = pending_.front();
      // Removed before it is settled, so that a later fail cannot settle the same waiter twice.
      pending_.pop_front();
      // Any answer resets the wait, even a refused login, so repeated refusals are each retried
      // after firstBackOff.
      backOff_ = options_.firstBackOff;  // the server answers
      if (front.waiter) {
        settle(*front.waiter, std::move(**next));
      } else if ((*next)->IsError()) {
        // The server's words never hold the password.
        fail(Error{Error::Kind::kUnavailable,
                   "logging in to " + Describe(endpoint_) + ": " + (*next)->text});
        return;
      }
    }
    if (static_cast<std::size_t>(n) < sizeof buffer) return;  // took all that had come
  }
}

void Client::settle(Waiter& waiter, std::expected<Reply, Error> outcome) {
  waiter.outcome = std::move(outcome);
  if (waiter.done) {
    // Moved out first: the waiter is on the fiber's stack and may be gone once the fiber runs on.
    std::function<void()> done = std::move(waiter.done);
    done();
  }
}

void Client::fail(const Error& error) {
  lastError_ = error;
  failedAt_ = Clock::now();
  if (socket_.Valid()) {
    loop_.Unwatch(socket_.Get());
    socket_ = base::UniqueFd();
  }
  state_ = State::kClosed;
  out_.clear();
  reader_.reset();
  if (deadline_) {
    loop_.Cancel(*deadline_);
    deadline_.reset();
  }
  retryAt_ = Clock::now() + backOff_;
  // With the default options, failures in a row wait 100, 200, 400, 800 and then 1000 ms each.
  backOff_ = std::min(backOff_ * 2, options_.longestBackOff);
  std::deque<Pending> failed;
  // Taken out whole before any fiber is woken, so that a call made by a woken fiber finds the
  // closed state and is not failed along with the old ones.
  failed.swap(pending_);
  for (Pending& pending : failed) {
    if (pending.waiter) settle(*pending.waiter, std::unexpected(error));
  }
}

// One timer serves the whole queue and is not moved when the front is answered. With calls at 0
// and 60 ms and a 100 ms time-out, it fires at 100 even if the first was answered, finds the
// second due at 160 and is armed again.
void Client::armDeadline() {
  if (deadline_ || pending_.empty()) return;
  deadline_ = loop_.Arm(pending_.front().deadline, [this] { deadlinePassed(); });
}

void Client::deadlinePassed() {
  deadline_.reset();
  // Answers may have come in this same turn of the loop, before their events
  // were handled: they are taken first.
  if (state_ == State::kOpen) receive();
  if (pending_.empty()) return;
  if (pending_.front().deadline > Clock::now()) {
    armDeadline();
    return;
  }
  // One late call fails them all: answers are matched by order alone, so an abandoned one would
  // shift every answer after it.
  fail(Error{Error::Kind::kTimeout, "no answer from " + Describe(endpoint_) + " within " +
                                        std::to_string(options_.timeout.count()) + " ms"});
}

LoopClients::LoopClients(Endpoint endpoint, ClientOptions options)
    : endpoint_(std::move(endpoint)), options_(options), key_(net::EventLoop::NewLocalKey()) {}

Client* LoopClients::ForCurrentLoop() const {
  net::EventLoop* loop = net::EventLoop::Current();
  if (!loop || !net::Fiber::Current()) return nullptr;
  // The client sits in the loop's own slot for key_, so threads sharing this object never share a
  // client. The slot's shared_ptr still destroys it as a Client.
  std::shared_ptr<void>& local = loop->Local(key_);
  if (!local) local = std::make_shared<Client>(*loop, endpoint_, options_);
  return static_cast<Client*>(local.get());
}

}  // namespace redis
