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
//
// A long text takes room from the budget of text_room.h while answers hold
// it; a read that found no room waits for it and is made again.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "controllers/post/store_error.h"
#include "controllers/post/text_room.h"
#include "net/blocking_pool.h"

namespace controllers::post {

template <typename T>
class SharedReads {
 public:
  // The long texts take room from `longTexts` (see text_room.h).
  explicit SharedReads(web::http::BufferBudget& longTexts) : longTexts_(longTexts) {}

  using Text = std::shared_ptr<const T>;
  using Result = std::expected<Text, StoreError>;
  // Reads the table: the text, NotFound or another failure; or, when the
  // text found no room in `room`, no text (a null one).
  using TableRead = std::function<Result(TextRoom& room)>;

  // What `read` gives (run where it may block), or the result of a read of the
  // same key that began after this call did: a text while an answer still
  // holds it, or NotFound. A read whose text found no room is made again once
  // there is room, for at most kRoomWait; then the store is Unavailable.
  // `counted`: whether the texts take room at all (see TextRoom).
  Result Read(const std::string& key, bool counted, const TableRead& read) {
    const Clock::time_point deadline = Clock::now() + kRoomWait;
    while (true) {
      TextRoom room(counted ? &longTexts_ : nullptr);
      Result result = readOnce(key, room, read);
      if (room.Wanted() == 0) return result;
      if (!room.AwaitRoom(deadline)) {
        return std::unexpected(StoreError{StoreError::Kind::Unavailable, std::string(kNoRoom)});
      }
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  // How long a request waits for room for its text.
  static constexpr std::chrono::seconds kRoomWait{5};
  static constexpr std::string_view kNoRoom =
      "the memory for long texts is held by answers that their clients have not taken yet; try "
      "again shortly";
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
    net::SerialLane lane{kTurnBound};
    std::unordered_map<std::string, LastRead> last;  // by key; touched in the lane only
  };

  Result readOnce(const std::string& key, TextRoom& room, const TableRead& read) {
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
      result = keeping(read(room), room);
      if (result && *result) {
        turn.last[key] = {began, *result, {}};
      } else if (!result && result.error().kind == StoreError::Kind::NotFound) {
        turn.last[key] = {began, {}, result.error()};
      } else {
        turn.last.erase(key);
      }
      forgetUnheld(turn);
    });
    if (!ran) net::RunBlocking([&] { result = keeping(read(room), room); });
    return result;
  }

  // The text with the room it took, which goes back when the last holder lets go.
  static Result keeping(Result read, TextRoom& room) {
    if (!read || !*read) return read;
    std::unique_ptr<web::http::BufferCharge> charge = room.Keep();
    if (!charge) return read;
    struct Held {
      Text text;
      std::unique_ptr<web::http::BufferCharge> charge;
    };
    auto held = std::make_shared<const Held>(Held{std::move(*read), std::move(charge)});
    return Text(held, held->text.get());
  }

  static void forgetUnheld(Turn& turn) {
    if (turn.last.size() < kRemembered) return;
    std::erase_if(turn.last, [](const auto& entry) { return entry.second.text.expired(); });
  }

  web::http::BufferBudget& longTexts_;
  std::array<Turn, kTurns> turns_;
};

}  // namespace controllers::post
