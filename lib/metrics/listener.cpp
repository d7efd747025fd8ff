/*
 * Opens a listening socket for an address and answers HTTP requests on it from one thread, with
 * poll and non-blocking client sockets. Open makes the bound listener, Serve stores the responder
 * and starts the thread, and the destructor stops and joins it. Each round of run waits for the
 * sockets, lets read or write move the ready clients on, drops those finished or out of time and
 * takes in at most one new connection. Once a request's head is complete, read calls the responder
 * and goes straight on to write. The clients live on that thread alone, so only the stop flag is
 * atomic.
 */
#include "metrics/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

namespace metrics {

namespace {

using Clock = std::chrono::steady_clock;

// A client that has not sent its request and taken its answer this long after
// it connected is dropped.
constexpr std::chrono::milliseconds kClientTime{1000};
// Checked after each append of up to 2048 bytes, so an unfinished head can reach 10240 bytes
// before its client is dropped without an answer.
constexpr std::size_t kMaxHead = 8192;
// Clients served at once; more wait in the listen queue.
constexpr std::size_t kMaxClients = 64;

std::string_view statusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

std::string systemMessage(int error) { return std::system_category().message(error); }

}  // namespace

// Resolves the address and keeps the first result that can be bound and listened on; if none can,
// the reason returned is that of the last one tried.
std::expected<std::unique_ptr<Listener>, std::string> Listener::Open(std::string_view address) {
  const std::string whole(address);
  auto fail = [&](std::string_view why) {
    return std::unexpected("METRICS_ADDRESS " + whole + ": " + std::string(why));
  };
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:9464"
  // gives "[::1]" and "9464", and the brackets come off below.
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) {
    return fail("not host:port");
  }
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // With AI_PASSIVE, an empty host (passed as null) means the wildcard address, so ":9464" listens
  // on all interfaces. AI_NUMERICSERV refuses service names as the port.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int failed =
          ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
      failed != 0) {
    return fail(::gai_strerror(failed));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  std::string lastError = "no address";
  for (addrinfo* a = found; a; a = a->ai_next) {
    base::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.Valid()) {
      lastError = "socket: " + systemMessage(errno);
      continue;
    }
    // Lets a restarted process bind the port while connections of the previous one are still in
    // TIME_WAIT.
    int yes = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd.Get(), a->ai_addr, a->ai_addrlen) != 0) {
      lastError = "bind: " + systemMessage(errno);
      continue;
    }
    if (::listen(fd.Get(), 64) != 0) {
      lastError = "listen: " + systemMessage(errno);
      continue;
    }
    return std::unique_ptr<Listener>(new Listener(std::move(fd)));
  }
  return fail(lastError);
}

