#include "web/exchange.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <memory_resource>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/ascii.h"
#include "net/error.h"
#include "web/http/http_date.h"
#include "web/http/http_status.h"
#include "web/http/request_arena.h"
#include "web/http/url.h"
#include "web/router.h"

namespace web {
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr std::size_t kHeaderLimit = 1 << 20;
// An unread request body up to this size is read and dropped so that the
// connection can serve the next request; a longer one closes the connection.
constexpr std::uint64_t kDrainLimit = 4 << 20;
// What a closing connection still reads and drops of a request it did not read,
// after the answer: the body's announced length, at most the largest body any
// route takes (a multipart form), so that a client still sending it gets the
// answer instead of a reset.
constexpr std::uint64_t kUnreadLimit = 32 << 20;

// The longest field name or value taken; a longer one is refused as a head
// over its limit.
constexpr std::size_t kFieldLimit = 65533;

// Beast's request parser, filling a Request in place: the method, the target
// and each header field become views into the bytes that hold the head, and
// each field's id is found as it is stored. While the head arrives its bytes
// may move as the buffer grows, so until it is whole the parser keeps offsets
// from the head's first byte. A body is copied straight into the reader's
// memory.
class RequestParser final : public beast::http::basic_parser<true> {
 public:
  explicit RequestParser(std::pmr::memory_resource& memory) : fields_(&memory) {
    fields_.reserve(16);
  }

  // Where the head's bytes are for the next put(): from `head` on, `size` of
  // them so far.
  void Locate(const char* head, std::size_t size) {
    head_ = head;
    headSize_ = size;
  }
  // Once the head is whole: makes `request`'s texts views into `head`, which
  // holds the head's bytes (where they were parsed, or a copy).
  void FillRequest(const char* head, http::Request& request) const;
  // A field line was continued on the next (an obs-fold). That is refused
  // wherever it appears: a folded framing header could be read two ways.
  bool Folded() const { return folded_; }
  // Where the body bytes that the next put() finds go; none stops it with
  // need_buffer.
  void SetBodyBuffer(char* data, std::size_t size) {
    bodyData_ = data;
    bodySize_ = size;
  }
  std::size_t BodyRoom() const { return bodySize_; }

 private:
  struct Span {
    std::uint32_t at = 0;
    std::uint32_t size = 0;
  };
  struct FieldSpans {
    Span name;
    Span value;
    http::Field id;
  };

  Span spanOf(std::string_view text) const {
    return {static_cast<std::uint32_t>(text.data() - head_),
            static_cast<std::uint32_t>(text.size())};
  }
  // Whether `text` lies in the head; a folded value lies in Beast's own
  // buffer instead.
  bool inHead(std::string_view text) const {
    std::less_equal<const char*> before;
    return before(head_, text.data()) && before(text.data() + text.size(), head_ + headSize_);
  }

