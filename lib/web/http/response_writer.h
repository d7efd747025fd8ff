#pragma once

#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/byte_sink.h"
#include "web/http/buffer_budget.h"

namespace web::http {

// Bytes gathered in place up to N, and on the heap beyond.
template <std::size_t N>
using InlineBytes = boost::container::small_vector<char, N>;

// The status and the header fields of an answer, as its handlers build it. The
// names that the server itself sets are constants; other names and the values
// are kept in one store whose first bytes lie in the head, so a usual answer's
// head takes nothing from the heap, and Clear keeps what the store has grown to.
class ResponseHead {
 public:
  int status = 200;

  // Sets a field, replacing any earlier value; the name is stored in canonical
  // capitalisation ("x-ratelimit-limit" becomes "X-Ratelimit-Limit").
  void Set(std::string_view name, std::string_view value);
  // The value of a field, compared without regard to case; empty when absent.
  // It holds until the next Set or Clear.
  std::string_view Find(std::string_view name) const;
  // Removes every field.
  void Clear();

  // The fields in the order they were first set.
  std::size_t Size() const { return fields_.size(); }
  std::string_view Name(std::size_t i) const { return nameOf(fields_[i]); }
  std::string_view Value(std::size_t i) const {
    return {text_.data() + fields_[i].valueAt, fields_[i].valueSize};
  }

 private:
  struct Field {
    std::string_view known;  // a name the server sets, or empty when in the store
    std::uint32_t nameAt = 0;
    std::uint32_t nameSize = 0;
    std::uint32_t valueAt = 0;
    std::uint32_t valueSize = 0;
  };
  std::string_view nameOf(const Field& field) const {
    return field.known.empty() ? std::string_view(text_.data() + field.nameAt, field.nameSize)
                               : field.known;
  }
  // Where the field of `name` is, whose constant is `known` when it has one;
  // Size() when there is none.
  std::size_t indexOf(std::string_view name, std::string_view known) const;
  // Appends `bytes`, which may lie in the store itself; returns where they went.
  std::uint32_t store(std::string_view bytes);

  boost::container::small_vector<Field, 12> fields_;
  InlineBytes<320> text_;
};

// All HTTP/1 framing of one connection's answers: the status line and the
// header fields, a body with its length or in chunks, the one decision whether
// the connection stays open, "100 Continue", the server's own refusals and
// file bodies. Short body pieces are gathered in a buffer that grows within the
// output budget; a long piece is sent from where it lies.
class ResponseWriter {
 public:
  ResponseWriter(net::ByteSink& out, BufferBudget& output);
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // Readies the answer to a request of HTTP/1.`version % 10` that lets the
  // connection stay open or not; the answer to HEAD carries no body.
  void Begin(int version, bool keepAlive, bool headRequest);
  // Tells a client that waits for it to send the body.
  void Continue();
  // The server's own answer to a request it cannot read, with the connection
  // closing after it; a connection that fails meanwhile is let go quietly.
  void Refuse(int status);

  // The connection closes after this answer.
  void Close() { keepAlive_ = false; }
  bool KeepAlive() const { return keepAlive_ && !broken_; }
  // The connection broke: nothing more is written to it.
  void MarkBroken() { broken_ = true; }
  bool IsBroken() const { return broken_; }

  // Starts the answer: its status is `head`'s now, while header fields set
  // until the head goes out still go with it, so `head` must outlive the
  // answer. A head with its own "Content-Length" is followed by exactly that
  // many bytes; with `length`, the body is announced as that long; otherwise
  // a short body goes out with its length and a long one in chunks.
  void Start(const ResponseHead& head, std::optional<std::uint64_t> length);
  bool Started() const { return head_ != nullptr; }
  // Appends body bytes, reading `bytes` only during the call.
  void Write(std::string_view bytes);
  // Sends `length` bytes of an open file; needs the head's own "Content-Length".
  void WriteFile(int fd, std::uint64_t offset, std::uint64_t length);
  // Body bytes written so far.
  std::uint64_t Written() const { return written_; }
  // Ends the answer: the head if it has not gone out, the buffered body and
  // the end of a chunked body.
  void Finish();

 private:
  void appendHead(std::optional<std::uint64_t> contentLength);
  // Whether `size` more body bytes fit in the buffer, which grows within the
  // output budget up to the flush threshold.
  bool roomFor(std::size_t size);
  // Sends the head if it has not gone out, the buffered body and then `more`.
  void flush(bool last, std::string_view more = {});

  net::ByteSink& out_;
  int version_ = 11;
  bool headRequest_ = false;
  bool keepAlive_ = true;
  bool broken_ = false;

  const ResponseHead* head_ = nullptr;  // once the answer has started
  int status_ = 200;                    // fixed when it started
  bool fixedLength_ = false;
  std::optional<std::uint64_t> announcedLength_;
  bool headSent_ = false;
  bool chunked_ = false;
  std::uint64_t written_ = 0;

  InlineBytes<1024> buffer_;  // body bytes not yet sent
  BufferCharge bufferCharge_;
  InlineBytes<512> framing_;  // the head and chunk framing of one send
};

// "content-type" -> "Content-Type".
std::string CanonicalHeaderName(std::string_view name);

}  // namespace web::http
