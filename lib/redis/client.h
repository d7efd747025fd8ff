#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "net/event_loop.h"
#include "redis/error.h"
#include "redis/resp.h"
#include "redis/socket.h"
#include "redis/url.h"

namespace redis {

struct ClientOptions {
  // How long a call may wait for its answer, from the moment it is made; a
  // connection that has to be made first counts in the first call's time.
  std::chrono::milliseconds timeout{100};
  // After a failed connection the next attempt waits this long, doubling with
  // each failure in a row up to longestBackOff; calls fail at once meanwhile.
  std::chrono::milliseconds firstBackOff{100};
  std::chrono::milliseconds longestBackOff{1000};
};

// The connection of one event loop to Redis, used by that loop's fibers. Calls
// are pipelined: each is sent at once, many may be in flight, and the answers
// are matched to them in order. A call suspends its fiber, never the loop. The
// commands of one turn of the loop go out in one write, just before it waits.
//
// A call that has no answer within the time-out fails, and so does every other
// call in flight, since the connection is then taken for lost: it is closed,
// and made again on a later call after the back-off. The connection is made
// without blocking the loop (a name is looked up on the loop's blocking pool),
// logging in and selecting the database as the endpoint says.
class Client : public net::Watched {
 public:
  Client(net::EventLoop& loop, Endpoint endpoint, ClientOptions options = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the command and waits for its answer; called on a fiber of the loop.
  // An error answer of the server is an answer, not an Error.
  std::expected<Reply, Error> Call(std::span<const std::string_view> arguments);
  std::expected<Reply, Error> Call(std::initializer_list<std::string_view> arguments) {
    return Call(std::span<const std::string_view>(arguments.begin(), arguments.size()));
  }

  // When the last connection failed (the epoch of the steady clock when none has).
  std::chrono::steady_clock::time_point LastFailure() const { return failedAt_; }

  // Whether a connection is open or being made.
  bool Connected() const { return state_ != State::kClosed; }

  void Ready(std::uint32_t events) override;

 private:
  using Clock = std::chrono::steady_clock;
  enum class State { kClosed, kConnecting, kOpen };
  struct Waiter {
    std::optional<std::expected<Reply, Error>> outcome;
    std::function<void()> done;  // set while its fiber is suspended
  };
  struct Pending {
    Waiter* waiter;  // nullptr for the login's answers
    Clock::time_point deadline;
  };

  // Starts connecting; false when the attempt failed at once.
  void connect(Clock::time_point deadline);
  void finishConnecting();
  void send();
  // Sends what is queued once the loop's fibers of this turn have run.
  void planSend();
  void receive();
  void settle(Waiter& waiter, std::expected<Reply, Error> outcome);
  // Fails every call in flight with `error`, closes the connection and backs off.
  void fail(const Error& error);
  void armDeadline();
  void deadlinePassed();

  net::EventLoop& loop_;
  Endpoint endpoint_;
  ClientOptions options_;
  State state_ = State::kClosed;
  std::uint64_t attempt_ = 0;  // counts connections begun, so a late lookup can tell it is stale
  base::UniqueFd socket_;
  bool writable_ = false;
  bool sendPlanned_ = false;
  std::unique_ptr<ReplyReader> reader_;
  std::string out_;  // commands not yet sent
  std::deque<Pending> pending_;
  std::optional<net::EventLoop::Timer> deadline_;
  Clock::time_point retryAt_{};
  Error lastError_;
  Clock::time_point failedAt_{};
  std::chrono::milliseconds backOff_;
};

// One Client per event loop, made on the first call from each loop's fibers
// and kept by that loop until it is destroyed.
class LoopClients {
 public:
  explicit LoopClients(Endpoint endpoint, ClientOptions options = {});

  // The client of the loop this runs on, or nullptr when this is no loop's fiber.
  Client* ForCurrentLoop() const;

  const Endpoint& EndpointOf() const { return endpoint_; }

 private:
  Endpoint endpoint_;
  ClientOptions options_;
  std::uint64_t key_;
};

}  // namespace redis
