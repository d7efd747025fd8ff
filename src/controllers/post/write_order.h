// The order of the writes of one name.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>

#include "controllers/post/post_key.h"

namespace controllers::post {

class WriteOrder {
 public:
  // Waits for the name's turn to write and holds it until the lock returned is
  // released. A write holds its turn across the table and the cache, so the
  // writes of one name reach both in the same order. Names share a turn only
  // when their hashes fall on the same one of a fixed set of locks.
  [[nodiscard]] std::unique_lock<std::mutex> AwaitTurn(const PostKey& key) {
    return std::unique_lock(turns_[key.Hash() % kTurns]);
  }

 private:
  static constexpr std::size_t kTurns = 256;
  std::array<std::mutex, kTurns> turns_;
};

}  // namespace controllers::post
