/*
 * Maps a failure to the retry loop's next step, by server code first and node fault second, and
 * spaces out attempts that collided.
 */
#include "sqldb/retry.h"

#include <chrono>
#include <random>
#include <thread>

namespace sqldb {

Next Classify(const Failure& failure) {
  switch (failure.error.ServerCode()) {
    case kDeadlock:
    case kNoSuchSavepoint:
    case kDuplicateKey:
      return Next::Again;
    default:
      break;
  }
  switch (failure.error.Node()) {
    case NodeFault::Unusable:
      return Next::Elsewhere;
    case NodeFault::Lost:
      return failure.stage == Stage::Commit ? Next::Settle : Next::Elsewhere;
    case NodeFault::None:
      break;
  }
  return Next::GiveUp;
}

namespace detail {

void PauseAfterConflict(int round) {
  thread_local std::minstd_rand random{std::random_device{}()};
  // Round 1 waits 1 to 10 ms, round 3 up to 30; a round below 1 would give an empty range.
  std::uniform_int_distribution<int> ms(1, 10 * round);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms(random)));
}

}  // namespace detail
}  // namespace sqldb
