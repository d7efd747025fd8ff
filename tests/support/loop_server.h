#pragma once

// An event loop on a thread of its own that answers one line per connection:
// each connection's fiber reads a line, hands it to the test's function and
// writes back what that returns. Lets a test run code on a loop's fibers and
// reach them over plain sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/blocking_pool.h"
#include "net/event_loop.h"

namespace testsupport {

class LoopServer {
 public:
  using Answer = std::function<std::string(std::string_view line)>;

  explicit LoopServer(Answer answer)
      : answer_(std::move(answer)),
        listener_(listen()),
        blocking_(2),
        loop_(
            listener_, [this](net::Connection& connection) { return serve(connection); }, blocking_,
            256 << 10),
        thread_([this] { loop_.Run(); }) {}
  ~LoopServer() {
    loop_.Stop();
    thread_.join();
    ::close(listener_);
  }
  LoopServer(const LoopServer&) = delete;
  LoopServer& operator=(const LoopServer&) = delete;

  // Opens a connection and sends `line`; the answer is read with Read.
  int Send(std::string_view line) const {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(port_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      throw std::runtime_error("cannot connect to the loop");
    }
    std::string bytes(line);
    bytes += '\n';
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) throw std::runtime_error("send");
    return fd;
  }
  // Reads the answer of a connection to its end and closes it.
  static std::string Read(int fd) {
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
    ::close(fd);
    return answer;
  }
  std::string Ask(std::string_view line) const { return Read(Send(line)); }

 private:
  int listen() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1024) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin6_port);
    return fd;
  }

  bool serve(net::Connection& connection) {
    std::string line;
    char c;
    while (true) {
      ssize_t n = connection.Receive(&c, 1);
      if (n <= 0) return false;
      if (c == '\n') break;
      line += c;
    }
    connection.Send(answer_(line));
    return false;
  }

  Answer answer_;
  std::uint16_t port_ = 0;
  int listener_;
  net::BlockingPool blocking_;
  net::EventLoop loop_;
  std::thread thread_;
};

// The words of a line, split at blanks.
inline std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  while (!line.empty()) {
    std::size_t blank = line.find(' ');
    if (blank != 0) words.push_back(line.substr(0, blank));
    if (blank == std::string_view::npos) break;
    line.remove_prefix(blank + 1);
  }
  return words;
}

}  // namespace testsupport
