/*
 * Holds one request's state, derives values from it for the handlers and passes their answer to
 * the writer. Client address, request id and form are worked out on first use and then kept.
 * Status and headers gather in head_ until the first write, or Finish, starts the answer. Next
 * runs nothing until SetChain has given it a chain.
 */
#include "web/context.h"

#include "base/ascii.h"
#include "base/error.h"
#include "net/error.h"
#include "web/http/request_id.h"

namespace web {

// A Context is kept and reused for the requests of many connections; a usual
// answer's headers fit in the head's own storage.
Context::Context(const HandlerSettings& settings, http::ResponseWriter& out, http::BodyReader& body,
                 std::pmr::memory_resource& memory)
    : settings_(settings),
      out_(out),
      body_(body),
      memory_(&memory),
      request_(memory),
      params_(&memory) {}

void Context::Reset() {
  request_.Clear();
  // A fresh vector instead of clear(), which would keep a buffer in memory that is let go after
  // each request.
  params_ = PathParams(memory_);
  // This alone makes the old clientAddress_ and clientIp_ stale; findClient fills both again on
  // demand.
  clientFound_ = false;
  requestId_.clear();
  form_.reset();
  fileField_.reset();
  head_.status = 200;
  head_.Clear();
  bodyLength_.reset();
  chain_ = nullptr;
  index_ = -1;
  aborted_ = false;
  errors_.clear();
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& param : params_) {
    if (param.key == name) return param.value;
  }
  return {};
}

// The result may refer to `parsed`, so the caller's object must live as long as the reference is
// used.
net::PeerAddress& Context::peerOr(net::PeerAddress& parsed) {
  if (peer_) return *peer_;
  parsed = net::PeerAddress::FromRemote(request_.remoteAddress);
  return parsed;
}

void Context::findClient() {
  net::PeerAddress parsed;
  settings_.clientAddressRule.FindClient(request_, peerOr(parsed), clientAddress_, clientIp_);
  clientFound_ = true;
}

const std::string& Context::ClientAddress() {
  if (!clientFound_) findClient();
  return clientAddress_;
}

const std::optional<boost::asio::ip::address>& Context::ClientIp() {
  if (!clientFound_) findClient();
  return clientIp_;
}

const std::string& Context::RequestId() {
  if (requestId_.empty()) {
    std::string_view given = Header("X-Request-Id");
    net::PeerAddress parsed;
    // The form of the id is checked first, so the peer is looked at only for a well-formed one.
    if (http::IsRequestId(given) && settings_.clientAddressRule.TrustsPeer(peerOr(parsed))) {
      requestId_.assign(given);
    } else {
      http::AppendRequestId(requestId_);
    }
  }
  return requestId_;
}

std::string_view Context::FormValue(std::string_view name) {
  if (!form_)
    form_ = form::ReadForm(request_.method, Header(http::Field::kContentType), body_, {},
                           fileField_, memory_);
  return form_->Value(name);
}

void Context::SetHeader(std::string_view name, std::string_view value) { head_.Set(name, value); }

std::string_view Context::ResponseHeader(std::string_view name) const { return head_.Find(name); }

void Context::startAnswer() { out_.Start(head_, bodyLength_); }

void Context::Write(std::string_view bytes) {
  // An empty write must not start the answer, so headers can still change after it.
  if (bytes.empty()) return;
  if (!out_.Started()) startAnswer();
  out_.Write(bytes);
}

void Context::WriteFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (!out_.Started()) startAnswer();
  out_.WriteFile(fd, offset, length);
}

void Context::Finish() {
  if (!out_.Started()) startAnswer();
  out_.Finish();
}

void Context::StartSized(int status, std::string_view contentType, std::uint64_t length) {
  SetStatus(status);
  if (ResponseHeader("Content-Type").empty()) SetHeader("Content-Type", contentType);
  // Once the answer has started its head is fixed, and a length would come too late.
  if (!out_.Started()) bodyLength_ = length;
}

void Context::Text(int status, std::string_view text) {
  SetStatus(status);
  if (ResponseHeader("Content-Type").empty())
    SetHeader("Content-Type", "text/plain; charset=utf-8");
  Write(text);
}

void Context::SetChain(const HandlerChain* chain) {
  chain_ = chain;
  index_ = -1;
  aborted_ = false;
}

// A handler may call this itself to run the later ones inside its own call. With two handlers, the
// first runs at index_ 0 and its Next runs the second at 1, leaving 2; back in the outer loop
// index_ becomes 3, so nothing runs twice.
void Context::Next() {
  ++index_;
  while (chain_ && !aborted_ && index_ < static_cast<std::ptrdiff_t>(chain_->size())) {
    (*chain_)[static_cast<std::size_t>(index_)](*this);
    ++index_;
  }
}

void Context::Abort() { aborted_ = true; }

}  // namespace web
