/*
 * Serves many sockets on one thread, giving each busy connection a fiber that reads and writes as
 * if it blocked. When a socket has nothing to give or take, the fiber suspends in wait, and Run
 * resumes it once epoll reports the socket ready. The flags readable_ and writable_ remember
 * readiness between events, since an edge is reported once. Other threads touch only the list of
 * woken connections and the stop request, both under wokenMutex_, and then write to the eventfd to
 * wake the loop.
 */
#include "web/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <exception>

#include "web/blocking_pool.h"
#include "web/client_address.h"
#include "web/error.h"
#include "web/fd.h"

namespace web {
using tcp = boost::asio::ip::tcp;

namespace {

thread_local EventLoop* currentLoop = nullptr;

// Output kept longer than this is written at once.
constexpr std::size_t kOutputLimit = 64 << 10;
// How long accepting waits when descriptors have run out and no idle
// connection could be closed for a new one.
constexpr int kAcceptPauseMs = 100;
// How many connections one wake-up of the listening socket accepts, so that
// the requests of connections already open are not held up.
constexpr int kAcceptBatch = 64;

// "host:port" of a peer, IPv6 hosts in brackets. IPv4 peers, which the
// listening socket sees in IPv4-in-IPv6 form, are written as IPv4.
std::string remoteAddressOf(const tcp::endpoint& peer) {
  std::string host = StandardAddress(peer.address());
  // Only an IPv6 host contains a colon: "::1" with port 80 becomes "[::1]:80".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(peer.port());
}

}  // namespace

Connection::Connection(EventLoop& loop, int fd, std::string remote)
    : loop_(loop), fd_(fd), remote_(std::move(remote)) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::wait(Wait what) {
  // A socket joins epoll at its first wait for readiness. Blocking work ends through wake()
  // instead, so it needs no registration.
  if (what != Wait::kBlockingWork && !loop_.watch(*this)) throw NetError("epoll_ctl", errno);
  waiting_ = what;
  Fiber::Suspend();
  waiting_ = Wait::kNothing;
}

ssize_t Connection::ReceiveNow(char* data, std::size_t size) {
  while (true) {
    ssize_t n = ::recv(fd_, data, size, 0);
    if (n >= 0) {
      // A short read took all that had arrived.
      if (static_cast<std::size_t>(n) < size) readable_ = false;
      return n;
    }
    if (errno == EINTR) continue;
    // The flag may be cleared only once the socket is drained; clearing it earlier would leave a
    // fiber waiting for an edge that has already passed.
    if (errno == EAGAIN) readable_ = false;
    return -1;
  }
}

ssize_t Connection::Receive(char* data, std::size_t size) {
  while (true) {
    if (!readable_) wait(Wait::kReadable);
    ssize_t n = ReceiveNow(data, size);
    if (n >= 0 || errno != EAGAIN) return n;
  }
}

// Reads errno, so it must directly follow the failed call. On EAGAIN it clears writable_, which
// makes the caller's next round wait.
bool Connection::sendAgain() {
  if (errno == EINTR) return true;
  if (errno != EAGAIN) return false;
  writable_ = false;
  return true;
}

void Connection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!writable_) wait(Wait::kWritable);
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would by
    // default end the process.
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (sendAgain()) continue;
      throw NetError("write", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void Connection::SendPieces(std::span<const std::string_view> pieces) {
  std::array<iovec, 4> vectors;
  if (pieces.size() > vectors.size()) {
    Transport::SendPieces(pieces);
    return;
  }
  std::size_t count = 0;
  for (std::string_view piece : pieces) {
    if (!piece.empty()) vectors[count++] = {const_cast<char*>(piece.data()), piece.size()};
  }
  iovec* next = vectors.data();
  while (count > 0) {
    if (!writable_) wait(Wait::kWritable);
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = count;
    ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (sendAgain()) continue;
      throw NetError("write", errno);
    }
    auto left = static_cast<std::size_t>(sent);
    // Steps over the pieces sent whole, then trims the one sent in part. With pieces of 100 and 50
    // bytes and 120 sent, the first is passed and the second goes on at byte 20 with 30 left.
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
}

void Connection::CloseSending() { ::shutdown(fd_, SHUT_WR); }

void Connection::SendFile(int fd, std::uint64_t offset, std::uint64_t length) {
  off_t position = static_cast<off_t>(offset);
  while (length > 0) {
    if (!writable_) wait(Wait::kWritable);
    std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 30));
    // sendfile moves `position` on by what it sent, so a partial send continues at the right place
    // without touching the file's own offset.
    ssize_t sent = ::sendfile(fd_, fd, &position, piece);
    if (sent < 0) {
      if (sendAgain()) continue;
      throw NetError("sendfile", errno);
    }
    // The length is already promised to the client, and without this check a file that shrank
    // would keep the loop spinning on zero-byte sends.
    if (sent == 0) throw NetError("sendfile: the file ended early");
    length -= static_cast<std::uint64_t>(sent);
  }
}

