#include "web/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "../support/http_response.h"

namespace {

// The real server on a free loopback port, answering with what it was sent.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : server(router) {
    router.GET("/hello", [](web::Context& c) { c.Text(200, "hello"); });
    router.POST("/echo", [](web::Context& c) {
      std::string body;
      char buffer[7];  // small reads cross chunk boundaries
      while (std::size_t n = c.Body().Read(buffer, sizeof buffer)) body.append(buffer, n);
      c.Text(200, body);
    });
    router.POST("/ignore", [](web::Context& c) { c.Text(200, "ignored"); });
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

  int connect() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }

  static void send(int fd, std::string_view bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // Reads until `count` whole answers have arrived or the peer closes.
  static std::vector<testsupport::Response> read(int fd, std::size_t count,
                                                 bool* closed = nullptr) {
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

  web::Router router;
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
      {"GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431},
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

}  // namespace
