#include "web/http/response_writer.h"

#include <algorithm>
#include <charconv>

#include "base/ascii.h"
#include "base/error.h"
#include "base/fd.h"
#include "web/http/http_date.h"
#include "web/http/http_status.h"
#include "web/net/error.h"

namespace web::http {
namespace {

// Bodies up to this size are sent in one piece with their length; longer or
// streamed bodies go out in chunks of about this size.
constexpr std::size_t kFlushThreshold = 64 << 10;

void appendNumber(std::string& out, std::uint64_t value, int base = 10) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value, base);
  out.append(digits, end);
}

// Statuses whose answers never carry a body.
bool bodyless(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Appends `length` bytes of the file at `offset` to `out`. False, with `out`
// as it was, when the file does not give them all.
bool readFileInto(std::string& out, int fd, std::uint64_t offset, std::uint64_t length) {
  std::size_t start = out.size();
  out.resize(start + length);
  auto got = base::ReadAt(fd, out.data() + start, length, offset);
  if (!got || *got < length) {
    out.resize(start);
    return false;
  }
  return true;
}

}  // namespace

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Names are kept in canonical form, and two names have the same canonical form
// exactly when they are equal but for case.
void ResponseHead::Set(std::string_view name, std::string_view value) {
  for (auto& [key, existing] : fields) {
    if (base::EqualsIgnoreCase(key, name)) {
      existing.assign(value);
      return;
    }
  }
  fields.emplace_back(CanonicalHeaderName(name), std::string(value));
}

std::string_view ResponseHead::Find(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (base::EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

ResponseWriter::ResponseWriter(net::ByteSink& out, BufferBudget& output)
    : out_(out), bufferCharge_(output) {
  framing_.reserve(512);
}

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
  std::string body = std::to_string(status) + " " + std::string(StatusText(status));
  std::string answer =
      "HTTP/1.1 " + body +
      "\r\nContent-Type: text/plain; charset=utf-8\r\nDate: " + std::string(CurrentHttpDate()) +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  try {
    out_.Send(answer);
  } catch (const net::NetError&) {
  }
}

void ResponseWriter::Start(const ResponseHead& head, std::optional<std::uint64_t> length) {
  head_ = &head;
  status_ = head.status;
  fixedLength_ = !head.Find("Content-Length").empty();
  announcedLength_ = length;
}

void ResponseWriter::Write(std::string_view bytes) {
  if (bytes.empty()) return;
  written_ += bytes.size();
  if (broken_) return;
  if (roomFor(bytes.size())) {
    buffer_.append(bytes);
  } else {
    flush(false, bytes);
  }
}

bool ResponseWriter::roomFor(std::size_t size) {
  std::size_t wanted = buffer_.size() + size;
  if (wanted >= kFlushThreshold) return false;
  if (wanted <= buffer_.capacity()) return true;
  std::size_t grown = std::min(std::max(2 * buffer_.capacity(), wanted), kFlushThreshold);
  if (!bufferCharge_.Fit(grown)) return false;
  buffer_.reserve(grown);
  return true;
}

void ResponseWriter::WriteFile(int fd, std::uint64_t offset, std::uint64_t length) {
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
  flush(false);
  out_.SendFile(fd, offset, length);
}

void ResponseWriter::appendHead(std::optional<std::uint64_t> contentLength) {
  framing_.append(version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  appendNumber(framing_, static_cast<std::uint64_t>(status_));
  framing_.push_back(' ');
  framing_.append(StatusText(status_));
  framing_.append("\r\n");
  for (const auto& [name, value] : head_->fields) {
    if (bodyless(status_) && name == "Content-Length") continue;
    framing_.append(name).append(": ").append(value).append("\r\n");
  }
  if (head_->Find("Date").empty()) {
    framing_.append("Date: ").append(CurrentHttpDate()).append("\r\n");
  }
  if (chunked_) {
    framing_.append("Transfer-Encoding: chunked\r\n");
  } else if (contentLength && !bodyless(status_)) {
    framing_.append("Content-Length: ");
    appendNumber(framing_, *contentLength);
    framing_.append("\r\n");
  }
  if (!keepAlive_) {
    framing_.append("Connection: close\r\n");
  } else if (version_ == 10) {
    framing_.append("Connection: keep-alive\r\n");
  }
  framing_.append("\r\n");
}

void ResponseWriter::flush(bool last, std::string_view more) {
  framing_.clear();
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
  std::string_view body = sendBody ? std::string_view(buffer_) : std::string_view();
  if (!sendBody) more = {};
  std::string_view end;
  if (sendBody && chunked_) {
    std::size_t size = body.size() + more.size();
    if (size > 0) {
      appendNumber(framing_, size, 16);
      framing_.append("\r\n");
      end = last ? "\r\n0\r\n\r\n" : "\r\n";
    } else if (last) {
      end = "0\r\n\r\n";
    }
  }
  const std::string_view pieces[] = {framing_, body, more, end};
  out_.SendPieces(pieces);
  buffer_.clear();
}

void ResponseWriter::Finish() {
  if (broken_) return;
  flush(true);
}

}  // namespace web::http
