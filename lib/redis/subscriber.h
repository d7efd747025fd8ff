#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "redis/url.h"

namespace redis {

struct SubscriberOptions {
  std::chrono::milliseconds pingInterval{250};
  std::chrono::milliseconds pingDeadline{1000};
  // How long connecting, logging in and subscribing may take.
  std::chrono::milliseconds connectTimeout{500};
};

// Listens to one channel on a thread and a connection of its own: logs in and
// selects the database as the endpoint says, subscribes, and sends a PING on the
// subscribed connection every pingInterval. A lost connection is made again
// after a short back-off (100 ms, doubling up to 1 s).
class Subscriber {
 public:
  struct Handlers {
    // Each message on the channel, in order. Runs on the subscriber's thread.
    std::function<void(std::string_view message)> message;
    // True once SUBSCRIBE is confirmed; false when the connection is lost or a
    // PING is not answered within pingDeadline. Runs on the subscriber's thread,
    // only when the state changes.
    std::function<void(bool listening)> state;
  };
  // Declared outside the class so that it can be a default argument here.
  using Options = SubscriberOptions;

  Subscriber(Endpoint endpoint, std::string channel, Handlers handlers, Options options = {});
  // Stops and joins.
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace redis
