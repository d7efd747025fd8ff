#include "web/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "../support/http_response.h"
#include "net/blocking_pool.h"
#include "web/middleware/access_log.h"

namespace {

int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

void send(int fd, std::string_view bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// Reads until `count` whole answers have arrived or the peer closes.
std::vector<testsupport::Response> read(int fd, std::size_t count, bool* closed = nullptr) {
  std::vector<testsupport::Response> answers;
  std::string bytes;
  bool atEnd = false;
  while (answers.size() < count) {
    if (auto answer = testsupport::TakeResponse(bytes, false, atEnd)) {
      answers.push_back(*answer);
      continue;
    }
    if (atEnd) break;
    pollfd poll{fd, POLLIN, 0};
    if (::poll(&poll, 1, 5000) <= 0) break;
    char buffer[65536];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
      atEnd = true;
    else
      bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (closed) {
    char byte;
    pollfd poll{fd, POLLIN, 0};
    *closed = ::poll(&poll, 1, 2000) > 0 && ::recv(fd, &byte, 1, 0) <= 0;
  }
  return answers;
}

// The real server on a free loopback port, answering with what it was sent.
// The real server on a free loopback port, answering with what it was sent.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : server(router, settings) {
    router.GET("/hello", [](web::Context& c) { c.Text(200, "hello"); });
    router.POST("/echo", [](web::Context& c) {
      std::string body;
      char buffer[7];  // small reads cross chunk boundaries
      while (std::size_t n = c.Body().Read(buffer, sizeof buffer)) body.append(buffer, n);
      c.Text(200, body);
    });
    router.POST("/ignore", [](web::Context& c) { c.Text(200, "ignored"); });
    // Holds its loop for a moment, so that the client's next bytes come meanwhile.
    router.GET("/slow", [](web::Context& c) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      c.Text(200, "slow");
    });
    router.GET("/stream", [](web::Context& c) {
      for (int i = 0; i < 40; ++i) c.Write(std::string(4096, static_cast<char>('a' + i % 26)));
    });
    EXPECT_TRUE(server.Listen(0).has_value());
    thread = std::thread([this] { server.Run(); });
  }
  ~ServerTest() override {
    server.Stop();
    thread.join();
  }

  int connect() { return connectTo(server.Port()); }

  web::Router router;
  web::HandlerSettings settings;
  web::Server server;
  std::thread thread;
};

