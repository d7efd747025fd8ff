// Drops the answers longer than kLongestAnswer from a stream of them as their
// bytes go by, for a connection on which an answer may go unread: the
// messages published on a subscribed channel, of which Quillary's are a post's
// name. Everything else passes on unchanged, whole answers at a time, so a
// reader fed with it never meets an answer past its limits. Nothing of a
// dropped answer is kept, however long it is.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace redis {

class LongAnswerFilter {
 public:
  // The whole answers that `bytes` completes, of kLongestAnswer bytes at
  // most, in order; an error when the bytes do not frame as answers.
  std::expected<std::string, std::string> Take(std::string_view bytes);
  // How many answers have been dropped so far.
  std::uint64_t Dropped() const { return dropped_; }

 private:
  // Reads on through the head line of an element (its type and size); true
  // once the line has ended.
  bool readHead(std::string_view bytes, std::size_t& at);
  // Keeps the bytes that the answer under way has taken, while it fits.
  void keep(std::string_view bytes);
  // An element is complete: the answer ends when no array waits for more.
  void elementDone();

  std::string answer_;  // the bytes of the answer under way, while it fits
  bool dropping_ = false;
  std::string head_;  // the start of an element's head line, read so far
  bool sawCR_ = false;
  bool inPayload_ = false;
  std::uint64_t payloadLeft_ = 0;     // bytes of a bulk string (and its CR LF) still to come
  std::vector<std::int64_t> arrays_;  // elements still to come in each open array
  std::string done_;                  // the answers completed by this Take
  std::uint64_t dropped_ = 0;
};

}  // namespace redis
