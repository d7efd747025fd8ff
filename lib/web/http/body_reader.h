#pragma once

#include <cstddef>

namespace web::http {

// The request body as a stream. The body is read from the connection only when
// a reader asks for it.
class BodyReader {
 public:
  virtual ~BodyReader() = default;

  // Reads up to `size` bytes into `data` and returns how many were read; 0 means
  // the body has ended. Throws net::NetError when the connection fails.
  virtual std::size_t Read(char* data, std::size_t size) = 0;
};

}  // namespace web::http
