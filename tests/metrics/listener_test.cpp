/*
 * Runs real listeners on loopback and talks to them over raw sockets, so the bytes of the answers
 * and the moment of closing are checked as a client sees them. The serving tests open a listener,
 * give Serve a responder and then send requests through exchange, or hold connections open with
 * connectTo. The last test needs no responder, since there Open itself has to fail.
 */
#include "metrics/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// A connection to the listener on loopback.
int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The caller owns the descriptor and has to close it.
  return fd;
}

// Sends `request` to the listener and returns everything it answers.
std::string exchange(std::uint16_t port, const std::string& request) {
  int fd = connectTo(port);
  (void)::send(fd, request.data(), request.size(), 0);
  std::string answer;
  char buffer[4096];
  // The loop ends when the peer closes or an error occurs, so it relies on the listener closing
  // after each answer; a connection kept open would block here.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  ::close(fd);
  return answer;
}

TEST(ListenerTest, AnswersEachRequestWithTheRespondersAnswerAndCloses) {
  // Port 0 lets the kernel pick a free port, which Port() reports below.
  auto listener = metrics::Listener::Open("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error();
  (*listener)->Serve([](std::string_view method, std::string_view path) {
    return metrics::Answer{path == "/ready" ? 503 : 200, "text/plain",
                           std::string(method) + " " + std::string(path) + "\n"};
  });
  std::uint16_t port = (*listener)->Port();
  // The responder gets the path without its query, so the body is "GET /metrics" and a line break:
  // 3 + 1 + 8 + 1 = 13 bytes, the Content-Length expected.
  EXPECT_EQ(exchange(port, "GET /metrics?name[]=1 HTTP/1.1\r\nHost: x\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n"
            "Connection: close\r\n\r\nGET /metrics\n");
  EXPECT_TRUE(exchange(port, "GET /ready HTTP/1.0\r\n\r\n").starts_with("HTTP/1.1 503 "));
  // HEAD gets the head alone; a request line without a target is refused.
  EXPECT_TRUE(exchange(port, "HEAD /metrics HTTP/1.1\r\n\r\n").ends_with("\r\n\r\n"));
  EXPECT_TRUE(exchange(port, "nonsense\r\n\r\n").starts_with("HTTP/1.1 400 "));
}

// A client that sends nothing, or half a request, holds up no other: the next
// one is answered while they are still connected, and they are dropped once
// their time is up.
TEST(ListenerTest, SilentAndSlowClientsHoldUpNoOther) {
  auto listener = metrics::Listener::Open("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error();
  (*listener)->Serve([](std::string_view, std::string_view) {
    return metrics::Answer{200, "text/plain", "ready\n"};
  });
  std::uint16_t port = (*listener)->Port();
  int silent = connectTo(port);
  int slow = connectTo(port);
  ASSERT_EQ(::send(slow, "GET /rea", 8, 0), 8);
  EXPECT_TRUE(exchange(port, "GET /ready HTTP/1.1\r\n\r\n").ends_with("\r\n\r\nready\n"));
  char byte;
  for (int waiting : {silent, slow}) {
    // On an open connection with nothing to read, a non-blocking recv gives -1 with EAGAIN; a
    // closed one would give 0.
    EXPECT_EQ(::recv(waiting, &byte, 1, MSG_DONTWAIT), -1)
        << "closed before the next client was answered";
    EXPECT_EQ(errno, EAGAIN);
  }
  for (int waiting : {silent, slow}) {
    // Ten seconds bound the wait: if the listener never closes, recv fails with -1 and the test
    // fails rather than hangs.
    timeval limit{10, 0};
    ::setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    EXPECT_EQ(::recv(waiting, &byte, 1, 0), 0) << "never dropped";
    ::close(waiting);
  }
}

TEST(ListenerTest, AddressesThatCannotBeListenedOnFailWithOneLine) {
  auto taken = metrics::Listener::Open("127.0.0.1:0");
  ASSERT_TRUE(taken);
  // The first listener stays open through the loop, so its port is still in use when it is asked
  // for again.
  const std::string inUse = "127.0.0.1:" + std::to_string((*taken)->Port());
  for (const std::string& address : {inUse, std::string("nonsense"), std::string("127.0.0.1:"),
                                     std::string("no-such-host.invalid:9464")}) {
    auto opened = metrics::Listener::Open(address);
    ASSERT_FALSE(opened) << address;
    EXPECT_TRUE(opened.error().starts_with("METRICS_ADDRESS " + address + ": ")) << opened.error();
    EXPECT_EQ(opened.error().find('\n'), std::string::npos);
  }
}

}  // namespace