EventLoop::EventLoop(int listener, ConnectionServer serve, BlockingPool& blocking,
                     std::size_t stackSize)
    : listener_(listener),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      serve_(std::move(serve)),
      blocking_(blocking),
      stacks_(stackSize) {
  epoll_event event{};
  event.events = EPOLLIN;
  // The addresses of wake_ and listener_ serve as tags that Run tells apart from Connection
  // pointers. Both descriptors are level-triggered, so what is left unhandled is reported again.
  event.data.ptr = &wake_;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
  watchListener(true);
}

EventLoop::~EventLoop() {
  ::close(wake_);
  ::close(epoll_);
}

EventLoop* EventLoop::Current() { return currentLoop; }

void EventLoop::watchListener(bool watch) {
  if (watch == listening_ || listener_ < 0) return;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &listener_;
  ::epoll_ctl(epoll_, watch ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listener_, &event);
  listening_ = watch;
}

void EventLoop::Run() {
  currentLoop = this;
  epoll_event events[256];
  while (!stopping_ || !connections_.empty()) {
    // Gathered output goes out before each sleep, so it never waits for the next event to arrive.
    flushOutput();
    int timeout = acceptPaused_ ? kAcceptPauseMs : -1;
    int count = ::epoll_wait(epoll_, events, 256, timeout);
    // The wait ran its full time with accepting paused, so the listening socket gets another try.
    if (count == 0 && acceptPaused_) {
      acceptPaused_ = false;
      if (!stopping_) watchListener(true);
    }
    for (int i = 0; i < count; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &listener_) {
        if (!stopping_) accept();
      } else if (tag == &wake_) {
        std::uint64_t ignored;
        // The counter is reset before runWoken takes the list. The other way round, a wake between
        // the two steps could be swallowed and its connection left suspended.
        [[maybe_unused]] ssize_t n = ::read(wake_, &ignored, sizeof ignored);
        runWoken();
      } else {
        auto& connection = *static_cast<Connection*>(tag);
        // An earlier event of this batch may have closed the connection; its object lives on in
        // closed_ until the batch is done.
        if (connection.closed_) continue;
        std::uint32_t flags = events[i].events;
        // Errors and hang-ups set both flags, so a fiber waiting in either direction wakes and
        // learns of the failure from its own call.
        if (flags & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) connection.readable_ = true;
        if (flags & (EPOLLOUT | EPOLLHUP | EPOLLERR)) connection.writable_ = true;
        resume(connection);
      }
    }
    closed_.clear();
  }
  flushOutput();
  currentLoop = nullptr;
}

void EventLoop::resume(Connection& connection) {
  using Wait = Connection::Wait;
  // A fiber waiting for blocking work is never ready here, whatever the socket reports; only
  // runWoken continues it. Without a fiber, only incoming bytes start one.
  bool ready = connection.fiber_
                   ? (connection.waiting_ == Wait::kReadable && connection.readable_) ||
                         (connection.waiting_ == Wait::kWritable && connection.writable_)
                   : connection.readable_;
  if (ready) run(connection);
}

// Runs the connection's fiber, starting one when it has none, until the fiber
// waits; once a fiber has ended, starts the next one while bytes may have come,
// else files the connection as idle or closes it.
void EventLoop::run(Connection& connection) {
  while (true) {
    if (!connection.fiber_) {
      if (connection.idle_) {
        idle_.erase(connection.idlePlace_);
        connection.idle_ = false;
      }
      connection.fiber_ = std::make_unique<Fiber>(
          stacks_, [this, &connection] { connection.keepOpen_ = serve_(connection); });
    }
    // Offload reads running_ to learn which connection to suspend, so it is set only while the
    // fiber runs.
    running_ = &connection;
    connection.fiber_->Resume();
    running_ = nullptr;
    if (!connection.fiber_->Done()) return;
    connection.fiber_.reset();
    if (!connection.keepOpen_ || stopping_) {
      close(connection);
      return;
    }
    if (!connection.readable_) {
      // With no fiber left, only an epoll event can start the next one, so a connection that can't
      // be registered is closed.
      if (!watch(connection)) {
        close(connection);
        return;
      }
      connection.idle_ = true;
      connection.idlePlace_ = idle_.insert(idle_.end(), &connection);
      return;
    }
  }
}

void EventLoop::close(Connection& connection) {
  if (connection.idle_) idle_.erase(connection.idlePlace_);
  connection.idle_ = false;
  connection.closed_ = true;
  ::close(connection.fd_);
  connection.fd_ = -1;
  // Splicing moves the list node without destroying the connection, so references held by callers
  // and by pending events stay valid until Run clears closed_.
  closed_.splice(closed_.end(), connections_, connection.place_);
  // The descriptor just freed may be what accepting was waiting for.
  if (acceptPaused_ && !stopping_) {
    acceptPaused_ = false;
    watchListener(true);
  }
}

