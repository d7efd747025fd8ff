#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/form/form.h"
#include "web/http/body_reader.h"
#include "web/http/client_address.h"
#include "web/http/request.h"
#include "web/http/response_writer.h"

namespace tmpl {
class Set;
}  // namespace tmpl

namespace web {

class Context;
class Exchange;

using Handler = std::function<void(Context&)>;
using HandlerChain = std::vector<Handler>;

// A path parameter: its name as the route gives it and its text in the
// request's path.
struct PathParam {
  std::string_view key;
  std::string_view value;
};
using PathParams = std::pmr::vector<PathParam>;

// What handlers need from the application besides the request: the template
// set of HTML answers and the rule that finds a request's client address.
struct HandlerSettings {
  const tmpl::Set* templates = nullptr;
  http::ClientAddressRule clientAddressRule;
};

// The state of one request while its chain runs: what its handlers see. The
// exchanges keep contexts and reuse them, cleared, for request after request of
// any connection; only an exchange fills the request and ends the answer.
class Context {
 public:
  // The answer goes out through `out`, which frames it. The request-side
  // storage comes from `memory`, which is let go after each request.
  Context(const HandlerSettings& settings, http::ResponseWriter& out, http::BodyReader& body,
          std::pmr::memory_resource& memory);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // --- Request
  const http::Request& Req() const { return request_; }
  std::string_view Method() const { return request_.method; }
  std::string_view Path() const { return request_.path; }
  std::string_view RawQuery() const { return request_.query; }
  // First value of a request header, compared without regard to case; empty when absent.
  std::string_view Header(std::string_view name) const { return request_.Header(name); }
  std::string_view Header(http::Field id) const { return request_.Header(id); }
  bool HasHeader(std::string_view name) const { return request_.headers.Has(name); }
  bool HasHeader(http::Field id) const { return request_.headers.Has(id); }
  // First path parameter of that name, or empty text.
  std::string_view Param(std::string_view name) const;
  PathParams& MutableParams() { return params_; }
  // Memory for what lives as long as the request: it is given back in one
  // step when the exchange ends.
  std::pmr::memory_resource& RequestMemory() const { return *memory_; }
  // The client address by the settings' client-address rule, derived once per request.
  const std::string& ClientAddress();
  // The same address parsed; empty when it is not an IP address.
  const std::optional<boost::asio::ip::address>& ClientIp();
  // The request's id in the logs: the "X-Request-Id" that a trusted proxy
  // sent when it is well formed, or one made for the request.
  const std::string& RequestId();
  // The value of a form field (first value for the name, empty when absent).
  // The first call reads the body and gathers all fields.
  std::string_view FormValue(std::string_view name);
  // Lets the first file part called `name` be that field when the form has no
  // field of the name, keeping at most `maxBytes` of its bytes (form::FileAsField).
  // Called before the first FormValue; it holds for the rest of the request.
  void ReadFileAsField(std::string name, std::size_t maxBytes) {
    fileField_.emplace(std::move(name), maxBytes);
  }
  // Lets the gathered fields go once the handler holds copies of what it needs,
  // so that a long text is not held twice; later calls find no fields.
  void ReleaseForm() { form_.emplace(); }
  // The request body as a stream, for handlers that read it themselves.
  http::BodyReader& Body() { return body_; }

  // --- Response
  void SetStatus(int status) { head_.status = status; }
  // The status of the answer as the access log reports it.
  int Status() const { return head_.status; }
  // Sets a response header, replacing any earlier value; the name is stored in
  // canonical capitalisation ("x-ratelimit-limit" becomes "X-Ratelimit-Limit").
  void SetHeader(std::string_view name, std::string_view value);
  std::string_view ResponseHeader(std::string_view name) const;
  // Appends body bytes. The first byte starts the answer: the status and the
  // headers set so far are what goes out. A handler that sets "Content-Length"
  // itself must write exactly that many bytes; otherwise a long or streamed body
  // is sent chunked and a short one with its length. Short pieces are gathered
  // in a buffer; a long one is sent from where it is, never copied, so `bytes`
  // is only read during the call.
  void Write(std::string_view bytes);
  // Sends `length` bytes of an open file as (part of) the body; needs "Content-Length".
  void WriteFile(int fd, std::uint64_t offset, std::uint64_t length);
  // Bytes of body written so far.
  std::uint64_t Written() const { return out_.Written(); }

  // A plain-text answer; sets the content type unless one is set already.
  // The JSON and HTML answers are rendered by web::JSON and web::HTML.
  void Text(int status, std::string_view text);
  // For renderers: sets the status and, unless one is set already, the content
  // type of an answer whose body will be exactly `length` bytes long, so that
  // it goes out with that length.
  void StartSized(int status, std::string_view contentType, std::uint64_t length);
  // The template set of HTML answers, or nullptr when none is loaded.
  const tmpl::Set* Templates() const { return settings_.templates; }

  // --- Chain
  void SetChain(const HandlerChain* chain);
  // Runs the rest of the chain and returns when it has finished.
  void Next();
  // Stops the chain: no later handler runs.
  void Abort();

  // The connection broke: nothing more is written to the client.
  void MarkBroken() { out_.MarkBroken(); }
  bool IsBroken() const { return out_.IsBroken(); }

  // --- Error entries, written by the access log under the request's line.
  void AddError(std::string text) { errors_.push_back(std::move(text)); }
  const std::vector<std::string>& Errors() const { return errors_; }

  // Answers to HEAD carry the headers of the answer and no body.
  bool IsHead() const { return request_.method == "HEAD"; }

 private:
  friend class Exchange;

  // Clears everything and gives the request-side storage back, ready for the
  // next request.
  void Reset();
  http::Request& MutableRequest() { return request_; }
  // Ends the answer as it stands: sends the head if it has not gone out, the
  // buffered body, and the end of a chunked body.
  void Finish();

  void startAnswer();
  // The connection's peer, or, for a request without one, the peer that its
  // remote address names, parsed into `parsed`.
  net::PeerAddress& peerOr(net::PeerAddress& parsed);
  void findClient();

  const HandlerSettings& settings_;
  http::ResponseWriter& out_;
  http::BodyReader& body_;
  std::pmr::memory_resource* memory_;

  http::Request request_;
  PathParams params_;
  net::PeerAddress* peer_ = nullptr;  // the connection's, set with each request
  bool clientFound_ = false;
  std::string clientAddress_;
  std::optional<boost::asio::ip::address> clientIp_;
  std::string requestId_;  // empty until asked for
  std::optional<form::Form> form_;
  std::optional<form::FileAsField> fileField_;

  http::ResponseHead head_;
  std::optional<std::uint64_t> bodyLength_;  // announced by a renderer before the first byte

  const HandlerChain* chain_ = nullptr;
  std::ptrdiff_t index_ = -1;
  bool aborted_ = false;

  std::vector<std::string> errors_;
};

}  // namespace web
