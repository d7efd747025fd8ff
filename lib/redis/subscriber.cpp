/*
 * Keeps one channel subscribed from a thread of its own. For each connection run calls listen,
 * which opens it, subscribes, passes messages on and tests the link with PING until something
 * fails, then returns the reason. run closes the connection, reports the lost state and waits
 * before the next try, unless the reason was a stop. The handlers are called on that same thread.
 */
#include "redis/subscriber.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "base/fd.h"
#include "redis/blocking_connection.h"
#include "redis/resp.h"

namespace redis {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kFirstBackOff(100);
constexpr std::chrono::milliseconds kLongestBackOff(1000);

bool isPush(const Reply& reply, std::string_view kind, std::size_t size) {
  return reply.type == Reply::Type::kArray && reply.elements.size() == size &&
         reply.elements[0].Is(kind);
}

}  // namespace

struct Subscriber::Impl {
  Impl(Endpoint e, std::string c, Handlers h, Options o)
      : endpoint(std::move(e)),
        channel(std::move(c)),
        handlers(std::move(h)),
        options(o),
        stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        connection(endpoint, stop.Get(), true) {}

  void run();
  // One connection's life: subscribes and hands on messages until it fails.
  Error listen();
  // Reports changes only: a try that fails before SUBSCRIBE is confirmed calls no handler, since
  // listening was already false.
  void setState(bool now) {
    if (now == listening) return;
    listening = now;
    if (handlers.state) handlers.state(now);
  }
  // Waits `time` unless stopped first; false when stopped.
  bool rest(std::chrono::milliseconds time) {
    pollfd fd{stop.Get(), POLLIN, 0};
    return ::poll(&fd, 1, static_cast<int>(time.count())) == 0;
  }

  Endpoint endpoint;
  std::string channel;
  Handlers handlers;
  Options options;
  base::UniqueFd stop;
  BlockingConnection connection;
  bool listening = false;
  std::jthread thread;  // last: it uses everything above
};

Subscriber::Subscriber(Endpoint endpoint, std::string channel, Handlers handlers, Options options)
    : impl_(std::make_unique<Impl>(std::move(endpoint), std::move(channel), std::move(handlers),
                                   options)) {
  impl_->thread = std::jthread([impl = impl_.get()] { impl->run(); });
}

Subscriber::~Subscriber() {
  // Nothing in this class reads the eventfd, so once written it stays readable and also ends a
  // wait that begins later.
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(impl_->stop.Get(), &one, sizeof one);
  impl_->thread.join();
}

void Subscriber::Impl::run() {
  std::chrono::milliseconds backOff = kFirstBackOff;
  while (true) {
    const bool wasListening = listening;
    Error error = listen();
    connection.Close();
    setState(false);
    if (error.kind == Error::Kind::kStopped) return;
    if (wasListening || listening) backOff = kFirstBackOff;
    if (!rest(backOff)) return;
    // The waits double from 100 to 200, 400 and 800 ms; the cap then gives 1000 instead of 1600.
    backOff = std::min(backOff * 2, kLongestBackOff);
  }
}

Error Subscriber::Impl::listen() {
  if (auto opened = connection.Open(Clock::now() + options.connectTimeout); !opened) {
    return opened.error();
  }
  std::string command;
  AppendCommand(command, {"SUBSCRIBE", channel});
  // One deadline covers both the sending and the confirmation, so other replies in between cannot
  // stretch the wait.
  const auto subscribeDeadline = Clock::now() + options.connectTimeout;
  if (auto sent = connection.Send(command, subscribeDeadline); !sent) return sent.error();
  while (true) {
    auto reply = connection.Read(subscribeDeadline);
    if (!reply) return reply.error();
    if (reply->IsError()) return Error{Error::Kind::kUnavailable, "SUBSCRIBE: " + reply->text};
    if (isPush(*reply, "subscribe", 3)) break;
  }
  setState(true);

  std::string ping;
  AppendCommand(ping, {"PING"});
  auto nextPing = Clock::now() + options.pingInterval;
  std::optional<Clock::time_point> pongDeadline;
  while (true) {
    // Both times are checked before each read, so a steady flow of messages can neither put off a
    // PING nor hide a missing pong.
    const auto now = Clock::now();
    if (pongDeadline && now >= *pongDeadline) {
      return Error{Error::Kind::kTimeout, "PING not answered in time"};
    }
    if (!pongDeadline && now >= nextPing) {
      // One PING at a time: the next one is due an interval after this one.
      nextPing = now + options.pingInterval;
      // With an interval of 10 s and a deadline of 3 s, a PING sent at 10 s must be answered by 13
      // s, and the next is due at 20 s.
      pongDeadline = now + options.pingDeadline;
      if (auto sent = connection.Send(ping, *pongDeadline); !sent) return sent.error();
    }
    auto reply = connection.Read(pongDeadline ? *pongDeadline : nextPing);
    if (!reply) {
      // Such a time-out only means that a PING is due or its answer is late; the top of the loop
      // tells which.
      if (reply.error().kind == Error::Kind::kTimeout) continue;
      return reply.error();
    }
    if (isPush(*reply, "message", 3)) {
      // While the handler runs, this thread reads nothing and sends no PING, so it should return
      // quickly.
      if (handlers.message) handlers.message(reply->elements[2].text);
    } else if (isPush(*reply, "pong", 2)) {
      // On a subscribed connection the answer to PING is an array of "pong" and a payload, not the
      // status PONG.
      pongDeadline.reset();
    } else if (reply->IsError()) {
      return Error{Error::Kind::kUnavailable, reply->text};
    }
  }
}

}  // namespace redis