TEST_F(ServerTest, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
  int fd = connect();
  send(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = read(fd, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].body, "hello");
  send(fd,
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
       "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto pair = read(fd, 2);
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_EQ(pair[0].body, "abc");
  EXPECT_EQ(pair[1].body, "hello");
  ::close(fd);
}

// A request that comes while the one before it is being answered, after the
// server last found the socket empty, is still served: on a connection first
// read right after it was accepted, and on one that has waited before.
TEST_F(ServerTest, RequestSentDuringTheAnswerBeforeItIsServed) {
  int fd = connect();
  for (int round = 0; round < 2; ++round) {
    send(fd, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    send(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    auto answers = read(fd, 2);
    ASSERT_EQ(answers.size(), 2u) << "round " << round;
    EXPECT_EQ(answers[0].body, "slow");
    EXPECT_EQ(answers[1].body, "hello");
  }
  ::close(fd);
}

TEST_F(ServerTest, FiguresTellKeptConnectionsFromThoseWithARequestUnderWay) {
  int kept = connect();
  send(kept, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(read(kept, 1).size(), 1u);
  int halfway = connect();
  send(halfway, "GET /hello HTTP/1.1\r\nHo");
  // Counted on the loops' threads, read here while they run: the first
  // connection's fiber ends a moment after its answer went out.
  auto figures = server.Count();
  for (int i = 0; i < 500 && (figures.accepted < 2 || figures.fibers != 1 || figures.idle != 1);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    figures = server.Count();
  }
  EXPECT_EQ(figures.accepted, 2u);
  EXPECT_EQ(figures.open, 2u);
  EXPECT_EQ(figures.fibers, 1u);
  EXPECT_EQ(figures.idle, 1u);
  EXPECT_EQ(figures.evicted, 0u);
  ::close(kept);
  ::close(halfway);
  for (int i = 0; i < 500 && server.Count().open > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(server.Count().open, 0u);
  EXPECT_EQ(server.Count().fibers, 0u);
}

TEST_F(ServerTest, ChunkedRequestBodyIsDecoded) {
  int fd = connect();
  send(fd,
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n1;ext=1\r\n \r\n5\r\nworld\r\n0\r\n\r\n");
  auto answers = read(fd, 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "hello world");
  ::close(fd);
}

TEST_F(ServerTest, ExpectContinueGetsContinueWhenTheBodyIsRead) {
  int fd = connect();
  send(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto interim = read(fd, 1);
  ASSERT_EQ(interim.size(), 1u);
  EXPECT_EQ(interim[0].status, 100);
  send(fd, "data");
  auto answers = read(fd, 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "data");
  ::close(fd);
}

TEST_F(ServerTest, UnreadBodyIsDrainedAndTheConnectionGoesOn) {
  int fd = connect();
  send(fd,
       "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"
       "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto answers = read(fd, 2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].body, "ignored");
  EXPECT_EQ(answers[1].body, "hello");
  ::close(fd);
}

// A body too long to drain for the next request is still read, up to its
// announced length, after the answer: the client can send all of it, gets the
// answer and then the close, not a reset.
TEST_F(ServerTest, UnreadBodyIsReadBeforeTheClose) {
  int fd = connect();
  const std::string body(12 << 20, 'b');
  send(fd, "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body);
  bool closed = false;
  auto answers = read(fd, 1, &closed);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "ignored");
  EXPECT_TRUE(closed);
  ::close(fd);
}

TEST_F(ServerTest, StreamedAnswerIsChunked) {
  int fd = connect();
  send(fd, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  auto answers = read(fd, 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(answers[0].body.size(), 40u * 4096u);
  ::close(fd);
}

TEST_F(ServerTest, BadRequestsAreRefusedAndTheConnectionClosed) {
  struct BadCase {
    std::string request;
    int status;
  };
  const std::vector<BadCase> cases = {
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /%4 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"
       "\r\n0\r\n\r\n",
       501},
      // Folded field lines, framing headers or not.
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n 3\r\n\r\nabc", 400},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nX-Note: a\r\n\tb\r\nHost: x\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"GET /hello HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      // HTTP/1.0 knows no transfer codings, kept alive or not.
      {"POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       400},
      {"POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431},
      // A single field as long as a field's length can hold, under the head's limit.
      {"GET /hello HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(65534, 'a') + "\r\n\r\n", 431},
      {"GET /hello HTTP/1.1\r\nHost: x\r\n" + std::string(70000, 'n') + ": v\r\n\r\n", 431},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.request.substr(0, 80));
    int fd = connect();
    send(fd, test.request);
    bool closed = false;
    auto answers = read(fd, 1, &closed);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, test.status);
    if (test.status == 400) {
      EXPECT_EQ(answers[0].body, "400 Bad Request");
      EXPECT_EQ(answers[0].Header("Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_TRUE(closed);
    ::close(fd);
  }
  int fd = connect();
  send(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto answers = read(fd, 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "hello");
  ::close(fd);
}

// Heads held open near the per-request limit: together they may hold only the
// server's head budget (64 MiB), later ones get 431, small heads still fit, and
// closed connections give their share back.
TEST_F(ServerTest, HeadsHeldOpenShareOneBudget) {
  std::string partialHead = "GET /hello HTTP/1.1\r\nHost: x";
  for (int i = 0; i < 20; ++i) partialHead += "\r\nX-Fill: " + std::string(50 << 10, 'a');
  std::vector<int> held;
  for (int i = 0; i < 80; ++i) {
    held.push_back(connect());
    send(held.back(), partialHead);
  }
  // Refused connections are answered and closed; the others wait for the rest
  // of their head. Each held head costs its buffer of 1 MiB less the free
  // 16 KiB, so at least the heads past the budget are refused. Answers are
  // gathered until that many have come (a slow build may take a while to read
  // the heads) and then none has for half a second.
  const int mustRefuse = 80 - (64 << 20) / ((1 << 20) - (16 << 10));
  int refused = 0;
  std::vector<pollfd> waiting;
  for (int fd : held) waiting.push_back({fd, POLLIN, 0});
  while (::poll(waiting.data(), waiting.size(), refused < mustRefuse ? 60000 : 500) > 0) {
    for (pollfd& entry : waiting) {
      if (entry.fd < 0 || entry.revents == 0) continue;
      auto answers = read(entry.fd, 1);
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0].status, 431);
      ++refused;
      entry.fd = -1;
    }
  }
  EXPECT_GE(refused, mustRefuse);
  EXPECT_LT(refused, 80);

  int small = connect();
  send(small, "GET /hello HTTP/1.1\r\nHost: x\r\nX-Some: " + std::string(8000, 'a') + "\r\n\r\n");
  auto answers = read(small, 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "hello");
  ::close(small);

  for (int fd : held) ::close(fd);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int big = connect();
    send(big, partialHead + "\r\n\r\n");
    answers = read(big, 1);
    ::close(big);
    if (!answers.empty() && answers[0].status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // closes reach the server
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "hello");
}

TEST_F(ServerTest, Http10ClosesUnlessAskedToKeepAlive) {
  int fd = connect();
  send(fd, "GET /hello HTTP/1.0\r\n\r\n");
  bool closed = false;
  auto answers = read(fd, 1, &closed);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].statusLine.starts_with("HTTP/1.0 200"));
  EXPECT_TRUE(closed);
  ::close(fd);
}

// A server in a child process of its own. `prepare` runs in the child first:
// it may change the child's limits and add routes to the router, or end the
// child with an exit status of its own. The child then serves on a free port
// until it is killed. The port is 0 when the child did not get that far.
struct ChildServer {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

ChildServer startChildServer(const std::function<void(web::Router&)>& prepare) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    web::Router router;
    web::HandlerSettings settings;
    router.GET("/hello", [](web::Context& c) { c.Text(200, "hello"); });
    prepare(router);
    web::Server server(router, settings);
    if (!server.Listen(0)) _exit(4);
    std::uint16_t port = server.Port();
    if (::write(pipeFds[1], &port, sizeof port) != sizeof port) _exit(5);
    ::close(pipeFds[1]);  // a descriptor the server may need
    server.Run();
    _exit(0);
  }
  ::close(pipeFds[1]);
  ChildServer server{.pid = child};
  if (child < 0 || ::read(pipeFds[0], &server.port, sizeof server.port) != sizeof server.port) {
    server.port = 0;
  }
  ::close(pipeFds[0]);
  return server;
}

void stopChildServer(const ChildServer& server) {
  if (server.pid <= 0) return;
  ::kill(server.pid, SIGKILL);
  int status = 0;
  ::waitpid(server.pid, &status, 0);
}

// Sets the soft limit on this user's threads to 1, or back to the hard limit.
bool setThreadSoftLimit(bool lowered) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NPROC, &limit);
  limit.rlim_cur = lowered ? 1 : limit.rlim_max;
  return ::setrlimit(RLIMIT_NPROC, &limit) == 0;
}

// With the process at its thread limit, a new connection may be refused, but
// the server goes on and serves the next connections once threads can start
// again. The server runs in a child process whose thread limit its own routes
// lower and restore; a user of its own makes that limit count for root too.
TEST(ServerThreadLimitTest, ServerOutlivesTheThreadLimit) {
  ChildServer child = startChildServer([](web::Router& router) {
    if (::geteuid() == 0 && ::setuid(static_cast<uid_t>(60000 + ::getpid() % 5000)) != 0) _exit(3);
    router.GET("/limit",
               [](web::Context& c) { c.Text(200, setThreadSoftLimit(true) ? "on" : "no"); });
    router.GET("/unlimit",
               [](web::Context& c) { c.Text(200, setThreadSoftLimit(false) ? "off" : "no"); });
  });
  ASSERT_NE(child.port, 0) << "the server did not start";
  std::uint16_t port = child.port;

  int control = connectTo(port);
  send(control, "GET /limit HTTP/1.1\r\nHost: x\r\n\r\n");
  auto limited = read(control, 1);
  ASSERT_EQ(limited.size(), 1u);
  EXPECT_EQ(limited[0].body, "on");

  // This connection may be refused or closed unanswered, or served; the
  // server must not end. Its calls may fail, so they are not asserted.
  int refused = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(refused, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string_view request = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
    if (::send(refused, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
      bool closed = false;
      auto maybe = read(refused, 1, &closed);
      EXPECT_TRUE(maybe.empty() ? closed : maybe[0].body == "hello");
    }
  }
  ::close(refused);

  send(control, "GET /unlimit HTTP/1.1\r\nHost: x\r\n\r\n");
  auto unlimited = read(control, 1);
  ASSERT_EQ(unlimited.size(), 1u);
  EXPECT_EQ(unlimited[0].body, "off");
  ::close(control);

  int later = connectTo(port);
  send(later, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto answers = read(later, 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "hello");
  ::close(later);

  int status = 0;
  EXPECT_EQ(::waitpid(child.pid, &status, WNOHANG), 0) << "the server process ended";
  stopChildServer(child);
}

// Work handed to the blocking pool runs off the loop: while one request waits
// in it, the loops answer others, and what the work throws reaches the handler.
TEST(ServerBlockingTest, BlockingWorkWaitsOffTheLoop) {
  web::Router router;
  web::HandlerSettings settings;
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  router.GET("/wait", [&](web::Context& c) {
    net::RunBlocking([&] {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return released; });
    });
    c.Text(200, "waited");
  });
  router.GET("/release", [&](web::Context& c) {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
    c.Text(200, "released");
  });
  router.GET("/throw", [](web::Context& c) {
    try {
      net::RunBlocking([] { throw std::runtime_error("from the pool"); });
    } catch (const std::runtime_error& e) {
      c.Text(200, e.what());
    }
  });
  web::Server server(router, settings, 16);
  ASSERT_TRUE(server.Listen(0).has_value());
  std::thread thread([&] { server.Run(); });
  // Fewer waiting requests than blocking threads, so the others find one free.
  std::vector<int> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(connectTo(server.Port()));
    send(waiting.back(), "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  int other = connectTo(server.Port());
  send(other, "GET /throw HTTP/1.1\r\nHost: x\r\n\r\nGET /release HTTP/1.1\r\nHost: x\r\n\r\n");
  auto answers = read(other, 2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].body, "from the pool");
  EXPECT_EQ(answers[1].body, "released");
  for (int fd : waiting) {
    auto waited = read(fd, 1);
    ASSERT_EQ(waited.size(), 1u);
    EXPECT_EQ(waited[0].body, "waited");
    ::close(fd);
  }
  ::close(other);
  server.Stop();
  thread.join();
}

// Connections are handed to the loops once their first bytes are there; one that
// stays silent past that wait is still taken and served when its request comes.
TEST_F(ServerTest, ClientSilentAfterConnectingIsServedLater) {
  int fd = connect();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  send(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto answers = read(fd, 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 200);
  ::close(fd);
}

// A keep-alive connection between requests costs no thread of its own.
TEST_F(ServerTest, IdleConnectionsHoldNoThreads) {
  auto threads = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    return -1;
  };
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(connect());
    send(idle.back(), "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(read(idle.back(), 1).size(), 1u);
  }
  int before = threads();
  for (int i = 0; i < 200; ++i) {
    idle.push_back(connect());
    send(idle.back(), "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(read(idle.back(), 1).size(), 1u);
  }
  EXPECT_EQ(threads(), before);
  for (int fd : idle) ::close(fd);
}

// When descriptors run out, the longest-idle keep-alive connection is closed to
// admit a new one. The server runs on one loop in a child process with a low
// descriptor limit.
TEST(ServerDescriptorLimitTest, LongestIdleConnectionMakesRoom) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checks that come with it probe memory through a
  // pipe, and the test leaves the process no descriptor for one.
  GTEST_SKIP() << "needs descriptors that the sanitizer runtime would take";
#endif
  ChildServer child = startChildServer([](web::Router&) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    rlimit limit{32, 32};
    if (::sched_setaffinity(0, sizeof one, &one) != 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      _exit(3);
    }
  });
  ASSERT_NE(child.port, 0) << "the server did not start";
  std::uint16_t port = child.port;

  // More idle connections than the server has descriptors for; each one made a request.
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(connectTo(port));
    send(idle.back(), "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    auto answers = read(idle.back(), 1);
    ASSERT_EQ(answers.size(), 1u) << "connection " << i;
  }
  int fresh = connectTo(port);
  send(fresh, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto answers = read(fresh, 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "hello");
  bool firstClosed = false;
  read(idle.front(), 1, &firstClosed);
  EXPECT_TRUE(firstClosed);

  ::close(fresh);
  for (int fd : idle) ::close(fd);
  stopChildServer(child);
}

// When descriptors run out, connections that have sent only part of a head
// are closed too, longest silent first, to admit new ones; their fibers end
// and give back their share of the head budget. Descriptors stay free for
// what requests open, and a connection in the middle of a body is not touched.
TEST(ServerDescriptorLimitTest, UnfinishedHeadsMakeRoom) {
  ChildServer child = startChildServer([](web::Router& router) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    rlimit limit{64, 64};
    if (::sched_setaffinity(0, sizeof one, &one) != 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      _exit(3);
    }
    // Opens 8 files at once, as a request's database connection or file would.
    router.GET("/open", [](web::Context& c) {
      std::vector<int> files;
      for (int i = 0; i < 8; ++i) files.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      bool all = std::ranges::all_of(files, [](int fd) { return fd >= 0; });
      for (int fd : files) {
        if (fd >= 0) ::close(fd);
      }
      c.Text(200, all ? "opened" : "out of descriptors");
    });
    router.POST("/echo", [](web::Context& c) {
      std::string body;
      char buffer[256];
      while (std::size_t n = c.Body().Read(buffer, sizeof buffer)) body.append(buffer, n);
      c.Text(200, body);
    });
  });
  // The child is stopped also when an assertion ends the test early.
  std::unique_ptr<ChildServer, void (*)(ChildServer*)> stopping(
      &child, [](ChildServer* server) { stopChildServer(*server); });
  ASSERT_NE(child.port, 0) << "the server did not start";
  std::uint16_t port = child.port;

  int midBody = connectTo(port);
  send(midBody, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234");
  // Each head holds a buffer of 1 MiB: without their shares back, the 64 MiB
  // of the head budget would refuse the later ones.
  std::string head = "GET /hello HTTP/1.1\r\nHost: x";
  for (int i = 0; i < 12; ++i) head += "\r\nX-Fill: " + std::string(50 << 10, 'a');
  std::vector<int> heads;
  for (int i = 0; i < 150; ++i) {
    heads.push_back(connectTo(port));
    // A server that never takes the connection must fail the test, not hang it.
    timeval patience{10, 0};
    ::setsockopt(heads.back(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    ASSERT_NO_FATAL_FAILURE(send(heads.back(), head)) << "head " << i;
  }
  int fresh = connectTo(port);
  send(fresh, "GET /open HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto answers = read(fresh, 2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].body, "opened");
  EXPECT_EQ(answers[1].body, "hello");

  bool firstClosed = false;
  EXPECT_TRUE(read(heads.front(), 1, &firstClosed).empty());
  EXPECT_TRUE(firstClosed);
  send(heads.back(), "\r\n\r\n");
  answers = read(heads.back(), 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "hello");
  send(midBody, "56789");
  answers = read(midBody, 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "0123456789");

  ::close(fresh);
  ::close(midBody);
  for (int fd : heads) ::close(fd);
}

// The access-log entries of the requests a loop served in one turn leave in
// one write. Each write to a packet socket is one packet.
TEST(ServerAccessLogTest, EntriesOfOneTurnLeaveInOneWrite) {
  int log[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, log), 0);
  web::Router router;
  web::HandlerSettings settings;
  router.Use(web::AccessLog(false, log[1]));
  router.GET("/hello", [](web::Context& c) { c.Text(200, "hello"); });
  web::Server server(router, settings);
  ASSERT_TRUE(server.Listen(0).has_value());
  std::thread thread([&] { server.Run(); });

  int fd = connectTo(server.Port());
  std::string pipelined;
  for (int i = 0; i < 10; ++i) pipelined += "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  send(fd, pipelined);
  EXPECT_EQ(read(fd, 10).size(), 10u);
  char packet[65536];
  ssize_t n = ::recv(log[0], packet, sizeof packet, 0);
  ASSERT_GT(n, 0);
  std::string_view entries(packet, static_cast<std::size_t>(n));
  EXPECT_EQ(std::count(entries.begin(), entries.end(), '\n'), 10) << entries;
  EXPECT_TRUE(entries.ends_with("\"/hello\"\n")) << entries;

  ::close(fd);
  server.Stop();
  thread.join();
  ::close(log[0]);
  ::close(log[1]);
}

}  // namespace
