// A small HTTP listener of its own for scrapes and readiness checks, apart
// from the service's port: one thread answers one request per connection,
// for many connections side by side, so a slow or silent client holds up no
// other one, and each must have sent its request and taken its answer within
// a second.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/fd.h"

namespace metrics {

struct Answer {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

// Answers a request by its method and path (without the query).
using Responder = std::function<Answer(std::string_view method, std::string_view path)>;

class Listener {
 public:
  // Listens on `address`, "host:port" ("127.0.0.1:9464", "[::1]:9464",
  // "localhost:9464"; port 0 picks a free one). Fails with a one-line reason.
  static std::expected<std::unique_ptr<Listener>, std::string> Open(std::string_view address);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t Port() const;
  // Starts answering on a thread of its own; the destructor stops it.
  void Serve(Responder respond);

 private:
  struct Client;

  explicit Listener(base::UniqueFd fd) : fd_(std::move(fd)) {}
  void run();
  // Reads what has come; false once the client is done with or dropped.
  bool read(Client& client);
  // Sends what it can of the answer; false once it is all sent or the client gone.
  static bool write(Client& client);

  base::UniqueFd fd_;
  Responder respond_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace metrics
