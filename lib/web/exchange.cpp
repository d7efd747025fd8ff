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
#include "web/error.h"
#include "web/http_date.h"
#include "web/http_status.h"
#include "web/router.h"
#include "web/url.h"

namespace web {
namespace asio = boost::asio;
namespace http = boost::beast::http;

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

using Parser = http::request_parser<http::buffer_body>;

// A transport as the stream that Beast's parser reads from.
class TransportStream {
 public:
  explicit TransportStream(Transport& transport) : transport_(transport) {}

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
  Transport& transport_;
};

// The body of the current request, read from the parser on demand.
class ParserBody : public BodyReader {
 public:
  ParserBody(TransportStream& socket, Transport& transport, boost::beast::flat_buffer& buffer)
      : socket_(socket), transport_(transport), buffer_(buffer) {}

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
      transport_.Send("HTTP/1.1 100 Continue\r\n\r\n");
    }
    auto& body = parser_->get().body();
    body.data = data;
    body.size = size;
    boost::system::error_code ec;
    http::read(socket_, buffer_, *parser_, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      if (ec.category() == boost::system::system_category()) throw NetError("read", ec.value());
      throw NetError("read: " + ec.message());
    }
    std::size_t got = size - body.size;
    read_ += got;
    return got;
  }

 private:
  TransportStream& socket_;
  Transport& transport_;
  boost::beast::flat_buffer& buffer_;
  Parser* parser_ = nullptr;
  bool expectContinue_ = false;
  std::uint64_t read_ = 0;
};

// The server's own answer to a request it cannot read; the connection closes after it.
void sendPlainError(Transport& transport, int status) {
  std::string body = std::to_string(status) + " " + std::string(StatusText(status));
  std::string answer =
      "HTTP/1.1 " + body +
      "\r\nContent-Type: text/plain; charset=utf-8\r\nDate: " + std::string(CurrentHttpDate()) +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  try {
    transport.Send(answer);
  } catch (const NetError&) {
  }
}

bool isParseError(const boost::system::error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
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
    if (field.name() == http::field::host) ++hosts;
    if (field.name() != http::field::transfer_encoding) continue;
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
boost::system::error_code readHead(TransportStream& socket, boost::beast::flat_buffer& buffer,
                                   Parser& parser, BufferCharge& charge) {
  boost::system::error_code ec;
  parser.eager(false);
  while (true) {
    if (buffer.size() > 0) {
      std::size_t used = parser.put(buffer.data(), ec);
      if (ec == http::error::need_more) {
        ec = {};
      } else if (ec) {
        return ec;
      }
      if (parser.is_header_done()) {
        bool folded = hasObsFold({static_cast<const char*>(buffer.data().data()), used});
        buffer.consume(used);
        return folded ? http::error::bad_field : boost::system::error_code();
      }
      buffer.consume(used);
    }
    if (buffer.size() == buffer.capacity()) {
      std::size_t grown =
          std::min(std::max<std::size_t>(2 * buffer.capacity(), 4096), kHeaderLimit + 1);
      if (grown == buffer.capacity() || !charge.Fit(grown)) return http::error::header_limit;
      buffer.reserve(grown);
    }
    std::size_t got = socket.read_some(buffer.prepare(buffer.capacity() - buffer.size()), ec);
    if (ec == asio::error::eof) return http::error::end_of_stream;
    if (ec) return ec;
    buffer.commit(got);
  }
}

// Reads what has arrived into the buffer, without waiting. The bytes land in
// a per-thread array first and the buffer grows only by what came, which for
// most requests is far less than a page: a fiber started for one request then
// does not allocate and free a page-sized buffer for it.
ssize_t receiveArrived(Transport& transport, boost::beast::flat_buffer& buffer) {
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
  } catch (const NetError&) {
  }
  return false;
}

}  // namespace

// The one piece that fills a Context's request and ends its answers.
class Exchange {
 public:
  // Serves the requests of a connection, one after another, as long as their
  // bytes have arrived. Returns whether the connection stays open for more.
  static bool Serve(const Router& router, const HandlerSettings& settings, Transport& transport,
                    ExchangeBudgets& budgets);
};

bool Exchange::Serve(const Router& router, const HandlerSettings& settings, Transport& transport,
                     ExchangeBudgets& budgets) {
  boost::system::error_code ec;
  // Its limit keeps the buffer's own growth within what readHead charges.
  boost::beast::flat_buffer buffer(kHeaderLimit + 1);
  BufferCharge charge(budgets.heads);
  TransportStream socket(transport);
  ParserBody body(socket, transport, buffer);
  Context context(settings, transport, body, budgets.output);
  std::optional<Parser> parser;
  // Unread request bytes would turn the close into a reset that can destroy
  // the last answer before the client reads it; a half-close lets it go first,
  // and up to `unread` more bytes are read and dropped before the close.
  bool halfClose = true;
  std::uint64_t unread = kUnreadLimit;

  while (true) {
    if (buffer.size() == 0) {
      // Between requests the connection keeps neither a buffer nor, on the
      // server, the fiber that runs this.
      if (buffer.capacity() > BufferBudget::kFreeBuffer) buffer.shrink_to_fit();
      ssize_t got = receiveArrived(transport, buffer);
      if (got < 0 && errno == EAGAIN) return true;
      if (got <= 0) return false;  // the client has gone or closed its side
    }
    if (!charge.Fit(buffer.capacity())) {
      sendPlainError(transport, 431);
      break;
    }
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);
    transport.SetAwaitingHead(true);
    try {
      ec = readHead(socket, buffer, *parser, charge);
    } catch (const std::length_error&) {
      // A header name or value longer than the parser's field store can hold.
      ec = http::error::header_limit;
    }
    transport.SetAwaitingHead(false);
    if (ec == http::error::header_limit) {
      sendPlainError(transport, 431);
      break;
    }
    if (ec) {
      if (isParseError(ec)) {
        sendPlainError(transport, 400);
      } else {
        halfClose = false;  // the client has gone or closed its side
      }
      break;
    }

    const auto& message = parser->get();
    if (int refusal = framingRefusal(message)) {
      sendPlainError(transport, refusal);
      break;
    }
    context.Reset();
    Request& request = context.MutableRequest();
    request.method = message.method_string();
    request.target = message.target();
    request.version = message.version() == 10 ? 10 : 11;
    request.headers.reserve(
        static_cast<std::size_t>(std::distance(message.begin(), message.end())));
    for (const auto& field : message) {
      request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    request.remoteAddress = transport.Remote();
    if (!SplitTarget(request.target, request.path, request.query)) {
      sendPlainError(transport, 400);
      unread = unreadBody(*parser, buffer);
      break;
    }
    context.SetKeepAlive(parser->keep_alive());
    bool expectContinue =
        request.version == 11 && base::EqualsIgnoreCase(context.Header("Expect"), "100-continue");
    body.Start(*parser, expectContinue);

    try {
      router.Serve(context);
      if (!context.IsBroken() && !drain(body)) context.SetKeepAlive(false);
      context.Finish();
    } catch (const std::exception&) {
      break;
    }
    if (!context.KeepAlive() || context.IsBroken()) {
      halfClose = !body.Done() && !context.IsBroken();
      unread = unreadBody(*parser, buffer);
      break;
    }
  }
  if (halfClose) {
    transport.CloseSending();
    transport.DiscardUnread(unread);
  }
  return false;
}

bool ServeExchanges(const Router& router, const HandlerSettings& settings, Transport& transport,
                    ExchangeBudgets& budgets) {
  try {
    return Exchange::Serve(router, settings, transport, budgets);
  } catch (...) {
    return false;
  }
}

}  // namespace web