Listener::~Listener() {
  // Set before the shutdown, so that the woken thread finds it true and returns. The join comes
  // before the members that the thread uses are destroyed.
  stopping_.store(true);
  // Wakes the accept that the thread waits in.
  ::shutdown(fd_.Get(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
}

// Asks the kernel, so after opening port 0 this is the port really chosen; 0 means the query
// failed.
std::uint16_t Listener::Port() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// To be called once: assigning to a thread that is still joinable ends the process. The responder
// is stored first because the new thread reads it without a lock, and it then runs on that thread,
// where a slow one delays every client.
void Listener::Serve(Responder respond) {
  respond_ = std::move(respond);
  thread_ = std::thread([this] { run(); });
}

// An empty `out` marks a client still sending its request, a filled one a client taking its
// answer. The deadline is set at accept and not extended by progress.
struct Listener::Client {
  base::UniqueFd fd;
  Clock::time_point deadline;
  std::string head;
  std::string out;  // the answer, once the request has come
  std::size_t sent = 0;
};

void Listener::run() {
  std::vector<Client> clients;
  std::vector<pollfd> polled;
  while (!stopping_.load()) {
    polled.clear();
    // When full, the listener is polled for no events, so waiting connections don't wake the loop
    // until a place is free.
    polled.push_back({fd_.Get(), static_cast<short>(clients.size() < kMaxClients ? POLLIN : 0), 0});
    auto now = Clock::now();
    auto wait = kClientTime;
    for (const Client& client : clients) {
      polled.push_back(
          {client.fd.Get(), static_cast<short>(client.out.empty() ? POLLIN : POLLOUT), 0});
      // The wait ends with the nearest deadline. The cast cuts fractions off, so 1 ms is added
      // below: 0.4 ms left becomes 0, then 1, rather than a poll that returns at once.
      wait = std::min(wait,
                      std::chrono::duration_cast<std::chrono::milliseconds>(client.deadline - now));
    }
    int ready =
        ::poll(polled.data(), polled.size(), static_cast<int>(std::max(wait.count(), 0L) + 1));
    if (ready < 0 && errno != EINTR) return;
    if (stopping_.load()) return;
    now = Clock::now();
    // The clients first, by their place in `polled`; then the new ones join.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& client = clients[i];
      short events = polled[i + 1].revents;
      bool open = now < client.deadline;
      // Errors and hang-ups also come as events; the recv or send then fails or finds the end, and
      // the client is dropped.
      if (open && events != 0) open = client.out.empty() ? read(client) : write(client);
      if (open) {
        // Closes the gaps in order: if the second of three clients is done, the third moves into
        // its place and the resize cuts the list to two.
        if (kept != i) clients[kept] = std::move(client);
        ++kept;
      }
    }
    clients.resize(kept);
    if ((polled[0].revents & POLLIN) == 0) continue;
    int connection = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      if (stopping_.load()) return;
      // Out of descriptors or memory, the connection stays queued and poll would report it again
      // at once; the pause keeps the loop from spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        ::usleep(100000);  // a scrape later will find a descriptor
        continue;
      }
      return;
    }
    clients.push_back({.fd = base::UniqueFd(connection), .deadline = now + kClientTime});
  }
}

bool Listener::read(Client& client) {
  char buffer[2048];
  ssize_t got = ::recv(client.fd.Get(), buffer, sizeof buffer, 0);
  if (got < 0) return errno == EINTR || errno == EAGAIN;
  if (got == 0) return false;
  client.head.append(buffer, static_cast<std::size_t>(got));
  // The head ends at a blank line, with bare newlines accepted too. Until then the client stays,
  // as long as its head is within the limit.
  if (client.head.find("\r\n\r\n") == std::string::npos &&
      client.head.find("\n\n") == std::string::npos) {
    return client.head.size() <= kMaxHead;
  }
  Answer reply;
  std::string_view line(client.head);
  // For "GET /metrics?x=1 HTTP/1.1" the blanks are at 3 and 16, which gives the method "GET" and,
  // with the query cut off, the path "/metrics". Without a second blank the answer is 400.
  line = line.substr(0, line.find_first_of("\r\n"));
  std::size_t first = line.find(' ');
  std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) {
    reply = {400, "text/plain; charset=utf-8", "bad request\n"};
  } else {
    std::string_view method = line.substr(0, first);
    std::string_view target = line.substr(first + 1, second - first - 1);
    target = target.substr(0, target.find('?'));
    reply = respond_(method, target);
  }
  client.out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
               std::string(statusText(reply.status)) + "\r\nContent-Type: " + reply.contentType +
               "\r\nContent-Length: " + std::to_string(reply.body.size()) +
               "\r\nConnection: close\r\n\r\n";
  // An answer to HEAD keeps the Content-Length of the body but leaves the body out, as HTTP
  // requires.
  if (!line.starts_with("HEAD ")) client.out += reply.body;
  return write(client);
}

// Returns false both when all is sent and when the send fails, as run closes the connection either
// way. With a full socket buffer it returns true, and `sent` marks where the next call goes on.
bool Listener::write(Client& client) {
  while (client.sent < client.out.size()) {
    ssize_t n = ::send(client.fd.Get(), client.out.data() + client.sent,
                       client.out.size() - client.sent, MSG_NOSIGNAL);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    client.sent += static_cast<std::size_t>(n);
  }
  return false;
}

}  // namespace metrics
