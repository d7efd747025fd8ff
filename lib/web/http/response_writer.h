#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/http/buffer_budget.h"
#include "web/net/byte_sink.h"

namespace web::http {

// The status and the header fields of an answer, as its handlers build it.
struct ResponseHead {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> fields;  // names in canonical form

  // Sets a field, replacing any earlier value; the name is stored in canonical
  // capitalisation ("x-ratelimit-limit" becomes "X-Ratelimit-Limit").
  void Set(std::string_view name, std::string_view value);
  // The value of a field, compared without regard to case; empty when absent.
  std::string_view Find(std::string_view name) const;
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

  std::string buffer_;  // body bytes not yet sent
  BufferCharge bufferCharge_;
  std::string framing_;  // the head and chunk framing of one send
};

// "content-type" -> "Content-Type".
std::string CanonicalHeaderName(std::string_view name);

}  // namespace web::http
