// The memory that the long texts read from the table for answers may take.
//
// A text of up to kShortText bytes comes with its row and costs nothing, as
// the first 16 KiB of every answer's buffer do. A longer one is read only once
// it has room in one budget of 64 MiB (the store's) that all of them share for
// as long as answers hold them: clients that do not take their answers, each of another
// text, cannot make the process hold more than that. A read that finds no room
// brings back only the text's length; its request waits for the room, holding
// no thread, and reads again.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "web/http/buffer_budget.h"

namespace controllers::post {

inline constexpr std::size_t kShortText = web::http::BufferBudget::kFreeBuffer;
inline constexpr std::size_t kLongTextBudget = std::size_t{64} << 20;

// The room that one read takes for its text.
class TextRoom {
 public:
  // Room from `budget`; none when it is null, for a text that a cache may
  // keep, whose memory the cache answers for, so that every Take succeeds.
  explicit TextRoom(web::http::BufferBudget* budget);

  // Takes room for a text of `bytes`. False, holding nothing, when the budget
  // has not that much left: Wanted() is then `bytes`.
  bool Take(std::size_t bytes);
  // The length of a text that found no room, or 0.
  std::size_t Wanted() const { return wanted_; }
  // Waits until a text of Wanted() bytes would fit; false when `deadline` came first.
  bool AwaitRoom(std::chrono::steady_clock::time_point deadline) const;
  // The room taken, to be kept with the text for as long as it is held; null
  // when the room is not counted.
  std::unique_ptr<web::http::BufferCharge> Keep() { return std::move(charge_); }

 private:
  web::http::BufferBudget* budget_;
  std::unique_ptr<web::http::BufferCharge> charge_;
  std::size_t wanted_ = 0;
};

// The columns that read `column`'s length, and its text only when it is short:
// "LENGTH(c), IF(LENGTH(c) <= 16384, c, '')".
std::string LengthAndShortText(std::string_view column);

}  // namespace controllers::post
