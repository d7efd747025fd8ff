#include "net/event_loop.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <optional>

#include "base/fd.h"
#include "net/blocking_pool.h"
#include "net/turn_clock.h"

namespace net {

namespace {

thread_local EventLoop* currentLoop = nullptr;

// Output kept longer than this is written at once.
constexpr std::size_t kOutputLimit = 64 << 10;
// How long accepting waits when descriptors have run out and no idle
// connection could be closed for a new one.
constexpr std::chrono::milliseconds kAcceptPause(100);
// How many connections one wake-up of the listening socket accepts, so that
// the requests of connections already open are not held up.
constexpr int kAcceptBatch = 64;
// How long a drain still takes new connections. The kernel holds a connection
// back until its first bytes come, for up to a second (the listening sockets'
// deferred accept): one that was connected when the drain began is handed
// over within that time, its request served, and not reset.
constexpr std::chrono::milliseconds kLastCall(1100);
// How long a closing connection reads and drops the rest of a request.
constexpr std::chrono::seconds kLingerTime(30);
// How long the process's descriptor limit, as last read, is taken to hold.
constexpr std::chrono::seconds kLimitRereading(1);

}  // namespace

EventLoop::EventLoop(int listener, ConnectionServer serve, BlockingPool& blocking,
                     std::size_t stackSize, std::size_t descriptorReserve)
    : listener_(listener),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      serve_(std::move(serve)),
      blocking_(blocking),
      stacks_(stackSize),
      descriptorReserve_(descriptorReserve) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &wake_;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
  watchListener(true);
}

EventLoop::~EventLoop() {
  beforeWaiting_.clear();
  // Last in, first out: a later local may use an earlier one.
  while (!locals_.empty()) locals_.pop_back();
  timers_.clear();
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
  StartTurn();
  epoll_event events[256];
  while (!stopping_ || !connections_.empty() || lastCall_) {
    runBeforeWaiting();
    flushOutput();
    int count = ::epoll_wait(epoll_, events, 256, waitTimeout());
    StartTurn();
    stacks_.Trim();
    expireTimers();
    for (int i = 0; i < count; ++i) {
      void* tag = events[i].data.ptr;
      if (Watched* watched = watchedAt(tag)) {
        watched->Ready(events[i].events);
      } else if (tag == &listener_) {
        if (accepting_) accept(kAcceptBatch);
      } else if (tag == &wake_) {
        std::uint64_t ignored;
        [[maybe_unused]] ssize_t n = ::read(wake_, &ignored, sizeof ignored);
        runWoken();
      } else {
        auto& connection = *static_cast<Connection*>(tag);
        if (connection.closed_) continue;
        if (connection.lingering_) {
          discardUnread(connection);
          continue;
        }
        std::uint32_t flags = events[i].events;
        if (flags & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) connection.readable_ = true;
        if (flags & (EPOLLOUT | EPOLLHUP | EPOLLERR)) connection.writable_ = true;
        resume(connection);
      }
    }
    runWokenHere();
    closed_.clear();
    std::erase_if(watched_, [](const auto& entry) { return entry.first < 0; });
  }
  flushOutput();
  EndTurns();
  currentLoop = nullptr;
}

int EventLoop::waitTimeout() const {
  if (!wokenHere_.empty()) return 0;
  std::optional<Clock::time_point> until;
  auto earliest = [&until](Clock::time_point at) {
    if (!until || at < *until) until = at;
  };
  if (acceptPaused_) earliest(pauseEnd_);
  if (lastCall_) earliest(lastCallEnd_);
  if (Connection* first = discarding_.Front()) earliest(first->lingerEnd_);
  if (!timers_.empty()) earliest(timers_.begin()->first.first);
  // Stacks kept for a burst that has passed go back within a second or two.
  if (stacks_.KeepsExtra()) earliest(Clock::now() + std::chrono::seconds(1));
  if (!until) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

void EventLoop::expireTimers() {
  if (!acceptPaused_ && !lastCall_ && !discarding_.Front() && timers_.empty()) return;
  Clock::time_point now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    // Taken out first: what it runs may arm or cancel timers.
    std::function<void()> due = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    due();
  }
  if (acceptPaused_ && now >= pauseEnd_) {
    acceptPaused_ = false;
    if (accepting_) watchListener(true);
  }
  if (lastCall_ && now >= lastCallEnd_) closeListener(true);
  while (Connection* first = discarding_.Front()) {
    if (first->lingerEnd_ > now) break;
    close(*first);
  }
}

