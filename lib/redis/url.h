#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace redis {

// Where a Redis server is and how to log in to it.
struct Endpoint {
  std::string host;
  std::uint16_t port = 6379;
  std::string user;
  std::string password;
  int database = 0;
};

// Reads redis://[user:password@]host[:port][/db]. An IPv6 host is written in
// brackets ("[::1]"); user and password are percent-decoded; credentials without
// a colon are a password alone. The error says what is wrong without ever
// quoting the password.
std::expected<Endpoint, std::string> ParseUrl(std::string_view url);

}  // namespace redis
