#pragma once

// A connection without a socket: the client's bytes come from a string and the
// answer's bytes are collected in a string, so that the exchange that serves
// the server's connections can be driven in-process.

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "http_response.h"
#include "net/transport.h"
#include "web/context.h"
#include "web/exchange.h"
#include "web/router.h"

namespace testsupport {

class StringWriter : public net::ByteSink {
 public:
  void Send(std::string_view bytes) override { sent.append(bytes); }
  void SendFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    std::string chunk(length, '\0');
    std::size_t done = 0;
    while (done < length) {
      ssize_t n =
          ::pread(fd, chunk.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    sent.append(chunk.data(), done);
  }
  std::string sent;
};

// A connection in memory: what the client sends is a string, and what the
// server answers goes to `out`. Each read hands out at most `piece` bytes, as a
// socket does when the bytes arrive a few at a time.
class StringTransport : public net::Transport {
 public:
  StringTransport(std::string input, std::string remote, net::ByteSink& out,
                  std::size_t piece = std::string::npos)
      : input_(std::move(input)), remote_(std::move(remote)), out_(out), piece_(piece) {}

  ssize_t Receive(char* data, std::size_t size) override { return ReceiveNow(data, size); }
  ssize_t ReceiveNow(char* data, std::size_t size) override {
    if (offset_ == input_.size()) {
      errno = EAGAIN;
      return -1;
    }
    std::size_t n = std::min({size, input_.size() - offset_, piece_});
    std::memcpy(data, input_.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }
  void Send(std::string_view bytes) override { out_.Send(bytes); }
  void SendFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    out_.SendFile(fd, offset, length);
  }
  void CloseSending() override {}
  const std::string& Remote() const override { return remote_; }

 private:
  std::string input_;
  std::size_t offset_ = 0;
  std::string remote_;
  net::ByteSink& out_;
  std::size_t piece_;
};

struct TestRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<web::http::HeaderField> headers;  // "Host" is added when missing
  std::string body;                             // sent with its Content-Length
  std::string remoteAddress = "127.0.0.1:40000";
  int version = 11;
};

// The bytes a client sends for `test`.
inline std::string RawRequest(const TestRequest& test) {
  std::string raw =
      test.method + " " + test.target + (test.version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  bool host = false;
  for (const auto& [name, value] : test.headers) {
    host = host || strcasecmp(name.c_str(), "Host") == 0;
    raw += name + ": " + value + "\r\n";
  }
  if (!host) raw += "Host: test\r\n";
  if (!test.body.empty()) raw += "Content-Length: " + std::to_string(test.body.size()) + "\r\n";
  return raw + "\r\n" + test.body;
}

// Serves `requests` one after another on one connection through `router`
// in-process, the way the server serves a connection; the answers' bytes go to
// `out`. The connection's peer is the first request's remote address.
inline void ServeInto(net::ByteSink& out, const web::Router& router,
                      const std::vector<TestRequest>& requests,
                      const web::HandlerSettings& settings = {},
                      std::size_t outputBudget = 64 << 20) {
  std::string input;
  for (const TestRequest& test : requests) input += RawRequest(test);
  StringTransport transport(std::move(input), requests.front().remoteAddress, out);
  web::ExchangeBudgets budgets{web::http::BufferBudget(64 << 20),
                               web::http::BufferBudget(outputBudget)};
  web::ServeExchanges(router, settings, transport, budgets);
}

// Serves one request and returns the bytes of its answer.
inline std::string ServeRaw(const web::Router& router, const TestRequest& test,
                            const web::HandlerSettings& settings = {}) {
  StringWriter out;
  ServeInto(out, router, {test}, settings);
  return out.sent;
}

// Routes one request and parses its answer.
inline Response Serve(const web::Router& router, const TestRequest& test,
                      const web::HandlerSettings& settings = {}) {
  std::string raw = ServeRaw(router, test, settings);
  auto response = TakeResponse(raw, test.method == "HEAD", true);
  return response ? *response : Response{};
}

}  // namespace testsupport