void EventLoop::resume(Connection& connection) {
  using Wait = Connection::Wait;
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
      silent_.Remove(connection);
      connection.fiber_ = std::make_unique<Fiber>(
          stacks_, [this, &connection] { connection.keepOpen_ = serve_(connection); });
      counts_.fibers.fetch_add(1, std::memory_order_relaxed);
    }
    running_ = &connection;
    connection.fiber_->Resume();
    running_ = nullptr;
    if (!connection.fiber_->Done()) return;
    connection.fiber_.reset();
    counts_.fibers.fetch_sub(1, std::memory_order_relaxed);
    connection.awaitingHead_ = false;
    silent_.Remove(connection);
    if (!connection.keepOpen_ || stopping_) {
      if (connection.unreadLeft_ > 0 && stopped_ != Stopping::kNow) {
        linger(connection);
      } else {
        close(connection);
      }
      return;
    }
    if (!connection.readable_) {
      if (!watch(connection)) {
        close(connection);
        return;
      }
      silent_.MoveToBack(connection);
      return;
    }
  }
}

void EventLoop::close(Connection& connection) {
  silent_.Remove(connection);
  discarding_.Remove(connection);
  connection.lingering_ = false;
  connection.closed_ = true;
  ::close(connection.fd_);
  connection.fd_ = -1;
  Connection::openInProcess_.fetch_sub(1, std::memory_order_relaxed);
  closed_.splice(closed_.end(), connections_, connection.place_);
  if (acceptPaused_ && accepting_) {
    acceptPaused_ = false;
    watchListener(true);
  }
}

EventLoop::Counts EventLoop::Figures() const {
  return {counts_.accepted.load(std::memory_order_relaxed),
          counts_.evicted.load(std::memory_order_relaxed),
          counts_.fibers.load(std::memory_order_relaxed)};
}

std::size_t EventLoop::OpenConnections() {
  return Connection::openInProcess_.load(std::memory_order_relaxed);
}

bool EventLoop::evictLongestSilent() {
  while (Connection* connection = silent_.Front()) {
    silent_.Remove(*connection);
    if (!connection->fiber_) {
      close(*connection);
      counts_.evicted.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    // Its fiber waits for the rest of a head: the read fails as if the client
    // had gone, and the fiber ends, giving back its stack and its buffer.
    if (!connection->awaitingHead_ || connection->waiting_ != Connection::Wait::kReadable) {
      continue;
    }
    connection->evicted_ = true;
    counts_.evicted.fetch_add(1, std::memory_order_relaxed);
    run(*connection);
    return true;
  }
  return false;
}

void EventLoop::closeIdle() {
  Connection* connection = silent_.Front();
  while (connection) {
    Connection* next = silent_.Next(*connection);
    if (!connection->fiber_) close(*connection);
    connection = next;
  }
}

// The connection has answered and sent its end, but the client may still be
// sending the request: closing now would answer those bytes with a reset that
// can destroy the answer before the client has read it.
void EventLoop::linger(Connection& connection) {
  if (!watch(connection)) {
    close(connection);
    return;
  }
  connection.lingering_ = true;
  connection.lingerEnd_ = Clock::now() + kLingerTime;
  discarding_.MoveToBack(connection);
  discardUnread(connection);
}

void EventLoop::discardUnread(Connection& connection) {
  static thread_local std::array<char, 65536> sink;
  while (connection.unreadLeft_ > 0) {
    std::size_t most =
        static_cast<std::size_t>(std::min<std::uint64_t>(connection.unreadLeft_, sink.size()));
    ssize_t n = ::recv(connection.fd_, sink.data(), most, 0);
    if (n > 0) {
      connection.unreadLeft_ -= static_cast<std::uint64_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return;
    } else {
      break;  // the client has closed its side, or the connection failed
    }
  }
  close(connection);
}

std::size_t EventLoop::connectionRoom() {
  // The limit is read again once a second, not for every burst of connections.
  Clock::time_point now = Clock::now();
  if (roomRead_ != Clock::time_point() && now - roomRead_ < kLimitRereading) return room_;
  roomRead_ = now;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    room_ = SIZE_MAX;
  } else {
    auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
    room_ = descriptors - std::min(descriptorReserve_, descriptors / 2);
  }
  return room_;
}

bool EventLoop::accept(int most) {
  std::size_t room = connectionRoom();
  for (int i = 0; i < most; ++i) {
    // The listening socket is IPv6 and takes IPv4 peers in IPv4-in-IPv6 form.
    sockaddr_in6 peer{};
    socklen_t peerLength = sizeof peer;
    int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: a silent connection makes room for the new one;
        // without one, accepting rests a moment instead of spinning.
        if (evictLongestSilent()) continue;
        watchListener(false);
        acceptPaused_ = true;
        pauseEnd_ = Clock::now() + kAcceptPause;
        return false;
      }
      return true;  // none left, or none to be had now
    }
    Connection& connection = connections_.emplace_back(*this, fd, peer);
    connection.place_ = std::prev(connections_.end());
    counts_.accepted.fetch_add(1, std::memory_order_relaxed);
    // Past the room, a silent connection goes, so that the files and database
    // connections of requests still find descriptors.
    if (Connection::openInProcess_.fetch_add(1, std::memory_order_relaxed) + 1 > room)
      evictLongestSilent();
    run(connection);
  }
  return false;
}