bool EventLoop::closeLongestIdle() {
  if (idle_.empty()) return false;
  // Connections are filed at the back as they fall idle, so the front has been idle longest.
  // close() also takes it off the list, which lets stop() loop until none is left.
  close(*idle_.front());
  return true;
}

void EventLoop::accept() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    tcp::endpoint peer;
    socklen_t peerLength = static_cast<socklen_t>(peer.capacity());
    int fd = ::accept4(listener_, peer.data(), &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: an idle keep-alive connection makes room for the
        // new one; without one, accepting rests a moment instead of spinning.
        if (closeLongestIdle()) continue;
        watchListener(false);
        acceptPaused_ = true;
      }
      return;
    }
    peer.resize(peerLength);
    Connection& connection = connections_.emplace_back(*this, fd, remoteAddressOf(peer));
    connection.place_ = std::prev(connections_.end());
    run(connection);
  }
}

bool EventLoop::watch(Connection& connection) {
  if (connection.watched_) return true;
  // Edge-triggered: adding the socket reports what it is ready for already,
  // so bytes that came after the last read are not missed.
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = &connection;
  connection.watched_ = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, connection.fd_, &event) == 0;
  return connection.watched_;
}

void EventLoop::Offload(const std::function<void()>& work) {
  // Must be called from a connection's fiber. The pointer is copied because running_ changes as
  // soon as this fiber suspends.
  Connection* connection = running_;
  std::exception_ptr failure;
  // The work may refer to this frame's locals because the fiber stays suspended, its stack intact,
  // until wake() has queued it. An exception is carried back and thrown again in the fiber.
  blocking_.Submit([&, connection] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    wake(connection);
  });
  // A wake that comes before this line is not lost: it is only queued, and the loop's thread reads
  // the queue after this fiber has suspended.
  connection->wait(Connection::Wait::kBlockingWork);
  if (failure) std::rethrow_exception(failure);
}

void EventLoop::wake(Connection* connection) {
  bool first;
  {
    std::lock_guard lock(wokenMutex_);
    // One write to the eventfd covers everything queued until the loop takes the list, so only the
    // first entry needs it.
    first = woken_.empty();
    if (connection) woken_.push_back(connection);
  }
  if (first) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }
}

void EventLoop::Stop() { askToStop(Stopping::kNow); }

void EventLoop::Drain() { askToStop(Stopping::kDraining); }

void EventLoop::askToStop(Stopping how) {
  {
    std::lock_guard lock(wokenMutex_);
    // The larger request stands, so a later call can raise it but not lower it.
    stopAsked_ = std::max(stopAsked_, how);
  }
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

void EventLoop::runWoken() {
  std::vector<Connection*> woken;
  Stopping asked;
  {
    std::lock_guard lock(wokenMutex_);
    // The list is swapped out and run after the lock is released, so threads calling wake() aren't
    // held up while fibers run.
    woken.swap(woken_);
    asked = stopAsked_;
  }
  for (Connection* connection : woken) run(*connection);
  if (asked > stopped_) stop(asked);
}

void EventLoop::stop(Stopping how) {
  // Closing the listener and the idle connections happens on the first request only; a later,
  // stronger one just goes on to the shutdown below.
  if (stopped_ == Stopping::kNot) {
    stopping_ = true;
    watchListener(false);
    // The socket stops listening: new connections are refused, not queued.
    ::shutdown(listener_, SHUT_RDWR);
    while (closeLongestIdle()) {
    }
  }
  stopped_ = how;
  if (how == Stopping::kNow) {
    // Shutting down both directions makes the sockets ready, so suspended reads and writes return
    // and their fibers can end. The descriptors are closed later, by close().
    for (Connection& connection : connections_) ::shutdown(connection.fd_, SHUT_RDWR);
  }
}

void EventLoop::WriteBeforeSleep(int fd, std::string_view bytes) {
  // The buffer holds output for one descriptor at a time, so a change of descriptor first writes
  // out what the previous one is owed.
  if (fd != outputFd_) {
    flushOutput();
    outputFd_ = fd;
  }
  output_.append(bytes);
  if (output_.size() >= kOutputLimit) flushOutput();
}

void EventLoop::flushOutput() {
  if (output_.empty()) return;
  WriteAll(outputFd_, output_);
  output_.clear();
}

void WriteSoon(int fd, std::string_view bytes) {
  // Only a thread inside Run has a loop that will flush later; elsewhere the bytes are written at
  // once.
  if (EventLoop* loop = EventLoop::Current()) {
    loop->WriteBeforeSleep(fd, bytes);
  } else {
    WriteAll(fd, bytes);
  }
}

}  // namespace web
