/*
 * Runs a redis-server as a forked child process and talks to it over short-lived client
 * connections. The constructor picks a port and calls Start, which polls with PING until the child
 * answers or ten seconds pass; the destructor kills and reaps it. pid_ is positive while a child
 * is owned and -1 otherwise, and it decides whether Start and Stop have anything to do. port_ and
 * password_ feed both the child's arguments and the endpoint the helper connections use, so they
 * have to match what the running server uses.
 */
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "redis/blocking_connection.h"
#include "redis/resp.h"
#include "redis/url.h"

namespace testsupport {

// A throw-away redis-server on a free loopback port, without persistence,
// started by the test and stopped with it.
class RedisServer {
 public:
  // With a password, the server asks for it and Endpoint() carries it.
  explicit RedisServer(std::string password = "")
      : port_(freePort()), password_(std::move(password)) {
    // When this throws, the destructor does not run, so Start ends the child itself before it
    // throws.
    Start();
  }
  ~RedisServer() { Stop(); }
  // Two copies would hold the same pid, and each would kill and reap it.
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  std::uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  redis::Endpoint Endpoint() const {
    return redis::Endpoint{.host = "127.0.0.1", .port = port_, .password = password_};
  }

  // Starts the server (again, on its port or on `port`) and waits until it answers.
  void Start(std::uint16_t port = 0) {
    if (pid_ > 0) return;
    // The new port is kept, so a later Start() without an argument uses it again.
    if (port != 0) port_ = port;
    std::vector<std::string> arguments = {"redis-server",
                                          "--port",
                                          std::to_string(port_),
                                          "--bind",
                                          "127.0.0.1",
                                          "--save",
                                          "",
                                          "--appendonly",
                                          "no",
                                          "--dir",
                                          "/tmp",
                                          "--loglevel",
                                          "warning"};
    if (!password_.empty()) arguments.insert(arguments.end(), {"--requirepass", password_});
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // The pointers refer to the strings in `arguments`, which stay alive until the exec; execvp
      // needs the closing null pointer to find the end of the list.
      std::vector<char*> argv;
      for (std::string& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      ::execvp("redis-server", argv.data());
      ::_exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (connectable()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop();
    throw std::runtime_error("redis-server did not start on port " + std::to_string(port_));
  }

  // Ends the server and waits for it.
  void Stop() {
    // Makes a second Stop harmless, and keeps kill away from 0 and -1, which address many
    // processes instead of one.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // A reaped pid can be given to another process, so it is forgotten here; this also lets Start
    // fork again.
    pid_ = -1;
  }
  // Listens on `port` from now on; open connections stay.
  void MoveTo(std::uint16_t port) {
    // The command still has to reach the old port, so port_ changes only afterwards and keeps its
    // value if Command throws.
    Command({"CONFIG", "SET", "port", std::to_string(port)});
    port_ = port;
  }
  static std::uint16_t FreePort() { return freePort(); }

  // A stopped process keeps its sockets open, so clients see a server that is silent, not one that
  // is gone.
  void Pause() { ::kill(pid_, SIGSTOP); }
  void Resume() { ::kill(pid_, SIGCONT); }

  // Runs one command on a connection of its own and returns the answer.
  redis::Reply Command(std::initializer_list<std::string_view> arguments) const {
    redis::BlockingConnection connection(Endpoint(), -1);
    // Opening, sending and reading share this one deadline: five seconds together, not five each.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    if (!connection.Open(deadline)) throw std::runtime_error("cannot connect to redis-server");
    std::string bytes;
    redis::AppendCommand(bytes, arguments);
    if (!connection.Send(bytes, deadline)) throw std::runtime_error("cannot send to redis-server");
    auto reply = connection.Read(deadline);
    if (!reply) throw std::runtime_error("no answer from redis-server: " + reply.error().message);
    return *reply;
  }

 private:
  // Binds to port 0, for which the kernel picks an unused port, reads the number back and closes
  // the socket, since redis-server has to bind the port itself.
  static std::uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
  }

  // An accepted connection is not enough: a failed step or any answer other than PONG counts as
  // not ready, and Start tries again.
  bool connectable() const {
    redis::BlockingConnection connection(Endpoint(), -1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    if (!connection.Open(deadline)) return false;
    std::string ping;
    redis::AppendCommand(ping, {"PING"});
    if (!connection.Send(ping, deadline)) return false;
    auto reply = connection.Read(deadline);
    return reply && reply->Is("PONG");
  }

  std::uint16_t port_;
  std::string password_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
