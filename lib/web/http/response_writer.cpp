/*
 * Builds HTTP/1 answers and sends them through a net::ByteSink. A ResponseHead keeps names and
 * values in one byte store, found by offset. A ResponseWriter takes one answer at a time through
 * Begin, Start, Write or WriteFile calls, and Finish. Body bytes gather in buffer_ until roomFor
 * turns a piece away or Finish comes; flush then settles the framing, writes the head the first
 * time and hands the pieces to the sink together. Refuse stands apart and needs no ResponseHead.
 */
#include "web/http/response_writer.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>

#include "base/ascii.h"
#include "base/error.h"
#include "base/fd.h"
#include "net/error.h"
#include "web/http/http_date.h"
#include "web/http/http_status.h"

namespace web::http {
namespace {

// Bodies up to this size are sent in one piece with their length; longer or
// streamed bodies go out in chunks of about this size.
constexpr std::size_t kFlushThreshold = 64 << 10;

template <std::size_t N>
void append(InlineBytes<N>& out, std::string_view bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

template <std::size_t N>
void appendNumber(InlineBytes<N>& out, std::uint64_t value, int base = 10) {
  // Room for the longest result: the largest 64-bit value takes 20 digits in base 10 and 16 in
  // base 16, so `ec` needs no check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value, base);
  out.insert(out.end(), digits, end);
}

template <std::size_t N>
std::string_view view(const InlineBytes<N>& bytes) {
  return {bytes.data(), bytes.size()};
}

// Statuses whose answers never carry a body.
bool bodyless(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Appends `length` bytes of the file at `offset` to `out`. False, with `out`
// as it was, when the file does not give them all.
template <std::size_t N>
bool readFileInto(InlineBytes<N>& out, int fd, std::uint64_t offset, std::uint64_t length) {
  std::size_t start = out.size();
  // default_init leaves the new bytes unset, as ReadAt is about to fill them; a short read cuts
  // them off again.
  out.resize(start + length, boost::container::default_init);
  auto got = base::ReadAt(fd, out.data() + start, length, offset);
  if (!got || *got < length) {
    out.resize(start);
    return false;
  }
  return true;
}

// A letter is upper case at the start and after "-", lower case elsewhere: "Etag" passes, "ETag"
// fails at its T.
constexpr bool isCanonical(std::string_view name) {
  bool upper = true;
  for (char c : name) {
    if (upper && c >= 'a' && c <= 'z') return false;
    if (!upper && c >= 'A' && c <= 'Z') return false;
    upper = c == '-';
  }
  return true;
}

// The header names that the server and its handlers set, in canonical form:
// a field of one of them keeps only a view of the constant.
constexpr std::string_view kKnownNames[] = {
    "Content-Type",
    "Content-Length",
    "Date",
    "Etag",
    "Cache-Control",
    "Last-Modified",
    "Location",
    "Content-Range",
    "Accept-Ranges",
    "Content-Disposition",
    "X-Content-Type-Options",
    "X-Ratelimit-Limit",
    "X-Ratelimit-Remaining",
    "X-Ratelimit-Reset",
    "Retry-After",
    "Allow",
    "Vary",
    "Content-Encoding",
    "Expires",
    "Set-Cookie",
    "Www-Authenticate",
};
static_assert(std::ranges::all_of(kKnownNames, isCanonical));

// Returns the table's own view, not `name`, because indexOf compares the address of the constant.
std::string_view knownName(std::string_view name) {
  for (std::string_view known : kKnownNames) {
    if (known.size() == name.size() && base::EqualsIgnoreCase(known, name)) return known;
  }
  return {};
}

void canonicalise(char* name, std::size_t size) {
  bool upper = true;
  for (char* c = name; c != name + size; ++c) {
    if (upper && *c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
    if (!upper && *c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
    upper = *c == '-';
  }
}

}  // namespace

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  canonicalise(out.data(), out.size());
  return out;
}

std::uint32_t ResponseHead::store(std::string_view bytes) {
  auto at = static_cast<std::uint32_t>(text_.size());
  if (bytes.empty()) return at;
  // std::less orders pointers into unrelated objects, which plain "<" does not promise. The offset
  // is taken before the resize, because growth may move the store and leave `bytes` pointing at
  // the old memory.
  std::less<const char*> before;
  const char* begin = text_.data();
  bool inside = !before(bytes.data(), begin) && before(bytes.data(), begin + text_.size());
  std::size_t from = inside ? static_cast<std::size_t>(bytes.data() - begin) : 0;
  text_.resize(at + bytes.size(), boost::container::default_init);
  std::memcpy(text_.data() + at, inside ? text_.data() + from : bytes.data(), bytes.size());
  return at;
}

// Names are kept in canonical form, and two names have the same canonical form
// exactly when they are equal but for case; a known name is one constant.
std::size_t ResponseHead::indexOf(std::string_view name, std::string_view known) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const Field& field = fields_[i];
    if (known.empty() ? field.known.empty() && base::EqualsIgnoreCase(nameOf(field), name)
                      : field.known.data() == known.data()) {
      return i;
    }
  }
  return fields_.size();
}

void ResponseHead::Set(std::string_view name, std::string_view value) {
  std::string_view known = knownName(name);
  if (std::size_t i = indexOf(name, known); i < fields_.size()) {
    Field* field = &fields_[i];
    // A value that fits overwrites the old one, by memmove because it may be a view into the same
    // store; a longer one is appended, and the old bytes lie idle until Clear. Room is judged by
    // the current size: after "100" and then "10", setting "250" (3 > 2) appends.
    if (value.size() <= field->valueSize) {
      if (!value.empty()) std::memmove(text_.data() + field->valueAt, value.data(), value.size());
    } else {
      field->valueAt = store(value);
    }
    field->valueSize = static_cast<std::uint32_t>(value.size());
    return;
  }
  Field field;
  field.known = known;
  if (known.empty()) {
    field.nameAt = store(name);
    field.nameSize = static_cast<std::uint32_t>(name.size());
    canonicalise(text_.data() + field.nameAt, name.size());
  }
  field.valueAt = store(value);
  field.valueSize = static_cast<std::uint32_t>(value.size());
  fields_.push_back(field);
}

std::string_view ResponseHead::Find(std::string_view name) const {
  std::size_t i = indexOf(name, knownName(name));
  return i < fields_.size() ? Value(i) : std::string_view();
}

void ResponseHead::Clear() {
  fields_.clear();
  text_.clear();
}

ResponseWriter::ResponseWriter(net::ByteSink& out, BufferBudget& output)
    : out_(out), bufferCharge_(output) {}

// Resets what belongs to one answer, so it must come before each one on a kept connection. buffer_
// loses its bytes but keeps its capacity, so bufferCharge_ is left as it stands.
void ResponseWriter::Begin(int version, bool keepAlive, bool headRequest) {
  version_ = version;
  keepAlive_ = keepAlive;
  headRequest_ = headRequest;
  broken_ = false;
  head_ = nullptr;
  status_ = 200;
  fixedLength_ = false;
  announcedLength_.reset();
  headSent_ = false;
  chunked_ = false;
  written_ = 0;
  buffer_.clear();
}

void ResponseWriter::Continue() { out_.Send("HTTP/1.1 100 Continue\r\n\r\n"); }

void ResponseWriter::Refuse(int status) {
  keepAlive_ = false;
  framing_.clear();
  append(framing_, "HTTP/1.1 ");
  // For 404, bodyAt is 9, just after "HTTP/1.1 ", and bodySize is 13, the length of "404 Not
  // Found". Offsets stay right when framing_ moves as it grows; a pointer taken here might not.
  std::size_t bodyAt = framing_.size();
  appendNumber(framing_, static_cast<std::uint64_t>(status));
  append(framing_, " ");
  append(framing_, StatusText(status));
  std::size_t bodySize = framing_.size() - bodyAt;
  append(framing_, "\r\nContent-Type: text/plain; charset=utf-8\r\nDate: ");
  append(framing_, CurrentHttpDate());
  append(framing_, "\r\nContent-Length: ");
  appendNumber(framing_, bodySize);
  append(framing_, "\r\nConnection: close\r\n\r\n");
  // The body repeats the status line's text.
  framing_.insert(framing_.end(), bodySize, '\0');
  std::memcpy(framing_.data() + framing_.size() - bodySize, framing_.data() + bodyAt, bodySize);
  try {
    out_.Send(view(framing_));
  } catch (const net::NetError&) {
  }
}

void ResponseWriter::Start(const ResponseHead& head, std::optional<std::uint64_t> length) {
  head_ = &head;
  status_ = head.status;
  // Looked up once, so a handler's own "Content-Length" has to be set before Start; flush chooses
  // the framing by it.
  fixedLength_ = !head.Find("Content-Length").empty();
  announcedLength_ = length;
}

void ResponseWriter::Write(std::string_view bytes) {
  if (bytes.empty()) return;
  // Counted before the tests below, so Written() includes bytes that a broken connection or a HEAD
  // answer does not send.
  written_ += bytes.size();
  if (broken_) return;
  if (roomFor(bytes.size())) {
    append(buffer_, bytes);
  } else {
    flush(false, bytes);
  }
}

bool ResponseWriter::roomFor(std::size_t size) {
  std::size_t wanted = buffer_.size() + size;
  if (wanted >= kFlushThreshold) return false;
  if (wanted <= buffer_.capacity()) return true;
  // Capacity doubles, or grows to what is wanted if that is more, but stops at the threshold: with
  // 1000 bytes held in 1024, adding 100 wants 1100 and reserves 2048. When the budget refuses,
  // Write sends the piece at once and WriteFile turns to SendFile.
  std::size_t grown = std::min(std::max(2 * buffer_.capacity(), wanted), kFlushThreshold);
  if (!bufferCharge_.Fit(grown)) return false;
  buffer_.reserve(grown);
  return true;
}

void ResponseWriter::WriteFile(int fd, std::uint64_t offset, std::uint64_t length) {
  // File bytes go to the sink without chunk framing, so the head must already give their length.
  if (!fixedLength_) throw base::Error("a file body needs a Content-Length header");
  written_ += length;
  if (broken_) return;
  if (headRequest_ || length == 0) return;
  // A short file goes out with the head in one send, which the client gets in
  // one piece; a longer one is sent from the file by the kernel.
  if (length < kFlushThreshold && roomFor(static_cast<std::size_t>(length)) &&
      readFileInto(buffer_, fd, offset, length)) {
    return;
  }
  // The head and the body bytes gathered so far go first, which keeps the body in order.
  flush(false);
  out_.SendFile(fd, offset, length);
}

void ResponseWriter::appendHead(std::optional<std::uint64_t> contentLength) {
  append(framing_, version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  appendNumber(framing_, static_cast<std::uint64_t>(status_));
  framing_.push_back(' ');
  append(framing_, StatusText(status_));
  append(framing_, "\r\n");
  bool dated = false;
  for (std::size_t i = 0; i < head_->Size(); ++i) {
    std::string_view name = head_->Name(i);
    if (bodyless(status_) && name == "Content-Length") continue;
    // A name is canonical, so the one spelling of "Date" is the one to look for.
    dated = dated || name == "Date";
    append(framing_, name);
    append(framing_, ": ");
    append(framing_, head_->Value(i));
    append(framing_, "\r\n");
  }
  if (!dated || head_->Find("Date").empty()) {
    append(framing_, "Date: ");
    append(framing_, CurrentHttpDate());
    append(framing_, "\r\n");
  }
  if (chunked_) {
    append(framing_, "Transfer-Encoding: chunked\r\n");
  } else if (contentLength && !bodyless(status_)) {
    append(framing_, "Content-Length: ");
    appendNumber(framing_, *contentLength);
    append(framing_, "\r\n");
  }
  // HTTP/1.1 connections stay open by default, so staying open needs a line only for HTTP/1.0.
  if (!keepAlive_) {
    append(framing_, "Connection: close\r\n");
  } else if (version_ == 10) {
    append(framing_, "Connection: keep-alive\r\n");
  }
  append(framing_, "\r\n");
}

void ResponseWriter::flush(bool last, std::string_view more) {
  framing_.clear();
  // The first flush fixes the framing for the whole answer, before appendHead writes it down. If
  // it is also the last, the buffer holds the whole body and its size is the exact length, 0 for
  // an empty one; HEAD gets the same figure though its body is dropped below.
  if (!headSent_) {
    std::optional<std::uint64_t> length;
    if (fixedLength_) {
      // The handler's own Content-Length header goes out with the others.
    } else if (announcedLength_) {
      length = announcedLength_;
    } else if (last) {
      length = buffer_.size();
    } else if (version_ == 10) {
      keepAlive_ = false;  // an HTTP/1.0 body of unknown length ends with the connection
    } else {
      chunked_ = true;
    }
    appendHead(length);
    headSent_ = true;
  }
  bool sendBody = !headRequest_ && !bodyless(status_);
  std::string_view body = sendBody ? view(buffer_) : std::string_view();
  if (!sendBody) more = {};
  std::string_view end;
  if (sendBody && chunked_) {
    std::size_t size = body.size() + more.size();
    // A chunk of size 0 would end the body, so an empty flush writes none unless it is the last.
    // The size covers both pieces, in hexadecimal: 100 buffered bytes and 70000 in `more` make
    // 70100, written "111d4".
    if (size > 0) {
      appendNumber(framing_, size, 16);
      append(framing_, "\r\n");
      end = last ? "\r\n0\r\n\r\n" : "\r\n";
    } else if (last) {
      end = "0\r\n\r\n";
    }
  }
  // `more` is sent from the caller's memory without being copied into the buffer. The views point
  // into framing_ and buffer_, so buffer_ is cleared only after the send.
  const std::string_view pieces[] = {view(framing_), body, more, end};
  out_.SendPieces(pieces);
  buffer_.clear();
}

// Start must have run, since flush reads head_ to build a head that has not gone out, as after an
// empty body or for HEAD.
void ResponseWriter::Finish() {
  if (broken_) return;
  flush(true);
}

}  // namespace web::http
