#pragma once

// A connection without a socket: the request body comes from a string and the
// answer's bytes are collected in a string, so a Context can be driven in-process.

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "web/context.h"
#include "web/router.h"

namespace web::testing {

class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string body = {}) : body_(std::move(body)) {}
  std::size_t Read(char* data, std::size_t size) override {
    std::size_t n = std::min(size, body_.size() - offset_);
    std::memcpy(data, body_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::string body_;
  std::size_t offset_ = 0;
};

class StringWriter : public ResponseWriter {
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

}  // namespace web::testing

#include "../support/http_response.h"
#include "web/url.h"

namespace web::testing {

struct TestRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<HeaderField> headers;
  std::string body;
  std::string remoteAddress = "127.0.0.1:40000";
};

// Routes one request through `router` in-process and returns the bytes of its answer.
inline std::string ServeRaw(const Router& router, const TestRequest& test) {
  StringBody body(test.body);
  StringWriter out;
  Context context(router, out, body);
  context.Reset();
  Request& request = context.MutableRequest();
  request.method = test.method;
  request.target = test.target;
  if (!SplitTarget(test.target, request.path, request.query)) return "invalid target";
  request.headers = test.headers;
  request.remoteAddress = test.remoteAddress;
  router.Serve(context);
  context.Finish();
  return out.sent;
}

// Routes one request and parses its answer.
inline testsupport::Response Serve(const Router& router, const TestRequest& test) {
  std::string raw = ServeRaw(router, test);
  auto response = testsupport::TakeResponse(raw, test.method == "HEAD", true);
  return response ? *response : testsupport::Response{};
}

}  // namespace web::testing
