#pragma once

#include <memory>
#include <string>

#include "redis/url.h"

namespace redis {

// Publishes messages on one channel from a thread and a connection of its own.
// Messages are sent in the order given; a message that Redis did not take (no
// connection, an error, no answer within a second) is sent again, before any
// later one, until it is taken. A message whose answer was lost may so arrive
// twice, never out of order.
class Publisher {
 public:
  Publisher(Endpoint endpoint, std::string channel);
  // Stops and joins; what is still queued is dropped.
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Queues the message; never blocks on Redis.
  void Publish(std::string message);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace redis
