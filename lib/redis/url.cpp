#include "redis/url.h"

#include <charconv>
#include <optional>

#include "base/ascii.h"
#include "base/percent.h"

namespace redis {

namespace {

constexpr std::string_view kScheme = "redis://";
// Redis numbers its databases from 0; a server is configured with a few dozen at most.
constexpr int kMostDatabase = 1 << 20;

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// from_chars is content with a numeric prefix, so the check of `end` is what refuses "12x". A
// value too big for Number, such as 65536 for uint16_t, is reported through `ec`.
template <typename Number>
std::optional<Number> decimal(std::string_view text) {
  Number value{};
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<Endpoint, std::string> ParseUrl(std::string_view url) {
  if (!base::StartsWithIgnoreCase(url, kScheme)) return std::unexpected("not a redis:// URL");
  std::string_view rest = url.substr(kScheme.size());
  Endpoint endpoint;

  // The credentials end at the last "@" before the path, so that an unescaped
  // "@" in a password still reads.
  const std::size_t at = rest.rfind('@');
  const std::size_t slash = rest.find('/', at == std::string_view::npos ? 0 : at);
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (at != std::string_view::npos) {
    std::string_view credentials = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    std::string_view user;
    std::string_view password = credentials;
    // The first colon splits, so a password may hold more of them, while a colon in the user name
    // has to be written %3A.
    if (const std::size_t colon = credentials.find(':'); colon != std::string_view::npos) {
      user = credentials.substr(0, colon);
      password = credentials.substr(colon + 1);
    }
    std::optional<std::string> decodedUser = base::PercentDecode(user);
    if (!decodedUser) return std::unexpected("the user name has a malformed %-escape");
    std::optional<std::string> decodedPassword = base::PercentDecode(password);
    if (!decodedPassword) return std::unexpected("the password has a malformed %-escape");
    endpoint.user = std::move(*decodedUser);
    endpoint.password = std::move(*decodedPassword);
  }

  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return std::unexpected("the IPv6 host has no closing \"]\"");
    endpoint.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected("text after the IPv6 host: " + quoted(after));
      port = after.substr(1);
      if (port.empty()) return std::unexpected("the port is empty");
    }
  } else {
    // An IPv6 address without brackets does not get through: "fe80::1" gives the host "fe80" and
    // the port ":1", which decimal() refuses.
    const std::size_t colon = authority.find(':');
    endpoint.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return std::unexpected("the port is empty");
    }
  }
  if (endpoint.host.empty()) return std::unexpected("the host is empty");
  for (char c : endpoint.host) {
    if (c == '@' || c == ' ' || c == '[' || c == ']' || c == '?' || c == '#') {
      return std::unexpected("the host " + quoted(endpoint.host) +
                             " is not a host name or address");
    }
  }
  if (!port.empty()) {
    std::optional<std::uint16_t> number = decimal<std::uint16_t>(port);
    if (!number || *number == 0) {
      return std::unexpected("the port " + quoted(port) + " is not a number from 1 to 65535");
    }
    endpoint.port = *number;
  }
  // A lone "/" names no database and leaves the default, 0.
  if (path.size() > 1) {
    std::optional<int> database = decimal<int>(path.substr(1));
    // decimal<int> accepts "-1", hence the lower bound.
    if (!database || *database < 0 || *database > kMostDatabase) {
      return std::unexpected("the database " + quoted(path.substr(1)) +
                             " is not a number from 0 to " + std::to_string(kMostDatabase));
    }
    endpoint.database = *database;
  }
  return endpoint;
}

}  // namespace redis