void EventLoop::closeListener(bool acceptQueued) {
  lastCall_ = false;
  if (!accepting_) return;
  if (acceptQueued) {
    while (!acceptPaused_ && !accept(kAcceptBatch)) {
    }
  }
  accepting_ = false;
  watchListener(false);
  // The socket stops listening: new connections are refused, not queued.
  ::shutdown(listener_, SHUT_RDWR);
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
  std::exception_ptr failure;
  Await([&](std::function<void()> done) {
    blocking_.Submit([&, done = std::move(done)] {
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
      done();
    });
  });
  if (failure) std::rethrow_exception(failure);
}

void EventLoop::Await(const std::function<void(std::function<void()> done)>& start) {
  Connection* connection = running_;
  start([this, connection] { wake(connection); });
  connection->wait(Connection::Wait::kBlockingWork);
}

void EventLoop::wake(Connection* connection) {
  if (currentLoop == this && connection) {
    wokenHere_.push_back(connection);
    return;
  }
  bool first;
  {
    std::lock_guard lock(wokenMutex_);
    first = woken_.empty();
    if (connection) woken_.push_back(connection);
  }
  if (first) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }
}

void EventLoop::runWokenHere() {
  // Fibers it runs may wake others.
  while (!wokenHere_.empty()) {
    std::vector<Connection*> woken;
    woken.swap(wokenHere_);
    for (Connection* connection : woken) run(*connection);
  }
}

void EventLoop::BeforeWaiting(std::function<void()> work) {
  beforeWaiting_.push_back(std::move(work));
}

void EventLoop::runBeforeWaiting() {
  if (beforeWaiting_.empty()) return;
  std::vector<std::function<void()>> work;
  work.swap(beforeWaiting_);
  for (auto& piece : work) piece();
}

bool EventLoop::Watch(int fd, Watched& watched) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = &watched;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) return false;
  watched_.emplace_back(fd, &watched);
  return true;
}

void EventLoop::Unwatch(int fd) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  // Kept until the turn ends: later events of this turn may still name it.
  for (auto& entry : watched_) {
    if (entry.first == fd) entry.first = -1;
  }
}

Watched* EventLoop::watchedAt(void* tag) const {
  // A loop watches a descriptor or two of its own, if any: a look through them
  // costs less than telling the tags apart any other way.
  for (const auto& [fd, watched] : watched_) {
    if (static_cast<void*>(watched) == tag) return watched;
  }
  return nullptr;
}

EventLoop::Timer EventLoop::Arm(Clock::time_point at, std::function<void()> due) {
  Timer timer{at, ++lastTimer_};
  timers_.emplace(std::pair(at, timer.id), std::move(due));
  return timer;
}

void EventLoop::Cancel(const Timer& timer) { timers_.erase(std::pair(timer.at, timer.id)); }

std::shared_ptr<void>& EventLoop::Local(std::uint64_t key) {
  for (auto& [held, value] : locals_) {
    if (held == key) return value;
  }
  return locals_.emplace_back(key, nullptr).second;
}

std::uint64_t EventLoop::NewLocalKey() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void EventLoop::Stop() { askToStop(Stopping::kNow); }

void EventLoop::Drain() { askToStop(Stopping::kDraining); }

void EventLoop::askToStop(Stopping how) {
  {
    std::lock_guard lock(wokenMutex_);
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
    woken.swap(woken_);
    asked = stopAsked_;
  }
  for (Connection* connection : woken) run(*connection);
  if (asked > stopped_) stop(asked);
}

void EventLoop::stop(Stopping how) {
  if (stopped_ == Stopping::kNot) {
    stopping_ = true;
    closeIdle();
    if (how == Stopping::kDraining && accepting_) {
      // Connections the kernel holds already are taken and served first.
      lastCall_ = true;
      lastCallEnd_ = Clock::now() + kLastCall;
    }
  }
  stopped_ = how;
  if (how == Stopping::kNow) {
    closeListener(false);
    while (Connection* connection = discarding_.Front()) close(*connection);
    for (Connection& connection : connections_) ::shutdown(connection.fd_, SHUT_RDWR);
  }
}

void EventLoop::WriteBeforeSleep(int fd, std::string_view bytes) {
  OutputFor(fd).append(bytes);
  KeptOutput();
}

std::string& EventLoop::OutputFor(int fd) {
  if (fd != outputFd_) {
    flushOutput();
    outputFd_ = fd;
  }
  return output_;
}

void EventLoop::KeptOutput() {
  if (output_.size() >= kOutputLimit) flushOutput();
}

void EventLoop::flushOutput() {
  if (output_.empty()) return;
  base::WriteAll(outputFd_, output_);
  output_.clear();
}

void WriteSoon(int fd, std::string_view bytes) {
  if (EventLoop* loop = EventLoop::Current()) {
    loop->WriteBeforeSleep(fd, bytes);
  } else {
    base::WriteAll(fd, bytes);
  }
}

}  // namespace net
