#include "web/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "web/ascii.h"
#include "web/blocking_pool.h"
#include "web/error.h"
#include "web/event_loop.h"
#include "web/head_budget.h"
#include "web/http_date.h"
#include "web/http_status.h"
#include "web/url.h"

namespace web {
namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr std::size_t kHeaderLimit = 1 << 20;
// What the head buffers of all connections together may hold; see HeadBudget.
constexpr std::size_t kHeadBudget = 64 << 20;
// An unread request body up to this size is read and dropped so that the
// connection can serve the next request; a longer one closes the connection.
constexpr std::uint64_t kDrainLimit = 4 << 20;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kFiberStack = 2 << 20;
#else
constexpr std::size_t kFiberStack = 256 << 10;
#endif

using Parser = http::request_parser<http::buffer_body>;

// A connection as the stream that Beast's parser reads from: a read that would
// block suspends the connection's fiber until bytes arrive.
class SocketStream {
 public:
  explicit SocketStream(Connection& connection) : connection_(connection) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer buffer(*it);
      if (buffer.size() == 0) continue;
      ssize_t n = connection_.Receive(static_cast<char*>(buffer.data()), buffer.size());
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
  Connection& connection_;
};

class SocketWriter : public ResponseWriter {
 public:
  explicit SocketWriter(Connection& connection) : connection_(connection) {}
  void Send(std::string_view bytes) override { connection_.Send(bytes); }
  void SendFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    connection_.SendFile(fd, offset, length);
  }

 private:
  Connection& connection_;
};

// The body of the current request, read from the parser on demand.
class ParserBody : public BodyReader {
 public:
  ParserBody(SocketStream& socket, SocketWriter& writer, boost::beast::flat_buffer& buffer)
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
      writer_.Send("HTTP/1.1 100 Continue\r\n\r\n");
    }
    auto& body = parser_->get().body();
    body.data = data;
    body.size = size;
    boost::system::error_code ec;
    http::read(socket_, buffer_, *parser_, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) throw NetError("read: " + ec.message());
    std::size_t got = size - body.size;
    read_ += got;
    return got;
  }

 private:
  SocketStream& socket_;
  SocketWriter& writer_;
  boost::beast::flat_buffer& buffer_;
  Parser* parser_ = nullptr;
  bool expectContinue_ = false;
  std::uint64_t read_ = 0;
};

// The server's own answer to a request it cannot read; the connection closes after it.
void sendPlainError(SocketWriter& writer, int status) {
  std::string body = std::to_string(status) + " " + std::string(StatusText(status));
  std::string answer =
      "HTTP/1.1 " + body +
      "\r\nContent-Type: text/plain; charset=utf-8\r\nDate: " + std::string(CurrentHttpDate()) +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  try {
    writer.Send(answer);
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
// before it asks for what the server does not implement.
int framingRefusal(const Parser::value_type& message) {
  int hosts = 0;
  std::vector<std::string_view> codings;
  for (const auto& field : message) {
    if (field.name() == http::field::host) ++hosts;
    if (field.name() != http::field::transfer_encoding) continue;
    std::string_view list = field.value();
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view coding = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
        coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
        coding.remove_suffix(1);
      if (!coding.empty()) codings.push_back(coding);
    }
  }
  if (hosts > 1 || (hosts == 0 && message.version() == 11)) return 400;
  if (codings.empty()) return 0;
  if (!EqualsIgnoreCase(codings.back(), "chunked")) return 400;
  codings.pop_back();
  for (std::string_view coding : codings) {
    if (EqualsIgnoreCase(coding, "chunked")) return 400;
  }
  return codings.empty() ? 0 : 501;
}

// Reads the next request's head into the parser. The buffer grows by doubling,
// and only as far as the head budget allows; header_limit when it does not.
boost::system::error_code readHead(SocketStream& socket, boost::beast::flat_buffer& buffer,
                                   Parser& parser, HeadCharge& charge) {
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

// Serves the requests of a connection, one after another, as long as their
// bytes have arrived. Returns whether the connection stays open for more.
bool serveRequests(const Router& router, Connection& connection, HeadBudget& headBudget) {
  boost::system::error_code ec;
  // Its limit keeps the buffer's own growth within what readHead charges.
  boost::beast::flat_buffer buffer(kHeaderLimit + 1);
  HeadCharge charge(headBudget);
  SocketStream socket(connection);
  SocketWriter writer(connection);
  ParserBody body(socket, writer, buffer);
  Context context(router, writer, body);
  std::optional<Parser> parser;
  // Unread request bytes would turn the close into a reset that can destroy
  // the last answer before the client reads it; a half-close lets it go first.
  bool halfClose = true;

  while (true) {
    if (buffer.size() == 0) {
      // Between requests the connection keeps neither this fiber nor a buffer.
      if (buffer.capacity() > HeadBudget::kFreeHead) buffer.shrink_to_fit();
      auto space = buffer.prepare(std::max<std::size_t>(buffer.capacity(), 4096));
      ssize_t got = connection.ReceiveNow(static_cast<char*>(space.data()), space.size());
      if (got < 0 && errno == EAGAIN) return true;
      if (got <= 0) return false;  // the client has gone or closed its side
      buffer.commit(static_cast<std::size_t>(got));
    }
    if (!charge.Fit(buffer.capacity())) {
      sendPlainError(writer, 431);
      break;
    }
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);
    try {
      ec = readHead(socket, buffer, *parser, charge);
    } catch (const std::length_error&) {
      // A header name or value longer than the parser's field store can hold.
      ec = http::error::header_limit;
    }
    if (ec == http::error::header_limit) {
      sendPlainError(writer, 431);
      break;
    }
    if (ec) {
      if (isParseError(ec)) {
        sendPlainError(writer, 400);
      } else {
        halfClose = false;  // the client has gone or closed its side
      }
      break;
    }

    const auto& message = parser->get();
    if (int refusal = framingRefusal(message)) {
      sendPlainError(writer, refusal);
      break;
    }
    context.Reset();
    Request& request = context.MutableRequest();
    request.method = message.method_string();
    request.target = message.target();
    request.version = message.version() == 10 ? 10 : 11;
    for (const auto& field : message) {
      request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    request.remoteAddress = connection.Remote();
    if (!SplitTarget(request.target, request.path, request.query)) {
      sendPlainError(writer, 400);
      break;
    }
    context.SetKeepAlive(parser->keep_alive());
    bool expectContinue =
        request.version == 11 && EqualsIgnoreCase(context.Header("Expect"), "100-continue");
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
      break;
    }
  }
  if (halfClose) ::shutdown(connection.Fd(), SHUT_WR);
  return false;
}

// Serves a connection's requests; whatever goes wrong on it closes this
// connection only.
bool serveConnection(const Router& router, Connection& connection, HeadBudget& headBudget) {
  try {
    return serveRequests(router, connection, headBudget);
  } catch (...) {
    return false;
  }
}

// The CPUs this process may run on; one event loop runs for each.
std::size_t allowedCpus() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

}  // namespace

