/*
 * Charges one read's text to a shared budget: a refused Take leaves its length for AwaitRoom to
 * poll on, and LengthAndShortText builds the columns that tell the read that length.
 */
#include "controllers/post/text_room.h"

#include "net/blocking_pool.h"

namespace controllers::post {
namespace {

// How often a read that found no room looks again.
constexpr std::chrono::milliseconds kLookAgain{20};

}  // namespace

TextRoom::TextRoom(web::http::BufferBudget* budget)
    : budget_(budget),
      charge_(budget ? std::make_unique<web::http::BufferCharge>(*budget) : nullptr) {}

bool TextRoom::Take(std::size_t bytes) {
  if (!charge_ || charge_->Fit(bytes)) {
    wanted_ = 0;
    return true;
  }
  charge_->Fit(0);
  wanted_ = bytes;
  return false;
}

// Only looks and reserves nothing: another read may take the room first, so after true the caller
// still has to Take, which can fail again.
bool TextRoom::AwaitRoom(std::chrono::steady_clock::time_point deadline) const {
  while (budget_ && !budget_->HasRoomFor(wanted_)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    net::Pause(kLookAgain);
  }
  return true;
}

std::string LengthAndShortText(std::string_view column) {
  std::string length = "LENGTH(" + std::string(column) + ")";
  return length + ", IF(" + length + " <= " + std::to_string(kShortText) + ", " +
         std::string(column) + ", '')";
}

}  // namespace controllers::post
