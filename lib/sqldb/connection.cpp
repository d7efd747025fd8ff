#include "sqldb/connection.h"

#include <errmsg.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <charconv>
#include <mutex>

#include "sqldb/connect_cause.h"
#include "sqldb/diagnostics.h"

namespace sqldb {
namespace {

// Connecting covers the TCP connect and the server's greeting. Reads and
// writes are timed per call, so a long transfer that keeps moving goes on.
constexpr unsigned kConnectTimeoutS = 10;
constexpr unsigned kReadWriteTimeoutS = 60;
// With a list of nodes, moving on must be quick: a node that does not answer
// within 2 s is given up. A node that vanishes mid-statement (no answer, not
// even to keep-alive probes) ends the statement within about 12 s: probes
// start after 2 s of silence, and the kernel drops a connection whose data or
// probes stay unacknowledged for 10 s.
constexpr unsigned kListConnectTimeoutS = 2;
constexpr int kListKeepIdleS = 2;
constexpr int kListKeepIntervalS = 2;
constexpr int kListKeepCount = 5;
constexpr unsigned kListUserTimeoutMs = 10000;

constexpr const char* kAllowedAuth = "mysql_native_password,caching_sha2_password,sha256_password";

// Fails only where the kernel lacks an option; the connection works on with
// the system's keep-alive timing then.
void watchSilentPeer(MYSQL* db) {
  int fd = static_cast<int>(mysql_get_socket(db));
  if (fd < 0) return;
  int idle = kListKeepIdleS, interval = kListKeepIntervalS, count = kListKeepCount;
  unsigned userTimeout = kListUserTimeoutMs;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

// Host and port of "host:port" or "[v6]:port".
struct HostPort {
  std::string host;
  unsigned port = 0;
};

std::expected<HostPort, std::string> splitAddress(const std::string& addr) {
  size_t colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  std::string_view port = std::string_view(addr).substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
    return std::unexpected("dial tcp " + addr + ": invalid port");
  }
  return HostPort{host, value};
}

// The connector words connect failures itself; the address in front tells
// which server was meant.
std::string connectError(const std::string& addr, const std::string& message) {
  return "dial tcp " + addr + ": " + message;
}

std::string quotedName(std::string_view message) {
  size_t open = message.find('\'');
  if (open == std::string_view::npos) return "";
  size_t close = message.find('\'', open + 1);
  if (close == std::string_view::npos) return "";
  return std::string(message.substr(open + 1, close - open - 1));
}

bool isAuthPluginFailure(unsigned code) {
  return code == CR_AUTH_PLUGIN_CANNOT_LOAD || code == CR_PLUGIN_NOT_ALLOWED ||
         code == CR_AUTH_PLUGIN_ERR;
}

// A collation of the option list, set once logged in (the log-in names only
// the character set's default one).
std::expected<void, Error> setCollation(const Config& cfg, MYSQL* db) {
  bool collationGiven = false;
  for (const auto& [name, value] : cfg.options) {
    collationGiven = collationGiven || name == "collation";
  }
  if (!collationGiven) return {};
  // Both names are plain identifiers; the parser made sure of it.
  std::string set = "SET NAMES " + cfg.charset + " COLLATE " + cfg.collation;
  if (mysql_real_query(db, set.data(), set.size()) != 0) {
    unsigned code = mysql_errno(db);
    const char* message = mysql_error(db);
    NodeFault fault = FaultOf(code) == NodeFault::None ? NodeFault::None : NodeFault::Unusable;
    if (code > 0 && code < CR_MIN_ERROR) {
      return std::unexpected(Error("Error " + std::to_string(code) + ": " + message, code, fault));
    }
    return std::unexpected(Error(message, 0, fault));
  }
  return {};
}

}  // namespace

NodeFault FaultOf(unsigned code) {
  switch (code) {
    case 1047:  // ER_UNKNOWN_COM_ERROR: "WSREP has not yet prepared node for application use"
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_UNKNOWN_HOST:
    case CR_IPSOCK_ERROR:
      return NodeFault::Unusable;
    case 1053:  // ER_SERVER_SHUTDOWN
    case 1180:  // ER_ERROR_DURING_COMMIT: a cluster node that lost the primary component mid-write
    case 1927:  // ER_CONNECTION_KILLED
      return NodeFault::Lost;
    default:
      return detail::IsConnectionLost(code) ? NodeFault::Lost : NodeFault::None;
  }
}

namespace detail {

void InitClientLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

bool IsConnectionLost(unsigned code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST ||
         code == CR_SERVER_LOST_EXTENDED || code == CR_ERR_NET_READ || code == CR_ERR_NET_WRITE;
}

std::expected<MysqlPtr, Error> Connect(const Config& cfg, const std::string& address, bool listed,
                                       bool nativeOnly) {
  auto where = splitAddress(address);
  if (!where) return std::unexpected(where.error());

  MysqlPtr db(mysql_init(nullptr));
  if (!db) return std::unexpected(std::string("sql: out of memory"));
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  unsigned connectTimeout = listed ? kListConnectTimeoutS : kConnectTimeoutS;
  unsigned readWriteTimeout = kReadWriteTimeoutS;
  my_bool on = 1;
  mysql_optionsv(db.get(), MYSQL_OPT_PROTOCOL, &protocol);
  // A stalled server ends the operation with an error. TCP keep-alive needs no
  // option: the connector turns it on right after the TCP connect, before it
  // waits for the greeting.
  mysql_optionsv(db.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_optionsv(db.get(), MYSQL_OPT_READ_TIMEOUT, &readWriteTimeout);
  mysql_optionsv(db.get(), MYSQL_OPT_WRITE_TIMEOUT, &readWriteTimeout);
  mysql_optionsv(db.get(), MYSQL_SET_CHARSET_NAME, cfg.charset.c_str());
  mysql_optionsv(db.get(), MARIADB_OPT_RESTRICTED_AUTH, kAllowedAuth);
  mysql_optionsv(db.get(), MYSQL_REPORT_DATA_TRUNCATION, &on);
  if (nativeOnly) {
    mysql_optionsv(db.get(), MYSQL_DEFAULT_AUTH, "mysql_native_password");
  }

  const char* database = cfg.database.empty() ? nullptr : cfg.database.c_str();
  auto connectStart = std::chrono::steady_clock::now();
  if (!mysql_real_connect(db.get(), where->host.c_str(), cfg.user.c_str(), cfg.password.c_str(),
                          database, where->port, nullptr, CLIENT_MULTI_STATEMENTS)) {
    unsigned code = mysql_errno(db.get());
    const char* message = mysql_error(db.get());
    // Nothing ran yet, so whatever the failure says about the node, another
    // one may be tried without doubt.
    NodeFault fault = FaultOf(code) == NodeFault::None ? NodeFault::None : NodeFault::Unusable;
    if (code > 0 && code < CR_MIN_ERROR) {
      return std::unexpected(Error("Error " + std::to_string(code) + ": " + message, code, fault));
    }
    if (isAuthPluginFailure(code)) {
      std::string text = message;
      if (!nativeOnly) {
        WriteDiagnostic("could not use requested auth plugin '" + quotedName(text) + "': " + text);
        return Connect(cfg, address, listed, true);
      }
      return std::unexpected(text);
    }
    if (IsConnectionLost(code)) {
      // The server stalled or went away during the log-in. With a list, the
      // line that sets the node aside says so, once however many connects
      // found it silent.
      if (!listed) WriteDiagnostic(message);
      return std::unexpected(Error(message, 0, fault, true));
    }
    std::string text = WithConnectCause(message, where->host, where->port,
                                        std::chrono::steady_clock::now() - connectStart,
                                        std::chrono::seconds(connectTimeout));
    if (fault != NodeFault::None) {
      return std::unexpected(Error(connectError(address, text), 0, fault));
    }
    return std::unexpected(std::move(text));
  }
  if (listed) watchSilentPeer(db.get());

  if (auto set = setCollation(cfg, db.get()); !set) return std::unexpected(set.error());
  return db;
}

bool ResetSession(const Config& cfg, MYSQL* db) {
  // One round trip: the server rolls back what is open, releases the
  // statements and sets the session as at log-in, character set included.
  return mysql_reset_connection(db) == 0 && setCollation(cfg, db).has_value();
}

}  // namespace detail
}  // namespace sqldb
