#include "web/exchange.h"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/ascii.h"
#include "web/http/http_date.h"
#include "web/http/http_status.h"
#include "web/http/url.h"
#include "web/net/error.h"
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

using Parser = beast::http::request_parser<beast::http::buffer_body>;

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

  void Start(Parser& parser, bool expectContinue) {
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
    auto& body = parser_->get().body();
    body.data = data;
    body.size = size;
    boost::system::error_code ec;
    beast::http::read(socket_, buffer_, *parser_, ec);
    if (ec == beast::http::error::need_buffer) ec = {};
    if (ec) {
      if (ec.category() == boost::system::system_category())
        throw net::NetError("read", ec.value());
      throw net::NetError("read: " + ec.message());
    }
    std::size_t got = size - body.size;
    read_ += got;
    return got;
  }

 private:
  TransportStream& socket_;
  http::ResponseWriter& writer_;
  boost::beast::flat_buffer& buffer_;
  Parser* parser_ = nullptr;
  bool expectContinue_ = false;
  std::uint64_t read_ = 0;
};

bool isParseError(const boost::system::error_code& ec) {
  return ec.category() == make_error_code(beast::http::error::bad_target).category() &&
         ec != beast::http::error::end_of_stream && ec != beast::http::error::partial_message;
}

// An obs-fold, a field line continued on the next line, is refused wherever it
// appears: a folded framing header could be read two ways.
bool hasObsFold(std::string_view head) {
  for (std::size_t at = head.find('\n'); at != std::string_view::npos;
       at = head.find('\n', at + 1)) {
    if (at + 1 < head.size() && (head[at + 1] == ' ' || head[at + 1] == '\t')) return true;
  }
  return false;
}

// 0 when the request's framing can be trusted, otherwise the status that
// refuses it: a request needs exactly one Host (none is allowed in HTTP/1.0), and
// a transfer coding list must be "chunked" alone. A list that does not end in
// "chunked" has no length the server could trust; one that adds other codings
// before it asks for what the server does not implement. HTTP/1.0 has no
// transfer codings: a sender that names one there frames the body in a way
// that a hop in between may read differently.
int framingRefusal(const Parser::value_type& message) {
  int hosts = 0;
  bool coded = false;
  std::vector<std::string_view> codings;
  for (const auto& field : message) {
    if (field.name() == beast::http::field::host) ++hosts;
    if (field.name() != beast::http::field::transfer_encoding) continue;
    coded = true;
    std::string_view list = field.value();
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view coding = base::TrimBlanks(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (!coding.empty()) codings.push_back(coding);
    }
  }
  if (hosts > 1 || (hosts == 0 && message.version() == 11)) return 400;
  if (coded && message.version() == 10) return 400;
  if (codings.empty()) return 0;
  if (!base::EqualsIgnoreCase(codings.back(), "chunked")) return 400;
  codings.pop_back();
  for (std::string_view coding : codings) {
    if (base::EqualsIgnoreCase(coding, "chunked")) return 400;
  }
  return codings.empty() ? 0 : 501;
}