// Each event loop has a listening socket of its own on the same port, and the
// kernel spreads new connections over them; a connection stays with its loop.
struct Server::Impl {
  Impl(const Router& r, std::size_t blockingThreads) : router(r), blocking(blockingThreads) {}
  ~Impl() {
    for (int fd : listeners) {
      if (fd >= 0) ::close(fd);
    }
  }

  const Router& router;
  HeadBudget headBudget{kHeadBudget};
  BlockingPool blocking;
  std::vector<int> listeners;
  std::mutex mutex;
  std::vector<std::unique_ptr<EventLoop>> loops;
  bool stopping = false;
};

Server::Server(const Router& router, std::size_t blockingThreads)
    : impl_(std::make_unique<Impl>(router, blockingThreads)) {}

Server::~Server() { Stop(); }

namespace {

// A listening socket on every local address of `port`, IPv6 and IPv4. A socket
// that shares its port with the other loops' sockets has `shared` set; that
// takes the same user's other sockets with it, so a first socket without it
// proves that no one else holds the port.
std::expected<int, std::string> openListener(std::uint16_t port, bool shared) {
  auto fail = [&](std::string_view call, int error) {
    return std::unexpected(
        "listen tcp :" + std::to_string(port) + ": " + std::string(call) + ": " +
        boost::system::error_code(error, boost::system::system_category()).message());
  };
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  int no = 0;
  int yes = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (shared) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  // Accepted connections inherit it: answers go out without waiting for more data.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    ::close(fd);
    return fail("bind", error);
  }
  if (shared && ::listen(fd, SOMAXCONN) != 0) {
    int error = errno;
    ::close(fd);
    return fail("listen", error);
  }
  return fd;
}

std::uint16_t portOf(int fd) {
  sockaddr_in6 address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin6_port);
}

}  // namespace

std::expected<void, std::string> Server::Listen(std::uint16_t port) {
  auto probe = openListener(port, false);
  if (!probe) return std::unexpected(probe.error());
  port = portOf(*probe);
  ::close(*probe);
  for (std::size_t i = 0; i < allowedCpus(); ++i) {
    auto listener = openListener(port, true);
    if (!listener) return std::unexpected(listener.error());
    impl_->listeners.push_back(*listener);
  }
  return {};
}

std::uint16_t Server::Port() const {
  return impl_->listeners.empty() ? 0 : portOf(impl_->listeners.front());
}

void Server::Run() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    auto serve = [this](Connection& connection) {
      return serveConnection(impl_->router, connection, impl_->headBudget);
    };
    for (int listener : impl_->listeners) {
      impl_->loops.push_back(
          std::make_unique<EventLoop>(listener, serve, impl_->blocking, kFiberStack));
    }
  }
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < impl_->loops.size(); ++i) {
    try {
      threads.emplace_back([loop = impl_->loops[i].get()] { loop->Run(); });
    } catch (const std::system_error&) {
      // No thread for this loop: its socket closes and the kernel hands new
      // connections to the other loops.
      std::lock_guard lock(impl_->mutex);
      impl_->loops[i].reset();
      ::close(impl_->listeners[i]);
      impl_->listeners[i] = -1;
    }
  }
  if (!impl_->loops.empty()) impl_->loops.front()->Run();
  for (std::thread& thread : threads) thread.join();
}

void Server::Stop() {
  std::lock_guard lock(impl_->mutex);
  impl_->stopping = true;
  for (auto& loop : impl_->loops) {
    if (loop) loop->Stop();
  }
}

}  // namespace web
