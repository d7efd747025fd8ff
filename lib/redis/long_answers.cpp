/*
 * Follows the framing of a stream of Redis answers so that over-long ones can be cut out of it.
 * Take walks the bytes, switching between head lines and bulk payloads, and reports the end of an
 * element to elementDone, which counts down the open arrays and settles the answer when none is
 * left. The progress lives in members, so a chunk may break off at any byte and the next Take goes
 * on from there.
 */
#include "redis/long_answers.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "redis/resp.h"

namespace redis {
namespace {

// No head line that gives a size is longer than this ('*' or '$', a minus,
// 19 digits, CR LF); of a longer line (a status or an error) only its start
// is kept, since only its end matters.
constexpr std::size_t kLongestHead = 32;

// The size in a head line: -1 (none) or more.
std::expected<std::int64_t, std::string> sizeIn(std::string_view head) {
  std::string_view digits = head.substr(1);
  // A line cut at kLongestHead has lost its CR LF, so it is refused here.
  if (!digits.ends_with("\r\n")) return std::unexpected("malformed answer: a size too long");
  digits.remove_suffix(2);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      value < -1) {
    return std::unexpected("malformed answer: a size of \"" + std::string(digits) + "\"");
  }
  return value;
}

}  // namespace

bool LongAnswerFilter::readHead(std::string_view bytes, std::size_t& at) {
  for (; at < bytes.size(); ++at) {
    const char c = bytes[at];
    if (head_.size() < kLongestHead) head_ += c;
    if (c == '\n' && sawCR_) {
      ++at;
      sawCR_ = false;
      return true;
    }
    // Kept in a member, so a CR that ends one chunk still pairs with an LF that opens the next.
    sawCR_ = c == '\r';
  }
  return false;
}

void LongAnswerFilter::keep(std::string_view bytes) {
  if (dropping_) return;
  answer_.append(bytes);
  if (answer_.size() > kLongestAnswer) {
    dropping_ = true;
    // clear() could keep the capacity; the swap gives the memory back.
    std::string().swap(answer_);
  }
}

// Example: after "*2" and "*1", arrays_ is {2, 1}. A string then ends the inner array, which
// itself counts as an element of the outer one, leaving {1}; one more element ends the answer.
void LongAnswerFilter::elementDone() {
  while (!arrays_.empty() && --arrays_.back() == 0) arrays_.pop_back();
  if (!arrays_.empty()) return;
  if (dropping_) {
    ++dropped_;
  } else {
    done_ += answer_;
  }
  answer_.clear();
  dropping_ = false;
}

std::expected<std::string, std::string> LongAnswerFilter::Take(std::string_view bytes) {
  done_.clear();
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t start = at;
    if (inPayload_) {
      const auto take =
          static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft_, bytes.size() - at));
      at += take;
      payloadLeft_ -= take;
      keep(bytes.substr(start, take));
      if (payloadLeft_ == 0) {
        inPayload_ = false;
        elementDone();
      }
      continue;
    }
    const bool whole = readHead(bytes, at);
    keep(bytes.substr(start, at - start));
    if (!whole) break;
    const std::string head = std::exchange(head_, {});
    switch (head[0]) {
      case '$': {
        auto size = sizeIn(head);
        if (!size) return std::unexpected(size.error());
        if (*size < 0) {
          elementDone();
        } else {
          // The CR LF after the payload counts too: "$5" leaves 7 bytes to come, "$0" leaves 2.
          payloadLeft_ = static_cast<std::uint64_t>(*size) + 2;
          inPayload_ = true;
        }
        break;
      }
      case '*': {
        auto size = sizeIn(head);
        if (!size) return std::unexpected(size.error());
        if (*size > 0) {
          arrays_.push_back(*size);
        } else {
          // No elements follow an empty or nil array; pushed as 0 or -1, its count would never
          // come down to 0.
          elementDone();
        }
        break;
      }
      case '+':
      case '-':
      case ':':
        elementDone();
        break;
      default:
        return std::unexpected(std::string("malformed answer: an element of type '") + head[0] +
                               "'");
    }
  }
  return std::move(done_);
}

}  // namespace redis
