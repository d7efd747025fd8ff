#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace web::http {

struct HeaderField {
  std::string name;  // as the client sent it
  std::string value;
};

// What the server knows of a request before any handler runs.
struct Request {
  std::string method;
  std::string target;  // as sent
  std::string path;    // percent-decoded path of the target
  std::string query;   // raw query, without "?"
  int version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::vector<HeaderField> headers;
  std::string remoteAddress;  // the peer as "host:port", IPv6 hosts in brackets

  // First value of a header, compared without regard to case; empty when absent.
  std::string_view Header(std::string_view name) const;
  void Clear();
};

}  // namespace web::http
