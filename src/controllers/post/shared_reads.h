// Reads of the table that requests for one text share, so that any number of
// answers of a text that is not cached hold one copy of it.
//
// The reads of one key run one at a time, and a read hands its result to the
// readers that asked for the key before it began: a reader that comes while a
// read is under way waits for the next one, which begins after it came and so
// sees every write acknowledged before it asked. However many readers come at
// once, the table is read about twice, and each text is held once while an
// answer holds it. Keys share a turn only when their hashes fall on the same
// one of a fixed set of turns.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "controllers/post/post.h"
#include "web/net/blocking_pool.h"

namespace controllers::post {

template <typename T>
class SharedReads {
 public:
  using Text = std::shared_ptr<const T>;
  using Result = std::expected<Text, StoreError>;

  // What `read` gives (run where it may block), or the result of a read of the
  // same key that began after this call did: a text while an answer still
  // holds it, or NotFound.
  Result Read(const std::string& key, const std::function<Result()>& read) {
    const Clock::time_point asked = Clock::now();
    Turn& turn = turns_[std::hash<std::string>{}(key) % kTurns];
    Result result;
    bool ran = turn.lane.Run([&] {
      auto last = turn.last.find(key);
      if (last != turn.last.end() && last->second.began > asked) {
        if (last->second.notFound) {
          result = std::unexpected(*last->second.notFound);
          return;
        }
        if (Text held = last->second.text.lock()) {
          result = std::move(held);
          return;
        }
      }
      const Clock::time_point began = Clock::now();
      result = read();
      if (result) {
        turn.last[key] = {began, *result, {}};
      } else if (result.error().kind == StoreError::Kind::NotFound) {
        turn.last[key] = {began, {}, result.error()};
      } else {
        turn.last.erase(key);
      }
      forgetUnheld(turn);
    });
    if (!ran) web::net::RunBlocking([&] { result = read(); });
    return result;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kTurns = 64;
  // A read that waits longer than this for its turn reads on its own.
  static constexpr std::chrono::milliseconds kTurnBound{2000};
  // A turn forgets the reads whose texts no answer holds once it remembers this many.
  static constexpr std::size_t kRemembered = 256;

  struct LastRead {
    Clock::time_point began;
    std::weak_ptr<const T> text;
    std::optional<StoreError> notFound;
  };
  struct Turn {
    web::net::SerialLane lane{kTurnBound};
    std::unordered_map<std::string, LastRead> last;  // by key; touched in the lane only
  };

  static void forgetUnheld(Turn& turn) {
    if (turn.last.size() < kRemembered) return;
    std::erase_if(turn.last, [](const auto& entry) { return entry.second.text.expired(); });
  }

  std::array<Turn, kTurns> turns_;
};

}  // namespace controllers::post