  void on_request_impl(beast::http::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code& ec) override {
    method_ = spanOf(method);
    target_ = spanOf(target);
    version_ = version;
    ec = {};
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override { ec = {}; }
  void on_field_impl(beast::http::field known, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override;
  void on_header_impl(beast::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code& ec) override {
    ec = {};
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return takeBody(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code& ec) override {
    ec = {};
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code& ec) override {
    return takeBody(body, ec);
  }
  void on_finish_impl(beast::error_code& ec) override { ec = {}; }

  std::size_t takeBody(std::string_view body, beast::error_code& ec) {
    std::size_t n = std::min(body.size(), bodySize_);
    if (n > 0) {
      std::memcpy(bodyData_, body.data(), n);
      bodyData_ += n;
      bodySize_ -= n;
    }
    ec = n == body.size() ? beast::error_code() : beast::http::error::need_buffer;
    return n;
  }

  const char* head_ = nullptr;
  std::size_t headSize_ = 0;
  Span method_;
  Span target_;
  int version_ = 11;
  std::pmr::vector<FieldSpans> fields_;
  bool folded_ = false;
  char* bodyData_ = nullptr;
  std::size_t bodySize_ = 0;
};

http::Field fieldId(beast::http::field known, std::string_view name) {
  using beast::http::field;
  switch (known) {
    case field::connection:
      return http::Field::kConnection;
    case field::content_length:
      return http::Field::kContentLength;
    case field::content_type:
      return http::Field::kContentType;
    case field::expect:
      return http::Field::kExpect;
    case field::host:
      return http::Field::kHost;
    case field::if_match:
      return http::Field::kIfMatch;
    case field::if_modified_since:
      return http::Field::kIfModifiedSince;
    case field::if_none_match:
      return http::Field::kIfNoneMatch;
    case field::if_range:
      return http::Field::kIfRange;
    case field::if_unmodified_since:
      return http::Field::kIfUnmodifiedSince;
    case field::range:
      return http::Field::kRange;
    case field::transfer_encoding:
      return http::Field::kTransferEncoding;
    case field::unknown:
      return http::FieldOf(name);
    default:
      return http::Field::kOther;
  }
}

void RequestParser::on_field_impl(beast::http::field known, beast::string_view name,
                                  beast::string_view value, beast::error_code& ec) {
  ec = {};
  if (name.size() > kFieldLimit || value.size() > kFieldLimit) {
    ec = beast::http::error::header_limit;
    return;
  }
  // Beast joins a folded value in its own buffer; one whose first line is
  // blank it takes from the head, but past a line end.
  const char* nameEnd = name.data() + name.size();
  if (!inHead(value) || std::memchr(nameEnd, '\n', value.data() - nameEnd) != nullptr) {
    folded_ = true;
    value = {};
  }
  Span valueSpan = value.empty() ? Span{spanOf(name).at, 0} : spanOf(value);
  fields_.push_back({spanOf(name), valueSpan, fieldId(known, name)});
}

void RequestParser::FillRequest(const char* head, http::Request& request) const {
  auto text = [head](Span span) { return std::string_view(head + span.at, span.size); };
  request.method = text(method_);
  request.target = text(target_);
  request.version = version_ == 10 ? 10 : 11;
  request.headers.Reserve(fields_.size());
  for (const FieldSpans& field : fields_) {
    request.headers.Add(text(field.name), text(field.value), field.id);
  }
}

// A transport as the stream that Beast's parser reads from.
class TransportStream {
 public:
  explicit TransportStream(net::Transport& transport) : transport_(transport) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer buffer(*it);
      if (buffer.size() == 0) continue;
      ssize_t n = transport_.Receive(static_cast<char*>(buffer.data()), buffer.size());
      if (n > 0) return static_cast<std::size_t>(n);
      ec = n == 0 ? boost::system::error_code(asio::error::eof)
                  : boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
    return 0;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  net::Transport& transport_;
};

// The body of the current request, read from the parser on demand.
class ParserBody : public http::BodyReader {
 public:
  ParserBody(TransportStream& socket, http::ResponseWriter& writer,
             boost::beast::flat_buffer& buffer)
      : socket_(socket), writer_(writer), buffer_(buffer) {}

  void Start(RequestParser& parser, bool expectContinue) {
    parser_ = &parser;
    expectContinue_ = expectContinue;
    read_ = 0;
  }

  bool Done() const { return parser_->is_done(); }
  // The client waits for "100 Continue" before it sends the body.
  bool Waiting() const { return expectContinue_; }
  std::uint64_t BytesRead() const { return read_; }

  std::size_t Read(char* data, std::size_t size) override {
    if (parser_->is_done() || size == 0) return 0;
    if (expectContinue_) {
      expectContinue_ = false;
      writer_.Continue();
    }
    parser_->SetBodyBuffer(data, size);
    boost::system::error_code ec;
    beast::http::read(socket_, buffer_, *parser_, ec);
    std::size_t got = size - parser_->BodyRoom();
    parser_->SetBodyBuffer(nullptr, 0);
    if (ec == beast::http::error::need_buffer) ec = {};
    if (ec) {
      if (ec.category() == boost::system::system_category())
        throw net::NetError("read", ec.value());
      throw net::NetError("read: " + ec.message());
    }
    read_ += got;
    return got;
  }

 private:
  TransportStream& socket_;
  http::ResponseWriter& writer_;
  boost::beast::flat_buffer& buffer_;
  RequestParser* parser_ = nullptr;
  bool expectContinue_ = false;
  std::uint64_t read_ = 0;
};

bool isParseError(const boost::system::error_code& ec) {
  return ec.category() == make_error_code(beast::http::error::bad_target).category() &&
         ec != beast::http::error::end_of_stream && ec != beast::http::error::partial_message;
}

// 0 when the request's framing can be trusted, otherwise the status that
// refuses it: a request needs exactly one Host (none is allowed in HTTP/1.0), and
// a transfer coding list must be "chunked" alone. A list that does not end in
// "chunked" has no length the server could trust; one that adds other codings
// before it asks for what the server does not implement. HTTP/1.0 has no
// transfer codings: a sender that names one there frames the body in a way
// that a hop in between may read differently.
int framingRefusal(const http::Request& request) {
  int hosts = 0;
  bool coded = false;
  // The codings but the last, which must be "chunked", and which of them are too.
  std::size_t codings = 0;
  bool chunkedBefore = false;
  std::string_view last;
  for (const http::HeaderView& field : request.headers) {
    if (field.id == http::Field::kHost) ++hosts;
    if (field.id != http::Field::kTransferEncoding) continue;
    coded = true;
    std::string_view list = field.value;
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view coding = base::TrimBlanks(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (coding.empty()) continue;
      if (!last.empty()) {
        ++codings;
        chunkedBefore = chunkedBefore || base::EqualsIgnoreCase(last, "chunked");
      }
      last = coding;
    }
  }
  if (hosts > 1 || (hosts == 0 && request.version == 11)) return 400;
  if (coded && request.version == 10) return 400;
  if (last.empty()) return 0;
  if (!base::EqualsIgnoreCase(last, "chunked")) return 400;
  if (chunkedBefore) return 400;
  return codings == 0 ? 0 : 501;
}

// Reads the next request's head into the parser, which sees the bytes as they
// come; they stay in the buffer, the head's first byte at its front, and
// `headSize` tells how many are the head once it is whole. The buffer grows by
// doubling, and only as far as the head budget allows; header_limit when it
// does not.
boost::system::error_code readHeadInto(TransportStream& socket, boost::beast::flat_buffer& buffer,
                                       RequestParser& parser, http::BufferCharge& charge,
                                       std::size_t& headSize) {
  boost::system::error_code ec;
  std::size_t parsed = 0;
  parser.eager(false);
  while (true) {
    if (buffer.size() > parsed) {
      const char* head = static_cast<const char*>(buffer.data().data());
      parser.Locate(head, buffer.size());
      parsed += parser.put(asio::const_buffer(head + parsed, buffer.size() - parsed), ec);
      if (ec == beast::http::error::need_more) {
        ec = {};
      } else if (ec) {
        return ec;
      }
      if (parser.is_header_done()) {
        headSize = parsed;
        return parser.Folded() ? beast::http::error::bad_field : boost::system::error_code();
      }
    }
    if (buffer.size() == buffer.capacity()) {
      std::size_t grown =
          std::min(std::max<std::size_t>(2 * buffer.capacity(), 4096), kHeaderLimit + 1);
      if (grown == buffer.capacity() || !charge.Fit(grown)) return beast::http::error::header_limit;
      buffer.reserve(grown);
    }
    std::size_t got = socket.read_some(buffer.prepare(buffer.capacity() - buffer.size()), ec);
    if (ec == asio::error::eof) return beast::http::error::end_of_stream;
    if (ec) return ec;
    buffer.commit(got);
  }
}

// How many more bytes of the request may still come: what the body's length
// announced and has not arrived, or kUnreadLimit when no length was announced.
std::uint64_t unreadBody(const RequestParser& parser, const boost::beast::flat_buffer& buffer) {
  if (parser.is_done()) return 0;
  boost::optional<std::uint64_t> left = parser.content_length_remaining();
  if (!left) return kUnreadLimit;
  return std::min(*left - std::min<std::uint64_t>(*left, buffer.size()), kUnreadLimit);
}

// Reads and drops what is left of the body, up to kDrainLimit. Returns whether
// the body ended, so that the connection can go on.
bool drain(ParserBody& body) {
  if (body.Done()) return true;
  if (body.Waiting()) return false;
  char scratch[16384];
  try {
    while (body.BytesRead() < kDrainLimit) {
      if (body.Read(scratch, sizeof scratch) == 0) return true;
    }
  } catch (const net::NetError&) {
  }
  return false;
}

// What a buffer, an arena and a context kept between calls may hold: a
// usual head's bytes.
constexpr std::size_t kKeptBuffer = 4096;
// How many exchanges a thread keeps for later calls, beyond which they go.
constexpr std::size_t kKeptExchanges = 8;

// Room for an object that is made anew, in the same place, for each use, so
// that what refers to it refers to each one made there.
template <typename T>
class Slot {
 public:
  template <typename... Args>
  T& Make(Args&&... args) {
    object_ = &store_.emplace(std::forward<Args>(args)...);
    return *object_;
  }
  void Drop() {
    object_ = nullptr;
    store_.reset();
  }
  bool Made() const { return object_ != nullptr; }
  T& operator*() const { return *object_; }
  T* operator->() const { return object_; }

 private:
  std::optional<T> store_;
  T* object_ = nullptr;
};

}  // namespace

// The one piece that fills a Context's request and ends its answers: it serves
// the requests of one connection, one after another, as long as their bytes
// have arrived. An exchange outlives the call that serves a connection: it is
// kept, cleared, for the next call of its thread, so that its buffer, its
// request's storage and its context are made once and not for every request.
class Exchange {
 public:
  Exchange(const HandlerSettings& settings, net::Transport& transport, ExchangeBudgets& budgets)
      : settings_(settings),
        // Its limit keeps the buffer's own growth within what readHeadInto charges.
        buffer_(kHeaderLimit + 1),
        context_(contextFor(transport, budgets)) {}

  const HandlerSettings& Settings() const { return settings_; }

  // Serves the connection's requests that have arrived. Returns whether the
  // connection stays open for more requests.
  bool Serve(const Router& router, net::Transport& transport, ExchangeBudgets& budgets);
  // Lets go of what belongs to the call that just ended: its connection, what
  // was left unread in the buffer, memory beyond what is kept.
  void Clear();

 private:
  enum class Head { kNotYet, kGone, kRefused, kRead };
  // Makes what the call needs of its connection, then the context over it.
  Context contextFor(net::Transport& transport, ExchangeBudgets& budgets);
  // Makes what the call needs of its connection.
  void attach(net::Transport& transport, ExchangeBudgets& budgets);
  bool serveArrived();
  // Reads the next request's head: kNotYet when no byte of it has come, kGone
  // when the client has gone, kRefused when it was answered with a refusal.
  Head readHead();
  // Fills the context's request from the head; false when it was refused.
  bool fillRequest();
  // Runs the router for the request and ends its answer; false when the
  // connection cannot serve another request after it.
  bool serveOne();
  // Lets the request go: its head's bytes and its arena.
  void endRequest();
  // Ends the sending side after the last answer, and reads what the client
  // may still send of an unread body.
  void finishConnection();

  const HandlerSettings& settings_;
  const Router* router_ = nullptr;
  net::Transport* transport_ = nullptr;
  boost::beast::flat_buffer buffer_;
  Slot<http::BufferCharge> charge_;
  // Made anew for each call, in the same place: the context refers to them.
  Slot<TransportStream> socket_;
  Slot<http::ResponseWriter> writer_;
  Slot<ParserBody> body_;
  http::RequestArena arena_;
  Context context_;
  Slot<RequestParser> parser_;  // made for each request
  // The head's bytes at the buffer's front while its request is served; 0 once
  // they were copied or consumed.
  std::size_t headInBuffer_ = 0;
  // Unread request bytes would turn the close into a reset that can destroy
  // the last answer before the client reads it; a half-close lets it go first,
  // and up to `unread_` more bytes are read and dropped before the close.
  bool halfClose_ = true;
  std::uint64_t unread_ = kUnreadLimit;
};

Context Exchange::contextFor(net::Transport& transport, ExchangeBudgets& budgets) {
  attach(transport, budgets);
  return Context(settings_, *writer_, *body_, arena_);
}

void Exchange::attach(net::Transport& transport, ExchangeBudgets& budgets) {
  transport_ = &transport;
  charge_.Make(budgets.heads);
  socket_.Make(transport);
  writer_.Make(transport, budgets.output);
  body_.Make(*socket_, *writer_, buffer_);
}

bool Exchange::Serve(const Router& router, net::Transport& transport, ExchangeBudgets& budgets) {
  router_ = &router;
  if (transport_ != &transport) attach(transport, budgets);
  halfClose_ = true;
  unread_ = kUnreadLimit;
  return serveArrived();
}

void Exchange::Clear() {
  endRequest();
  buffer_.clear();
  if (buffer_.capacity() > kKeptBuffer) buffer_.shrink_to_fit();
  charge_.Drop();
  body_.Drop();
  writer_.Drop();
  socket_.Drop();
  transport_ = nullptr;
  router_ = nullptr;
}

bool Exchange::serveArrived() {
  while (true) {
    switch (readHead()) {
      case Head::kNotYet:
        return true;
      case Head::kGone:
        return false;
      case Head::kRefused:
        finishConnection();
        return false;
      case Head::kRead:
        break;
    }
    if (!fillRequest() || !serveOne()) {
      finishConnection();
      return false;
    }
    endRequest();
  }
}

Exchange::Head Exchange::readHead() {
  if (buffer_.size() == 0) {
    // Between requests the connection keeps neither a buffer nor, on the
    // server, the fiber that runs this.
    if (buffer_.capacity() > http::BufferBudget::kFreeBuffer) buffer_.shrink_to_fit();
    if (buffer_.capacity() == 0) buffer_.reserve(kKeptBuffer);
    auto space = buffer_.prepare(buffer_.capacity());
    ssize_t got = transport_->ReceiveNow(static_cast<char*>(space.data()), space.size());
    if (got < 0 && errno == EAGAIN) return Head::kNotYet;
    if (got <= 0) return Head::kGone;  // the client has gone or closed its side
    buffer_.commit(static_cast<std::size_t>(got));
  }
  if (!charge_->Fit(buffer_.capacity())) {
    writer_->Refuse(431);
    return Head::kRefused;
  }
  RequestParser& parser = parser_.Make(arena_);
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  std::size_t headSize = 0;
  transport_->SetAwaitingHead(true);
  ec = readHeadInto(*socket_, buffer_, parser, *charge_, headSize);
  transport_->SetAwaitingHead(false);
  if (ec == beast::http::error::header_limit) {
    writer_->Refuse(431);
    return Head::kRefused;
  }
  if (ec && isParseError(ec)) {
    writer_->Refuse(400);
    return Head::kRefused;
  }
  if (ec) return Head::kGone;
  http::Request& request = context_.MutableRequest();
  const char* head = static_cast<const char*>(buffer_.data().data());
  if (parser.is_done()) {
    // Without a body nothing is read into the buffer while the request is
    // served: the request's texts stay where they were parsed.
    parser.FillRequest(head, request);
    headInBuffer_ = headSize;
  } else {
    // Reading the body moves the buffer's bytes: the head goes to the arena.
    auto* copy = static_cast<char*>(arena_.Lasting().allocate(headSize, 1));
    std::memcpy(copy, head, headSize);
    parser.FillRequest(copy, request);
    buffer_.consume(headSize);
  }
  if (int refusal = framingRefusal(request)) {
    writer_->Refuse(refusal);
    return Head::kRefused;
  }
  return Head::kRead;
}

bool Exchange::fillRequest() {
  http::Request& request = context_.MutableRequest();
  request.remoteAddress = transport_->Remote();
  context_.peer_ = &transport_->Peer();
  if (!http::SplitTarget(request.target, arena_.Lasting(), request.path, request.query)) {
    writer_->Refuse(400);
    unread_ = unreadBody(*parser_, buffer_);
    return false;
  }
  writer_->Begin(request.version, parser_->keep_alive(), context_.IsHead());
  bool expectContinue =
      request.version == 11 &&
      base::EqualsIgnoreCase(context_.Header(http::Field::kExpect), "100-continue");
  body_->Start(*parser_, expectContinue);
  return true;
}

bool Exchange::serveOne() {
  try {
    router_->Serve(context_);
    if (!writer_->IsBroken() && !drain(*body_)) writer_->Close();
    context_.Finish();
  } catch (const std::exception&) {
    return false;
  }
  if (writer_->KeepAlive()) return true;
  halfClose_ = !body_->Done() && !writer_->IsBroken();
  unread_ = unreadBody(*parser_, buffer_);
  return false;
}

void Exchange::endRequest() {
  // The request's views and containers go before the memory they use.
  context_.Reset();
  parser_.Drop();
  arena_.Release();
  buffer_.consume(headInBuffer_);
  headInBuffer_ = 0;
}

void Exchange::finishConnection() {
  if (!halfClose_) return;
  transport_->CloseSending();
  transport_->DiscardUnread(unread_);
}

namespace {

// The exchanges a thread keeps for its later calls. Fibers of one thread
// interleave, each call holding its own exchange while its handler waits, so
// the thread keeps as many as were busy at once, up to kKeptExchanges.
class KeptExchanges {
 public:
  std::unique_ptr<Exchange> Take(const HandlerSettings& settings, net::Transport& transport,
                                 ExchangeBudgets& budgets) {
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
      if (&(*it)->Settings() != &settings) continue;
      std::unique_ptr<Exchange> exchange = std::move(*it);
      kept_.erase(std::next(it).base());
      return exchange;
    }
    return std::make_unique<Exchange>(settings, transport, budgets);
  }

  void GiveBack(std::unique_ptr<Exchange> exchange) {
    exchange->Clear();
    if (kept_.size() < kKeptExchanges) kept_.push_back(std::move(exchange));
  }

 private:
  std::vector<std::unique_ptr<Exchange>> kept_;
};

thread_local KeptExchanges keptExchanges;

}  // namespace

bool ServeExchanges(const Router& router, const HandlerSettings& settings,
                    net::Transport& transport, ExchangeBudgets& budgets) {
  std::unique_ptr<Exchange> exchange;
  bool open = false;
  try {
    exchange = keptExchanges.Take(settings, transport, budgets);
    open = exchange->Serve(router, transport, budgets);
  } catch (...) {
    open = false;
  }
  if (exchange) {
    try {
      keptExchanges.GiveBack(std::move(exchange));
    } catch (...) {
    }
  }
  return open;
}

}  // namespace web
