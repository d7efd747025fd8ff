#include "web/context.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/ascii.h"
#include "base/error.h"
#include "base/fd.h"
#include "web/http_date.h"
#include "web/http_status.h"

namespace web {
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

class TemplateSink : public tmpl::Sink {
 public:
  explicit TemplateSink(Context& context) : context_(context) {}
  void Write(std::string_view bytes) override { context_.Write(bytes); }

 private:
  Context& context_;
};

}  // namespace

void Request::Clear() {
  method.clear();
  target.clear();
  path.clear();
  query.clear();
  version = 11;
  headers.clear();
  remoteAddress.clear();
}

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

// A Context lives for the requests of one fiber run, often a single one; room
// for a usual answer's headers and head up front spares it growing step by step.
Context::Context(const HandlerSettings& settings, ResponseWriter& out, BodyReader& body,
                 BufferBudget& output)
    : settings_(settings), out_(out), body_(body), bufferCharge_(output) {
  headers_.reserve(8);
  framing_.reserve(512);
}

void Context::Reset() {
  request_.Clear();
  params_.clear();
  clientAddress_.reset();
  form_.reset();
  status_ = 200;
  sentStatus_ = 200;
  headers_.clear();
  buffer_.clear();
  started_ = false;
  headSent_ = false;
  chunked_ = false;
  fixedLength_ = false;
  bodyLength_.reset();
  broken_ = false;
  keepAlive_ = true;
  written_ = 0;
  chain_ = nullptr;
  index_ = -1;
  aborted_ = false;
  errors_.clear();
}

std::string_view Request::Header(std::string_view name) const {
  for (const auto& field : headers) {
    if (base::EqualsIgnoreCase(field.name, name)) return field.value;
  }
  return {};
}

bool Context::HasHeader(std::string_view name) const {
  for (const auto& field : request_.headers) {
    if (base::EqualsIgnoreCase(field.name, name)) return true;
  }
  return false;
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& param : params_) {
    if (param.key == name) return param.value;
  }
  return {};
}

const std::string& Context::ClientAddress() {
  if (!clientAddress_) clientAddress_ = settings_.clientAddressRule.ClientAddress(request_);
  return *clientAddress_;
}

std::string_view Context::FormValue(std::string_view name) {
  if (!form_) form_ = ReadForm(request_.method, Header("Content-Type"), body_);
  return form_->Value(name);
}

// Names are kept in canonical form, and two names have the same canonical form
// exactly when they are equal but for case.
void Context::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [key, existing] : headers_) {
    if (base::EqualsIgnoreCase(key, name)) {
      existing.assign(value);
      return;
    }
  }
  headers_.emplace_back(CanonicalHeaderName(name), std::string(value));
}

