/*
 * Splits a connection string from the outside in: the last slash parts the server from the
 * database, then come credentials, network and addresses, and finally the options, which
 * parseOptions() decodes and stores. The order of the cuts matters: with the credentials gone, a
 * "(" in a password cannot be taken for the start of the address. A Config that is returned has
 * the net "tcp" and at least one node.
 */
#include "sqldb/dsn.h"

#include <optional>

#include "base/percent.h"

namespace sqldb {
namespace {

constexpr std::string_view kEscapeError = "invalid DSN: did you forget to escape a param value?";
constexpr std::string_view kEmptyNode = "invalid DSN: empty address in the list of nodes";

// Empty text is refused too, so "charset=" cannot leave a gap in the SET statement.
bool isIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// True when the address is "host:port" or "[host]:port" (the port may be
// empty); a bare IPv6 address or a host alone does not split.
bool splitsIntoHostAndPort(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view host = addr.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return false;
    std::string_view rest = addr.substr(close + 1);
    return !rest.empty() && rest.front() == ':' &&
           rest.find_first_of(":[]", 1) == std::string_view::npos;
  }
  // Exactly one colon splits: "db:3307" does, while "db" has none and "::1" has two.
  size_t colon = addr.find(':');
  return colon != std::string_view::npos && addr.find(':', colon + 1) == std::string_view::npos &&
         addr.find_first_of("[]") == std::string_view::npos;
}

// "db" becomes "db:3306", and both "::1" and "[::1]" become "[::1]:3306".
std::string withDefaultPort(std::string_view addr) {
  if (splitsIntoHostAndPort(addr)) return std::string(addr);
  bool bracketed = addr.size() >= 2 && addr.front() == '[' && addr.back() == ']';
  if (addr.find(':') != std::string_view::npos && !bracketed) {
    return "[" + std::string(addr) + "]:3306";
  }
  return std::string(addr) + ":3306";
}

std::expected<void, std::string> parseOptions(std::string_view list, Config& cfg) {
  while (!list.empty()) {
    size_t amp = list.find('&');
    std::string_view pair = list.substr(0, amp);
    list = amp == std::string_view::npos ? std::string_view{} : list.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected("invalid DSN: option '" + std::string(pair) + "' has no value");
    }
    std::string name(pair.substr(0, eq));
    std::optional<std::string> value = base::PercentDecodeQuery(pair.substr(eq + 1));
    if (!value) {
      return std::unexpected("invalid DSN: invalid value for option '" + name + "'");
    }
    if (name == "charset" || name == "collation") {
      // Both end up in a SET statement, so only plain names pass.
      if (!isIdentifier(*value)) {
        return std::unexpected("invalid DSN: invalid value for option '" + name + "'");
      }
      (name == "charset" ? cfg.charset : cfg.collation) = *value;
    } else {
      return std::unexpected("invalid DSN: unknown option '" + name + "'");
    }
    // PoolState::connect looks for "collation" in this list to decide whether to send SET NAMES,
    // since cfg.collation holds a default even when none was given. A repeated option is listed
    // each time, and its last value wins in cfg.
    cfg.options.emplace_back(std::move(name), std::move(*value));
  }
  return {};
}

}  // namespace

std::expected<Config, std::string> ParseDsn(std::string_view dsn) {
  Config cfg;
  // The last slash, so that a password may hold one. An unescaped slash in an option value moves
  // the cut: "tcp(h:1)/db?charset=a/b" leaves the head "tcp(h:1)/db?charset=a", which does not end
  // in ")" and gets kEscapeError.
  size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) {
    return std::unexpected(
        std::string("invalid DSN: missing the slash separating the database "
                    "name"));
  }
  std::string_view head = dsn.substr(0, slash);
  std::string_view dbPart = dsn.substr(slash + 1);

  if (size_t at = head.rfind('@'); at != std::string_view::npos) {
    std::string_view creds = head.substr(0, at);
    head = head.substr(at + 1);
    // The first colon splits, so the password may hold colons and the user name may not; neither
    // is percent-decoded.
    size_t colon = creds.find(':');
    cfg.user = creds.substr(0, colon);
    if (colon != std::string_view::npos) cfg.password = creds.substr(colon + 1);
  }

  std::string_view addr;
  if (size_t paren = head.find('('); paren != std::string_view::npos) {
    if (head.back() != ')') return std::unexpected(std::string(kEscapeError));
    cfg.net = head.substr(0, paren);
    // The ")" just checked lies after the "(", so the length cannot wrap below zero: "tcp()" gives
    // 5 - 3 - 2 = 0, and with it the default address.
    addr = head.substr(paren + 1, head.size() - paren - 2);
  } else {
    cfg.net = head;
  }

  if (cfg.net.empty()) cfg.net = "tcp";
  if (addr.empty()) {
    if (cfg.net != "tcp") {
      return std::unexpected("default addr for network '" + cfg.net + "' unknown");
    }
    cfg.address = "127.0.0.1:3306";
    cfg.nodes = {cfg.address};
  } else if (cfg.net == "tcp") {
    // "a,b:3307" gives "a:3306" and "b:3307"; a trailing comma leaves an empty last address, which
    // is refused.
    while (true) {
      size_t comma = addr.find(',');
      std::string_view one = addr.substr(0, comma);
      if (one.empty()) return std::unexpected(std::string(kEmptyNode));
      cfg.nodes.push_back(withDefaultPort(one));
      if (comma == std::string_view::npos) break;
      addr.remove_prefix(comma + 1);
    }
    cfg.address = cfg.nodes.front();
  } else {
    return std::unexpected("invalid DSN: network '" + cfg.net + "' is not supported");
  }

  size_t question = dbPart.find('?');
  cfg.database = dbPart.substr(0, question);
  if (question != std::string_view::npos) {
    if (auto ok = parseOptions(dbPart.substr(question + 1), cfg); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return cfg;
}

}  // namespace sqldb
