#include "web/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "net/blocking_pool.h"
#include "net/event_loop.h"
#include "web/exchange.h"

namespace web {

namespace {

// What the head buffers and the unsent answers of all connections together may
// hold; see BufferBudget.
constexpr std::size_t kHeadBudget = 64 << 20;
constexpr std::size_t kOutputBudget = 64 << 20;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kFiberStack = 2 << 20;
#else
constexpr std::size_t kFiberStack = 256 << 10;
#endif

// Descriptors a request may open besides its connection's, for each blocking
// thread (a database connection, a file) and for the loops' own work.
constexpr std::size_t kDescriptorsPerBlockingThread = 2;
constexpr std::size_t kDescriptorsForLoops = 32;

// How many descriptors the process holds now; a guess when that cannot be read.
std::size_t openDescriptors() {
  std::error_code ec;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  return ec || count == 0 ? 64 : count - 1;  // less the one that lists them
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
  Impl(const Router& r, const HandlerSettings& s, std::size_t threads)
      : router(r), settings(s), blockingThreads(threads), blocking(threads) {}
  ~Impl() {
    for (int fd : listeners) {
      if (fd >= 0) ::close(fd);
    }
  }

  const Router& router;
  const HandlerSettings& settings;
  std::size_t blockingThreads;
  ExchangeBudgets budgets{http::BufferBudget(kHeadBudget), http::BufferBudget(kOutputBudget)};
  net::BlockingPool blocking;
  std::vector<int> listeners;
  std::mutex mutex;
  std::vector<std::unique_ptr<net::EventLoop>> loops;
  bool stopping = false;
};

Server::Server(const Router& router, const HandlerSettings& settings, std::size_t blockingThreads)
    : impl_(std::make_unique<Impl>(router, settings, blockingThreads)) {}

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
  // A connection is handed over once its first bytes are there, so serving it starts
  // with a read that finds them; one still silent after the wait is handed over then.
  int deferSeconds = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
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
    auto serve = [this](net::Connection& connection) {
      return ServeExchanges(impl_->router, impl_->settings, connection, impl_->budgets);
    };
    // What the process holds now, the loops' own epoll and wake-up descriptors,
    // and what requests open meanwhile: connections may have the rest.
    std::size_t reserve = openDescriptors() + 2 * impl_->listeners.size() +
                          kDescriptorsPerBlockingThread * impl_->blockingThreads +
                          kDescriptorsForLoops;
    for (int listener : impl_->listeners) {
      impl_->loops.push_back(
          std::make_unique<net::EventLoop>(listener, serve, impl_->blocking, kFiberStack, reserve));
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

Server::Figures Server::Count() {
  Figures figures;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& loop : impl_->loops) {
      if (!loop) continue;
      net::EventLoop::Counts counts = loop->Figures();
      figures.accepted += counts.accepted;
      figures.evicted += counts.evicted;
      figures.fibers += counts.fibers;
    }
  }
  figures.open = net::EventLoop::OpenConnections();
  figures.idle = figures.open > figures.fibers ? figures.open - figures.fibers : 0;
  net::BlockingPool::Load load = impl_->blocking.Figures();
  figures.blockingBusy = load.busy;
  figures.blockingQueued = load.queued;
  return figures;
}

void Server::Stop() {
  std::lock_guard lock(impl_->mutex);
  impl_->stopping = true;
  for (auto& loop : impl_->loops) {
    if (loop) loop->Stop();
  }
}

void Server::Drain() {
  std::lock_guard lock(impl_->mutex);
  impl_->stopping = true;
  for (auto& loop : impl_->loops) {
    if (loop) loop->Drain();
  }
}

}  // namespace web