std::string_view Context::ResponseHeader(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (base::EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

void Context::startAnswer() {
  started_ = true;
  sentStatus_ = status_;
  fixedLength_ = !ResponseHeader("Content-Length").empty();
}

void Context::Write(std::string_view bytes) {
  if (bytes.empty()) return;
  if (!started_) startAnswer();
  written_ += bytes.size();
  if (broken_) return;
  if (roomFor(bytes.size())) {
    buffer_.append(bytes);
  } else {
    flush(false, bytes);
  }
}

bool Context::roomFor(std::size_t size) {
  std::size_t wanted = buffer_.size() + size;
  if (wanted >= kFlushThreshold) return false;
  if (wanted <= buffer_.capacity()) return true;
  std::size_t grown = std::min(std::max(2 * buffer_.capacity(), wanted), kFlushThreshold);
  if (!bufferCharge_.Fit(grown)) return false;
  buffer_.reserve(grown);
  return true;
}

void Context::WriteFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (!started_) startAnswer();
  if (!fixedLength_) throw base::Error("a file body needs a Content-Length header");
  written_ += length;
  if (broken_) return;
  if (IsHead() || length == 0) return;
  // A short file goes out with the head in one send, which the client gets in
  // one piece; a longer one is sent from the file by the kernel.
  if (length < kFlushThreshold && roomFor(static_cast<std::size_t>(length)) &&
      readFileInto(buffer_, fd, offset, length)) {
    return;
  }
  flush(false);
  out_.SendFile(fd, offset, length);
}

void Context::appendHead(std::string& out, std::optional<std::uint64_t> contentLength) {
  out.append(request_.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  appendNumber(out, static_cast<std::uint64_t>(sentStatus_));
  out.push_back(' ');
  out.append(StatusText(sentStatus_));
  out.append("\r\n");
  for (const auto& [name, value] : headers_) {
    if (bodyless(sentStatus_) && name == "Content-Length") continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (ResponseHeader("Date").empty()) out.append("Date: ").append(CurrentHttpDate()).append("\r\n");
  if (chunked_) {
    out.append("Transfer-Encoding: chunked\r\n");
  } else if (contentLength && !bodyless(sentStatus_)) {
    out.append("Content-Length: ");
    appendNumber(out, *contentLength);
    out.append("\r\n");
  }
  if (!keepAlive_) {
    out.append("Connection: close\r\n");
  } else if (request_.version == 10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
}

void Context::flush(bool last, std::string_view more) {
  framing_.clear();
  if (!headSent_) {
    std::optional<std::uint64_t> length;
    if (fixedLength_) {
      // The handler's own Content-Length header goes out with the others.
    } else if (bodyLength_) {
      length = bodyLength_;
    } else if (last) {
      length = buffer_.size();
    } else if (request_.version == 10) {
      keepAlive_ = false;  // an HTTP/1.0 body of unknown length ends with the connection
    } else {
      chunked_ = true;
    }
    appendHead(framing_, length);
    headSent_ = true;
  }
  bool sendBody = !IsHead() && !bodyless(sentStatus_);
  std::string_view body = sendBody ? std::string_view(buffer_) : std::string_view();
  if (!sendBody) more = {};
  std::string_view end;
  if (sendBody && chunked_) {
    std::size_t size = body.size() + more.size();
    if (size > 0) {
      appendNumber(framing_, size, 16);
      framing_.append("\r\n");
    }
    if (size > 0) {
      end = last ? "\r\n0\r\n\r\n" : "\r\n";
    } else if (last) {
      end = "0\r\n\r\n";
    }
  }
  const std::string_view pieces[] = {framing_, body, more, end};
  out_.SendPieces(pieces);
  buffer_.clear();
}

void Context::Finish() {
  if (broken_) return;
  if (!started_) startAnswer();
  flush(true);
}

void Context::answer(int status, std::string_view contentType, std::string_view body) {
  SetStatus(status);
  if (ResponseHeader("Content-Type").empty()) SetHeader("Content-Type", contentType);
  Write(body);
}

void Context::startSized(int status, std::string_view contentType, std::uint64_t length) {
  SetStatus(status);
  if (ResponseHeader("Content-Type").empty()) SetHeader("Content-Type", contentType);
  if (!started_) bodyLength_ = length;
}

void Context::HTML(int status, std::string_view name, const tmpl::Data& data) {
  SetStatus(status);
  if (ResponseHeader("Content-Type").empty()) SetHeader("Content-Type", "text/html; charset=utf-8");
  const tmpl::Set* templates = settings_.templates;
  if (!templates) throw base::Error("no template set is loaded");
  TemplateSink sink(*this);
  templates->Execute(name, data, sink);
}

void Context::Text(int status, std::string_view text) {
  answer(status, "text/plain; charset=utf-8", text);
}

void Context::SetChain(const HandlerChain* chain) {
  chain_ = chain;
  index_ = -1;
  aborted_ = false;
}

void Context::Next() {
  ++index_;
  while (chain_ && !aborted_ && index_ < static_cast<std::ptrdiff_t>(chain_->size())) {
    (*chain_)[static_cast<std::size_t>(index_)](*this);
    ++index_;
  }
}

void Context::Abort() { aborted_ = true; }

}  // namespace web
