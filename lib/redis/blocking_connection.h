#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "redis/error.h"
#include "redis/long_answers.h"
#include "redis/resp.h"
#include "redis/url.h"

namespace redis {

// One connection to Redis for a thread of its own: every wait has a deadline,
// and every wait ends at once with kStopped when `stopFd` becomes readable.
class BlockingConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // With `dropLongAnswers`, answers longer than kLongestAnswer are dropped
  // as they come (see long_answers.h) instead of breaking the connection: for
  // a subscription, whose messages anyone who may publish chooses.
  BlockingConnection(Endpoint endpoint, int stopFd, bool dropLongAnswers = false);

  // Connects, logs in and selects the database, all before `deadline`.
  std::expected<void, Error> Open(Clock::time_point deadline);
  bool IsOpen() const { return socket_.Valid(); }
  void Close();

  std::expected<void, Error> Send(std::string_view bytes, Clock::time_point deadline);
  // The next answer; kTimeout when none is whole by `deadline` (the connection
  // stays usable then).
  std::expected<Reply, Error> Read(Clock::time_point deadline);

 private:
  // Waits for `events` on the socket until `deadline` or a stop.
  std::expected<void, Error> waitFor(short events, Clock::time_point deadline);

  Endpoint endpoint_;
  int stopFd_;
  base::UniqueFd socket_;
  std::unique_ptr<ReplyReader> reader_;
  bool dropLongAnswers_;
  std::unique_ptr<LongAnswerFilter> filter_;
};

}  // namespace redis