// Reads the next request's head into the parser. The buffer grows by doubling,
// and only as far as the head budget allows; header_limit when it does not.
boost::system::error_code readHeadInto(TransportStream& socket, boost::beast::flat_buffer& buffer,
                                       Parser& parser, http::BufferCharge& charge) {
  boost::system::error_code ec;
  parser.eager(false);
  while (true) {
    if (buffer.size() > 0) {
      std::size_t used = parser.put(buffer.data(), ec);
      if (ec == beast::http::error::need_more) {
        ec = {};
      } else if (ec) {
        return ec;
      }
      if (parser.is_header_done()) {
        bool folded = hasObsFold({static_cast<const char*>(buffer.data().data()), used});
        buffer.consume(used);
        return folded ? beast::http::error::bad_field : boost::system::error_code();
      }
      buffer.consume(used);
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

// Reads what has arrived into the buffer, without waiting. The bytes land in
// a per-thread array first and the buffer grows only by what came, which for
// most requests is far less than a page: a fiber started for one request then
// does not allocate and free a page-sized buffer for it.
ssize_t receiveArrived(net::Transport& transport, boost::beast::flat_buffer& buffer) {
  thread_local std::array<char, 4096> scratch;
  ssize_t got = transport.ReceiveNow(scratch.data(), scratch.size());
  if (got > 0) {
    auto size = static_cast<std::size_t>(got);
    std::memcpy(buffer.prepare(size).data(), scratch.data(), size);
    buffer.commit(size);
  }
  return got;
}

// How many more bytes of the request may still come: what the body's length
// announced and has not arrived, or kUnreadLimit when no length was announced.
std::uint64_t unreadBody(const Parser& parser, const boost::beast::flat_buffer& buffer) {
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

}  // namespace

// The one piece that fills a Context's request and ends its answers: it serves
// the requests of one connection, one after another, as long as their bytes
// have arrived.
class Exchange {
 public:
  Exchange(const Router& router, const HandlerSettings& settings, net::Transport& transport,
           ExchangeBudgets& budgets)
      : router_(router),
        transport_(transport),
        // Its limit keeps the buffer's own growth within what readHeadInto charges.
        buffer_(kHeaderLimit + 1),
        charge_(budgets.heads),
        socket_(transport),
        writer_(transport, budgets.output),
        body_(socket_, writer_, buffer_),
        context_(settings, writer_, body_) {}

  // Returns whether the connection stays open for more requests.
  bool Serve();

 private:
  enum class Head { kNotYet, kGone, kRefused, kRead };
  // Reads the next request's head: kNotYet when no byte of it has come, kGone
  // when the client has gone, kRefused when it was answered with a refusal.
  Head readHead();
  // Fills the context's request from the head; false when it was refused.
  bool fillRequest();
  // Runs the router for the request and ends its answer; false when the
  // connection cannot serve another request after it.
  bool serveOne();
  // Ends the sending side after the last answer, and reads what the client
  // may still send of an unread body.
  void finishConnection();
  // The parser of the current request, made by readHead.
  Parser& parser() { return *parser_; }

  const Router& router_;
  net::Transport& transport_;
  boost::beast::flat_buffer buffer_;
  http::BufferCharge charge_;
  TransportStream socket_;
  http::ResponseWriter writer_;
  ParserBody body_;
  Context context_;
  std::optional<Parser> parserStore_;
  Parser* parser_ = nullptr;  // in parserStore_, once readHead has made it
  // Unread request bytes would turn the close into a reset that can destroy
  // the last answer before the client reads it; a half-close lets it go first,
  // and up to `unread_` more bytes are read and dropped before the close.
  bool halfClose_ = true;
  std::uint64_t unread_ = kUnreadLimit;
};

bool Exchange::Serve() {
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
  }
}

Exchange::Head Exchange::readHead() {
  if (buffer_.size() == 0) {
    // Between requests the connection keeps neither a buffer nor, on the
    // server, the fiber that runs this.
    if (buffer_.capacity() > http::BufferBudget::kFreeBuffer) buffer_.shrink_to_fit();
    ssize_t got = receiveArrived(transport_, buffer_);
    if (got < 0 && errno == EAGAIN) return Head::kNotYet;
    if (got <= 0) return Head::kGone;  // the client has gone or closed its side
  }
  if (!charge_.Fit(buffer_.capacity())) {
    writer_.Refuse(431);
    return Head::kRefused;
  }
  parser_ = &parserStore_.emplace();
  parser().header_limit(kHeaderLimit);
  parser().body_limit(boost::none);
  boost::system::error_code ec;
  transport_.SetAwaitingHead(true);
  try {
    ec = readHeadInto(socket_, buffer_, parser(), charge_);
  } catch (const std::length_error&) {
    // A header name or value longer than the parser's field store can hold.
    ec = beast::http::error::header_limit;
  }
  transport_.SetAwaitingHead(false);
  if (ec == beast::http::error::header_limit) {
    writer_.Refuse(431);
    return Head::kRefused;
  }
  if (ec && isParseError(ec)) {
    writer_.Refuse(400);
    return Head::kRefused;
  }
  if (ec) return Head::kGone;
  if (int refusal = framingRefusal(parser().get())) {
    writer_.Refuse(refusal);
    return Head::kRefused;
  }
  return Head::kRead;
}

bool Exchange::fillRequest() {
  const auto& message = parser().get();
  context_.Reset();
  http::Request& request = context_.MutableRequest();
  request.method = message.method_string();
  request.target = message.target();
  request.version = message.version() == 10 ? 10 : 11;
  request.headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
  for (const auto& field : message) {
    request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  request.remoteAddress = transport_.Remote();
  context_.peer_ = &transport_.Peer();
  if (!http::SplitTarget(request.target, request.path, request.query)) {
    writer_.Refuse(400);
    unread_ = unreadBody(parser(), buffer_);
    return false;
  }
  writer_.Begin(request.version, parser().keep_alive(), context_.IsHead());
  bool expectContinue =
      request.version == 11 && base::EqualsIgnoreCase(context_.Header("Expect"), "100-continue");
  body_.Start(parser(), expectContinue);
  return true;
}

bool Exchange::serveOne() {
  try {
    router_.Serve(context_);
    if (!writer_.IsBroken() && !drain(body_)) writer_.Close();
    context_.Finish();
  } catch (const std::exception&) {
    return false;
  }
  if (writer_.KeepAlive()) return true;
  halfClose_ = !body_.Done() && !writer_.IsBroken();
  unread_ = unreadBody(parser(), buffer_);
  return false;
}

void Exchange::finishConnection() {
  if (!halfClose_) return;
  transport_.CloseSending();
  transport_.DiscardUnread(unread_);
}

bool ServeExchanges(const Router& router, const HandlerSettings& settings,
                    net::Transport& transport, ExchangeBudgets& budgets) {
  try {
    return Exchange(router, settings, transport, budgets).Serve();
  } catch (...) {
    return false;
  }
}

}  // namespace web
