#include "web/server.h"

#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "web/ascii.h"
#include "web/error.h"
#include "web/head_budget.h"
#include "web/http_date.h"
#include "web/http_status.h"
#include "web/url.h"

namespace web {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 1 << 20;
// What the head buffers of all connections together may hold; see HeadBudget.
constexpr std::size_t kHeadBudget = 64 << 20;
// An unread request body up to this size is read and dropped so that the
// connection can serve the next request; a longer one closes the connection.
constexpr std::uint64_t kDrainLimit = 4 << 20;
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kThreadStack = 2 << 20;
#else
constexpr std::size_t kThreadStack = 256 << 10;
#endif

using Parser = http::request_parser<http::buffer_body>;

// An accepted connection as a blocking stream that Beast's parser reads from.
// It owns the descriptor. Plain system calls keep a connection free of any
// event-loop registration.
class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() { ::close(fd_); }
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  int Fd() const { return fd_; }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer buffer(*it);
      if (buffer.size() == 0) continue;
      while (true) {
        ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
          ec = asio::error::eof;
        } else if (errno == EINTR) {
          continue;
        } else {
          ec = boost::system::error_code(errno, boost::system::system_category());
        }
        return 0;
      }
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
  int fd_;
};

class SocketWriter : public ResponseWriter {
 public:
  explicit SocketWriter(int fd) : fd_(fd) {}

  void Send(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        throw NetError(std::string("write: ") + std::strerror(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  void SendFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    off_t position = static_cast<off_t>(offset);
    while (length > 0) {
      std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 30));
      ssize_t sent = ::sendfile(fd_, fd, &position, piece);
      if (sent < 0) {
        if (errno == EINTR) continue;
        throw NetError(std::string("sendfile: ") + std::strerror(errno));
      }
      if (sent == 0) throw NetError("sendfile: the file ended early");
      length -= static_cast<std::uint64_t>(sent);
    }
  }

 private:
  int fd_;
};

// The body of the current request, read from the parser on demand.
class ParserBody : public BodyReader {
 public:
  ParserBody(SocketStream& socket, boost::beast::flat_buffer& buffer)
      : socket_(socket), buffer_(buffer) {}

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
      SocketWriter(socket_.Fd()).Send("HTTP/1.1 100 Continue\r\n\r\n");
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
  boost::beast::flat_buffer& buffer_;
  Parser* parser_ = nullptr;
  bool expectContinue_ = false;
  std::uint64_t read_ = 0;
};

// "host:port" of a peer, IPv6 hosts in brackets.
std::string remoteAddressOf(const tcp::endpoint& peer) {
  std::string host = peer.address().to_string();
  if (peer.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(peer.port());
}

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

// Serves the requests of one accepted connection, one after another, and closes it.
void serveRequests(const Router& router, SocketStream& socket, const std::string& remote,
                   HeadBudget& headBudget) {
  int fd = socket.Fd();
  boost::system::error_code ec;
  // Its limit keeps the buffer's own growth within what readHead charges.
  boost::beast::flat_buffer buffer(kHeaderLimit + 1);
  HeadCharge charge(headBudget);
  SocketWriter writer(fd);
  ParserBody body(socket, buffer);
  Context context(router, writer, body);
  std::optional<Parser> parser;
  // Unread request bytes would turn the close into a reset that can destroy
  // the last answer before the client reads it; a half-close lets it go first.
  bool halfClose = true;

  while (true) {
    if (buffer.size() == 0 && buffer.capacity() > HeadBudget::kFreeHead) buffer.shrink_to_fit();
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
    request.remoteAddress = remote;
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
  if (halfClose) ::shutdown(fd, SHUT_WR);
}

// Serves one accepted connection and closes it. Whatever goes wrong on it ends
// this connection only.
void serveConnection(const Router& router, int fd, const std::string& remote,
                     HeadBudget& headBudget) {
  SocketStream socket(fd);
  try {
    serveRequests(router, socket, remote, headBudget);
  } catch (...) {
  }
}

struct ThreadStart {
  std::function<void()> run;
};

void* threadMain(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  start->run();
  return nullptr;
}

// Throws std::system_error when the system cannot start another thread.
pthread_t startThread(std::function<void()> run) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStack);
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(run)});
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, threadMain, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
  start.release();
  return thread;
}

}  // namespace

// Threads accept connections themselves and serve what they accepted, so a new
// connection needs no hand-over between threads. Whenever the last thread
// waiting in accept takes a connection, it starts another one first; finished
// threads go back to accepting.
struct Server::Impl {
  explicit Impl(const Router& r) : router(r), acceptor(io) {}

  void worker() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      ++accepting;
      lock.unlock();
      tcp::endpoint peer;
      socklen_t peerLength = static_cast<socklen_t>(peer.capacity());
      int fd = ::accept4(acceptor.native_handle(), peer.data(), &peerLength, SOCK_CLOEXEC);
      int acceptError = errno;
      lock.lock();
      --accepting;
      if (stopping) {
        if (fd >= 0) ::close(fd);
        break;
      }
      if (fd < 0) {
        // Out of descriptors or memory: give the system a moment instead of spinning.
        if (acceptError == EMFILE || acceptError == ENFILE || acceptError == ENOBUFS ||
            acceptError == ENOMEM) {
          lock.unlock();
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          lock.lock();
        }
        continue;
      }
      if (accepting == 0) {
        // The next connection needs a thread waiting for it; without one this
        // connection is closed and this thread goes back to accepting.
        try {
          threads.push_back(startThread([this] { worker(); }));
          ++running;
        } catch (const std::system_error&) {
          ::close(fd);
          continue;
        }
      }
      active.insert(fd);
      lock.unlock();
      peer.resize(peerLength);
      serveConnection(router, fd, remoteAddressOf(peer), headBudget);
      lock.lock();
      active.erase(fd);
    }
    if (--running == 0) stopped.notify_all();
  }

  const Router& router;
  HeadBudget headBudget{kHeadBudget};
  asio::io_context io;
  tcp::acceptor acceptor;
  std::mutex mutex;
  std::condition_variable stopped;
  std::set<int> active;
  std::vector<pthread_t> threads;
  int accepting = 0;
  int running = 0;
  bool stopping = false;
};

Server::Server(const Router& router) : impl_(std::make_unique<Impl>(router)) {}

Server::~Server() {
  Stop();
  for (pthread_t thread : impl_->threads) pthread_join(thread, nullptr);
}

std::expected<void, std::string> Server::Listen(std::uint16_t port) {
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v6::any(), port);
  auto fail = [&](std::string_view call) {
    return std::unexpected("listen tcp :" + std::to_string(port) + ": " + std::string(call) + ": " +
                           ec.message());
  };
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  impl_->acceptor.set_option(asio::ip::v6_only(false), ec);
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // Accepted connections inherit it: answers go out without waiting for more data.
  impl_->acceptor.set_option(tcp::no_delay(true), ec);
  impl_->acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return {};
}

std::uint16_t Server::Port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void Server::Run() {
  std::unique_lock lock(impl_->mutex);
  if (impl_->stopping) return;
  ++impl_->running;
  impl_->threads.push_back(startThread([this] { impl_->worker(); }));
  impl_->stopped.wait(lock, [&] { return impl_->stopping && impl_->running == 0; });
}

void Server::Stop() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopping) return;
  impl_->stopping = true;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  for (int fd : impl_->active) ::shutdown(fd, SHUT_RDWR);
  impl_->stopped.notify_all();
}

}  // namespace web
