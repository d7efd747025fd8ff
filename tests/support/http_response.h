#pragma once

// Reads raw HTTP/1.1 answers in tests: the status line, the header lines and
// the body (framed by Content-Length, by chunks, or by the end of the bytes).

#include <strings.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct Response {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string head;  // the status line and header lines as sent, up to the empty line

  // First value of a header, compared without regard to case; nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) {
        return value;
      }
    }
    return std::nullopt;
  }
  bool Has(std::string_view name) const { return Header(name).has_value(); }
  // Whether the head holds exactly this header line, the name's case included.
  bool HasLine(std::string_view line) const {
    return head.find("\r\n" + std::string(line) + "\r\n") != std::string::npos;
  }
};

// Parses one answer from the front of `bytes` and removes it from there. Returns
// nullopt while `bytes` does not yet hold a whole answer. `headRequest` marks an
// answer to HEAD, which has no body whatever its headers say.
inline std::optional<Response> TakeResponse(std::string& bytes, bool headRequest = false,
                                            bool atEnd = false) {
  std::size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  Response response;
  response.head = bytes.substr(0, headEnd + 2);
  std::size_t lineEnd = bytes.find("\r\n");
  response.statusLine = bytes.substr(0, lineEnd);
  if (response.statusLine.size() >= 12)
    response.status = std::atoi(response.statusLine.c_str() + 9);
  std::size_t pos = lineEnd + 2;
  while (pos < headEnd) {
    std::size_t end = bytes.find("\r\n", pos);
    std::string line = bytes.substr(pos, end - pos);
    std::size_t colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    response.headers.emplace_back(line.substr(0, colon), value);
    pos = end + 2;
  }
  std::size_t bodyStart = headEnd + 4;
  bool noBody = headRequest || response.status == 204 || response.status == 304 ||
                (response.status >= 100 && response.status < 200);
  if (noBody) {
    bytes.erase(0, bodyStart);
    return response;
  }
  if (auto te = response.Header("Transfer-Encoding");
      te && te->find("chunked") != std::string::npos) {
    std::size_t at = bodyStart;
    while (true) {
      std::size_t sizeEnd = bytes.find("\r\n", at);
      if (sizeEnd == std::string::npos) return std::nullopt;
      std::size_t size = std::strtoul(bytes.c_str() + at, nullptr, 16);
      if (size == 0) {
        if (bytes.size() < sizeEnd + 4) return std::nullopt;
        bytes.erase(0, sizeEnd + 4);
        return response;
      }
      if (bytes.size() < sizeEnd + 2 + size + 2) return std::nullopt;
      response.body.append(bytes, sizeEnd + 2, size);
      at = sizeEnd + 2 + size + 2;
    }
  }
  if (auto length = response.Header("Content-Length")) {
    std::size_t size = std::strtoull(length->c_str(), nullptr, 10);
    if (bytes.size() < bodyStart + size) return std::nullopt;
    response.body = bytes.substr(bodyStart, size);
    bytes.erase(0, bodyStart + size);
    return response;
  }
  if (!atEnd) return std::nullopt;
  response.body = bytes.substr(bodyStart);
  bytes.clear();
  return response;
}

}  // namespace testsupport
