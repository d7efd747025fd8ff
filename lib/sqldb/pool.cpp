#include "sqldb/pool.h"

#include <errmsg.h>
#include <mysql.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>

#include "sqldb/connect_cause.h"
#include "sqldb/diagnostics.h"
#include "sqldb/fifo_semaphore.h"
#include "sqldb/nodes.h"

namespace sqldb {
namespace {

// The client's packet limit; parameters that would not fit beside the others
// in one packet of this size travel ahead of the execution in pieces.
constexpr size_t kMaxPacket = 4194304;
// A long-data packet carries a command byte, statement id and parameter
// number besides the piece, plus the packet header.
constexpr size_t kLongDataPiece = kMaxPacket - 16;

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

// Makes a read see every write the cluster acknowledged before it began.
constexpr std::string_view kCausal = "SET STATEMENT wsrep_sync_wait=1 FOR ";

constexpr const char* kAllowedAuth = "mysql_native_password,caching_sha2_password,sha256_password";
constexpr std::string_view kClosed = "sql: database is closed";
constexpr std::string_view kInvalidConnection = "invalid connection";

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlCloser>;
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;

FifoSemaphore& connectionSlots() {
  static FifoSemaphore slots(kMaxProcessConnections);
  return slots;
}

// One of the process's connections, taken before connecting and given back
// once the connection is closed.
struct SlotReturner {
  void operator()(FifoSemaphore* slots) const { slots->Release(); }
};
using Slot = std::unique_ptr<FifoSemaphore, SlotReturner>;

std::atomic<void (*)(std::chrono::nanoseconds)> slotWaitObserver{nullptr};

Slot takeSlot() {
  auto observe = slotWaitObserver.load(std::memory_order_relaxed);
  if (!observe) {
    connectionSlots().Acquire();
    return Slot(&connectionSlots());
  }
  auto start = std::chrono::steady_clock::now();
  connectionSlots().Acquire();
  observe(std::chrono::steady_clock::now() - start);
  return Slot(&connectionSlots());
}

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

Error serverError(unsigned code, const char* message) {
  return {"Error " + std::to_string(code) + ": " + message, code, FaultOf(code)};
}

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

bool isConnectionLost(unsigned code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST ||
         code == CR_SERVER_LOST_EXTENDED || code == CR_ERR_NET_READ || code == CR_ERR_NET_WRITE;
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

}  // namespace

int ConnectionSlotsInUse() { return kMaxProcessConnections - connectionSlots().Free(); }

int ConnectionSlotsAwaited() { return connectionSlots().Waiting(); }

void ObserveSlotWaits(void (*observe)(std::chrono::nanoseconds waited)) {
  slotWaitObserver.store(observe, std::memory_order_relaxed);
}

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
      return isConnectionLost(code) ? NodeFault::Lost : NodeFault::None;
  }
}

namespace detail {

struct Conn {
  Slot slot;
  std::size_t node = 0;  // its index in the pool's list
  MysqlPtr db;           // closed before its slot is given back
  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  bool broken = false;

  void close() {
    db.reset();
    slot.reset();
  }
};

struct PoolState {
  Config cfg;
  std::shared_ptr<NodeChoice> choice;
  std::mutex mu;
  std::condition_variable freed;
  std::chrono::seconds lifetime{0};
  int maxOpen = 0;
  int maxIdle = 2;
  int open = 0;
  bool closed = false;
  std::vector<std::shared_ptr<Conn>> all;
  std::vector<std::shared_ptr<Conn>> idle;
  // The nodes that failed while this pool was open; it does not go back to them.
  std::vector<bool> failed;
  Error lastNodeError;

  bool listed() const { return cfg.nodes.size() > 1; }

  // Under mu.
  bool anyFailed() const { return std::find(failed.begin(), failed.end(), true) != failed.end(); }
  // Under mu: whether a node is left that this pool may move on to.
  bool canMoveOn() const {
    for (std::size_t node = 0; node < failed.size(); ++node) {
      if (!failed[node] && !(anyFailed() && choice->Aside(node))) return true;
    }
    return false;
  }

  // One line for each time a node of a list is set aside, however many
  // operations found it failing.
  void nodeFailed(std::size_t node, const std::string& reason) {
    if (choice->Failed(node) && listed()) {
      WriteDiagnostic("node " + cfg.nodes[node] + " set aside for " +
                      std::to_string(kNodeSetAside.count()) + " s: " + reason);
    }
    std::lock_guard lock(mu);
    failed[node] = true;
  }

  bool expired(const Conn& c) const {
    return lifetime.count() > 0 && std::chrono::steady_clock::now() - c.created > lifetime;
  }

  // Under mu.
  void discard(const std::shared_ptr<Conn>& c) {
    std::erase(all, c);
    c->close();
    --open;
    freed.notify_one();
  }

  std::expected<MysqlPtr, Error> connect(const std::string& address, bool nativeOnly);
  std::expected<std::pair<MysqlPtr, std::size_t>, Error> connectSomewhere();
  std::expected<std::shared_ptr<Conn>, Error> acquire();
  void release(const std::shared_ptr<Conn>& c);
};

std::expected<MysqlPtr, Error> PoolState::connect(const std::string& address, bool nativeOnly) {
  auto where = splitAddress(address);
  if (!where) return std::unexpected(where.error());

  MysqlPtr db(mysql_init(nullptr));
  if (!db) return std::unexpected(std::string("sql: out of memory"));
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  unsigned connectTimeout = listed() ? kListConnectTimeoutS : kConnectTimeoutS;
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
        return connect(address, true);
      }
      return std::unexpected(text);
    }
    if (isConnectionLost(code)) {
      // The server stalled or went away during the log-in. With a list, the
      // line that sets the node aside says so, once however many connects
      // found it silent.
      if (!listed()) WriteDiagnostic(message);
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
  if (listed()) watchSilentPeer(db.get());

  bool collationGiven = false;
  for (const auto& [name, value] : cfg.options) {
    collationGiven = collationGiven || name == "collation";
  }
  if (collationGiven) {
    // Both names are plain identifiers; the parser made sure of it.
    std::string set = "SET NAMES " + cfg.charset + " COLLATE " + cfg.collation;
    if (mysql_real_query(db.get(), set.data(), set.size()) != 0) {
      unsigned code = mysql_errno(db.get());
      const char* message = mysql_error(db.get());
      NodeFault fault = FaultOf(code) == NodeFault::None ? NodeFault::None : NodeFault::Unusable;
      if (code > 0 && code < CR_MIN_ERROR) {
        return std::unexpected(
            Error("Error " + std::to_string(code) + ": " + message, code, fault));
      }
      return std::unexpected(Error(message, 0, fault));
    }
  }
  return db;
}

// Connects to the node of the process's choice, and on to the next while a
// node fails, each node at most once in the pool's life and, once one has
// failed, only to nodes not set aside: with every node of the list failing,
// an operation waits for one of them, not for all. When none is left, the
// failure of the last node tried stands.
std::expected<std::pair<MysqlPtr, std::size_t>, Error> PoolState::connectSomewhere() {
  for (;;) {
    std::optional<std::size_t> node;
    {
      std::lock_guard lock(mu);
      node = choice->Pick(failed);
      if (!node || (anyFailed() && choice->Aside(*node))) return std::unexpected(lastNodeError);
    }
    auto db = connect(cfg.nodes[*node], false);
    if (db) {
      choice->Succeeded(*node);
      return std::pair{std::move(*db), *node};
    }
    if (db.error().Node() == NodeFault::None) return std::unexpected(db.error());
    nodeFailed(*node, db.error());
    std::lock_guard lock(mu);
    lastNodeError = db.error();
  }
}

std::expected<std::shared_ptr<Conn>, Error> PoolState::acquire() {
  std::unique_lock lock(mu);
  for (;;) {
    if (closed) return std::unexpected(std::string(kClosed));
    while (!idle.empty()) {
      std::shared_ptr<Conn> c = std::move(idle.back());
      idle.pop_back();
      if (!expired(*c)) return c;
      discard(c);
    }
    if (maxOpen <= 0 || open < maxOpen) break;
    freed.wait(lock);
  }
  ++open;
  lock.unlock();
  Slot slot = takeSlot();
  auto db = connectSomewhere();
  lock.lock();
  if (!db || closed) {
    --open;
    freed.notify_one();
    if (!db) return std::unexpected(db.error());
    return std::unexpected(std::string(kClosed));
  }
  auto c = std::make_shared<Conn>();
  c->slot = std::move(slot);
  c->db = std::move(db->first);
  c->node = db->second;
  all.push_back(c);
  return c;
}

void PoolState::release(const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(mu);
  if (closed || !c->db) return;
  if (c->broken || expired(*c) || static_cast<int>(idle.size()) >= maxIdle) {
    discard(c);
    return;
  }
  idle.push_back(c);
  freed.notify_one();
}

// The error of the last command on `c`, with its code and message: a fault of
// the node marks the connection broken and sets the node aside.
Error commandError(PoolState& pool, Conn& c, unsigned code, const char* message) {
  if (FaultOf(code) != NodeFault::None) {
    // The connection is not used again, and neither is its node for a while.
    c.broken = true;
    pool.nodeFailed(c.node, message);
  }
  if (code > 0 && code < CR_MIN_ERROR) return serverError(code, message);
  if (isConnectionLost(code)) {
    WriteDiagnostic(message);
    return Error(std::string(kInvalidConnection), 0, NodeFault::Lost, true);
  }
  return std::string(message);
}

struct StmtCore {
  std::shared_ptr<PoolState> pool;
  std::shared_ptr<Conn> conn;
  StmtPtr stmt;

  ~StmtCore() {
    // The statement goes before its connection returns to the pool. After
    // the pool closed, the connector has already detached it.
    stmt.reset();
    pool->release(conn);
  }

  bool usable() const { return conn->db != nullptr; }

  Error error() {
    return commandError(*pool, *conn, mysql_stmt_errno(stmt.get()), mysql_stmt_error(stmt.get()));
  }

  std::expected<void, Error> execute(const std::vector<std::string_view>& params) {
    if (!usable()) return std::unexpected(std::string(kClosed));
    unsigned long want = mysql_stmt_param_count(stmt.get());
    if (want != params.size()) {
      return std::unexpected("sql: expected " + std::to_string(want) + " arguments, got " +
                             std::to_string(params.size()));
    }
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<unsigned long> lengths(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      lengths[i] = params[i].size();
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = const_cast<char*>(params[i].data());
      binds[i].buffer_length = params[i].size();
      binds[i].length = &lengths[i];
    }
    if (!params.empty() && mysql_stmt_bind_param(stmt.get(), binds.data())) {
      return std::unexpected(error());
    }
    const size_t longFrom = kMaxPacket / (params.size() + 1);
    for (size_t i = 0; i < params.size(); ++i) {
      std::string_view rest = params[i];
      if (rest.size() <= longFrom) continue;
      while (!rest.empty()) {
        size_t n = std::min(rest.size(), kLongDataPiece);
        if (mysql_stmt_send_long_data(stmt.get(), static_cast<unsigned>(i), rest.data(), n)) {
          return std::unexpected(error());
        }
        rest.remove_prefix(n);
      }
    }
    if (mysql_stmt_execute(stmt.get())) return std::unexpected(error());
    return {};
  }
};

struct RowsState {
  std::shared_ptr<StmtCore> core;
  std::vector<std::string> columns;
  std::vector<MYSQL_BIND> binds;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  Error err;
  bool onRow = false;
  bool done = false;
};

}  // namespace detail

// ---- Rows ----

Rows::Rows(std::unique_ptr<detail::RowsState> state) : state_(std::move(state)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
  }
  return *this;
}
Rows::~Rows() { Close(); }

bool Rows::Next() {
  if (!state_ || state_->done) return false;
  detail::RowsState& s = *state_;
  s.onRow = false;
  if (!s.core->usable()) {
    s.err = std::string(kClosed);
    s.done = true;
    return false;
  }
  int rc = mysql_stmt_fetch(s.core->stmt.get());
  if (rc == 0 || rc == MYSQL_DATA_TRUNCATED) {
    s.onRow = true;
    return true;
  }
  if (rc != MYSQL_NO_DATA) s.err = s.core->error();
  s.done = true;
  return false;
}

std::expected<void, Error> Rows::Err() const {
  if (state_ && !state_->err.empty()) return std::unexpected(state_->err);
  return {};
}

std::expected<void, Error> Rows::scan(std::span<std::string* const> dest) {
  if (!state_ || !state_->onRow) {
    return std::unexpected(std::string("sql: Scan called without calling Next"));
  }
  detail::RowsState& s = *state_;
  if (!s.core->usable()) return std::unexpected(std::string(kClosed));
  if (dest.size() != s.columns.size()) {
    return std::unexpected("sql: expected " + std::to_string(s.columns.size()) +
                           " destination arguments in Scan, not " + std::to_string(dest.size()));
  }
  for (size_t i = 0; i < dest.size(); ++i) {
    if (s.nulls[i]) {
      return std::unexpected("sql: Scan error on column index " + std::to_string(i) + ", name \"" +
                             s.columns[i] + "\": converting NULL to string is unsupported");
    }
    std::string& out = *dest[i];
    out.resize(s.lengths[i]);
    if (out.empty()) continue;
    MYSQL_BIND bind{};
    unsigned long got = 0;
    bind.buffer_type = MYSQL_TYPE_STRING;
    bind.buffer = out.data();
    bind.buffer_length = out.size();
    bind.length = &got;
    if (mysql_stmt_fetch_column(s.core->stmt.get(), &bind, static_cast<unsigned>(i), 0)) {
      return std::unexpected(s.core->error());
    }
  }
  return {};
}

void Rows::Close() {
  if (!state_) return;
  if (state_->core->usable()) mysql_stmt_free_result(state_->core->stmt.get());
  state_.reset();
}

// ---- Statement ----

Statement::Statement(std::shared_ptr<detail::StmtCore> core) : core_(std::move(core)) {}
Statement::Statement(Statement&&) noexcept = default;
Statement& Statement::operator=(Statement&&) noexcept = default;
Statement::~Statement() = default;

std::expected<void, Error> Statement::Exec(const std::vector<std::string_view>& params) {
  if (!core_) return std::unexpected(std::string(kClosed));
  if (auto ok = core_->execute(params); !ok) return ok;
  // A statement that produced rows must not leave them on the wire.
  if (mysql_stmt_field_count(core_->stmt.get()) > 0) {
    mysql_stmt_free_result(core_->stmt.get());
  }
  return {};
}

std::expected<Rows, Error> Statement::Query(const std::vector<std::string_view>& params) {
  if (!core_) return std::unexpected(std::string(kClosed));
  if (auto ok = core_->execute(params); !ok) return std::unexpected(ok.error());

  auto state = std::make_unique<detail::RowsState>();
  state->core = core_;
  MYSQL_STMT* stmt = core_->stmt.get();
  unsigned count = mysql_stmt_field_count(stmt);
  if (count > 0) {
    MYSQL_FIELD* fields = stmt->fields;
    state->columns.reserve(count);
    for (unsigned i = 0; i < count; ++i) state->columns.emplace_back(fields[i].name);
    state->binds.resize(count);
    state->lengths.resize(count);
    state->nulls.resize(count);
    // No buffers: fetching only learns each column's length, and Scan then
    // reads every column whole, however long.
    for (unsigned i = 0; i < count; ++i) {
      state->binds[i].buffer_type = MYSQL_TYPE_STRING;
      state->binds[i].length = &state->lengths[i];
      state->binds[i].is_null = &state->nulls[i];
    }
    if (mysql_stmt_bind_result(stmt, state->binds.data())) {
      Error err = core_->error();
      mysql_stmt_free_result(stmt);
      return std::unexpected(err);
    }
  } else {
    state->done = true;
  }
  return Rows(std::move(state));
}

// ---- Pool ----

Pool::Pool(std::shared_ptr<detail::PoolState> state) : state_(std::move(state)) {}
Pool::Pool(Pool&&) noexcept = default;
Pool& Pool::operator=(Pool&& other) noexcept {
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
  }
  return *this;
}
Pool::~Pool() { Close(); }

std::expected<Pool, Error> Pool::Open(std::string_view driver, std::string_view dsn) {
  if (driver != "mysql") {
    return std::unexpected("sql: unknown driver \"" + std::string(driver) + "\"");
  }
  auto cfg = ParseDsn(dsn);
  if (!cfg) return std::unexpected(cfg.error());
  initLibrary();
  auto state = std::make_shared<detail::PoolState>();
  state->cfg = std::move(*cfg);
  state->choice = NodeChoice::For(state->cfg.nodes);
  state->failed.assign(state->cfg.nodes.size(), false);
  return Pool(std::move(state));
}

void Pool::SetConnMaxLifetime(std::chrono::seconds lifetime) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->lifetime = lifetime;
}

void Pool::SetMaxOpenConns(int n) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->maxOpen = n;
  if (n > 0 && state_->maxIdle > n) state_->maxIdle = n;
  state_->freed.notify_all();
}

void Pool::SetMaxIdleConns(int n) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->maxIdle = state_->maxOpen > 0 ? std::min(n, state_->maxOpen) : n;
  while (static_cast<int>(state_->idle.size()) > std::max(state_->maxIdle, 0)) {
    std::shared_ptr<detail::Conn> c = std::move(state_->idle.back());
    state_->idle.pop_back();
    state_->discard(c);
  }
}

std::expected<void, Error> Pool::Execute(std::string_view sql) {
  if (!state_) return std::unexpected(std::string(kClosed));
  auto acquired = state_->acquire();
  if (!acquired) return std::unexpected(acquired.error());
  std::shared_ptr<detail::Conn> conn = std::move(*acquired);
  std::expected<void, Error> done;
  MYSQL* db = conn->db.get();
  if (mysql_real_query(db, sql.data(), sql.size()) != 0) {
    done = std::unexpected(detail::commandError(*state_, *conn, mysql_errno(db), mysql_error(db)));
  } else if (MYSQL_RES* result = mysql_store_result(db)) {
    mysql_free_result(result);  // a statement of this kind has none; any is dropped
  }
  state_->release(conn);
  return done;
}

std::expected<Batch, BatchFailure> Pool::ExecuteBatch(std::string_view sql,
                                                      const std::vector<std::string_view>& params) {
  if (!state_) return std::unexpected(BatchFailure{std::string(kClosed)});
  auto acquired = state_->acquire();
  if (!acquired) return std::unexpected(BatchFailure{acquired.error()});
  std::shared_ptr<detail::Conn> conn = std::move(*acquired);
  MYSQL* db = conn->db.get();
  std::size_t statement = 0;
  auto failed = [&]() -> std::unexpected<BatchFailure> {
    Error error = detail::commandError(*state_, *conn, mysql_errno(db), mysql_error(db));
    state_->release(conn);
    return std::unexpected(BatchFailure{std::move(error), statement});
  };

  std::string text;
  std::size_t length = sql.size();
  for (std::string_view param : params) length += 2 * param.size() + 10;
  text.reserve(length);
  std::size_t next = 0;
  for (char c : sql) {
    if (c != '?') {
      text.push_back(c);
      continue;
    }
    if (next == params.size()) {
      state_->release(conn);
      return std::unexpected(BatchFailure{std::string("sql: more \"?\" than arguments")});
    }
    std::string_view param = params[next++];
    text += "_binary'";
    std::size_t at = text.size();
    text.resize(at + 2 * param.size() + 1);
    unsigned long written = mysql_real_escape_string(db, text.data() + at, param.data(),
                                                     static_cast<unsigned long>(param.size()));
    text.resize(at + written);
    text.push_back('\'');
  }
  if (next != params.size()) {
    state_->release(conn);
    return std::unexpected(BatchFailure{std::string("sql: fewer \"?\" than arguments")});
  }

  Batch rows;
  if (mysql_real_query(db, text.data(), text.size()) != 0) return failed();
  for (;;) {
    BatchRows& answered = rows.emplace_back();
    if (MYSQL_RES* result = mysql_store_result(db)) {
      unsigned columns = mysql_num_fields(result);
      while (MYSQL_ROW row = mysql_fetch_row(result)) {
        unsigned long* lengths = mysql_fetch_lengths(result);
        std::vector<std::string>& got = answered.emplace_back();
        for (unsigned i = 0; i < columns; ++i) {
          got.emplace_back(row[i] ? std::string(row[i], lengths[i]) : std::string());
        }
      }
      mysql_free_result(result);
    } else if (mysql_field_count(db) != 0) {
      return failed();  // the rows did not come whole
    }
    ++statement;
    int more = mysql_next_result(db);
    if (more > 0) return failed();
    if (more < 0) break;
  }
  state_->release(conn);
  return rows;
}

bool Pool::ReadsCanLag() const { return state_ && state_->listed(); }

std::string Pool::Causal(std::string_view sql) const {
  if (!state_ || !state_->listed()) return std::string(sql);
  std::string causal(kCausal);
  causal += sql;
  return causal;
}

std::expected<Statement, Error> Pool::PrepareCausal(std::string_view sql) {
  return Prepare(Causal(sql));
}

bool Pool::CanMoveOn() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->canMoveOn();
}

std::expected<Statement, Error> Pool::Prepare(std::string_view sql) {
  if (!state_) return std::unexpected(std::string(kClosed));
  auto conn = state_->acquire();
  if (!conn) return std::unexpected(conn.error());

  auto core = std::make_shared<detail::StmtCore>();
  core->pool = state_;
  core->conn = *conn;
  core->stmt.reset(mysql_stmt_init(core->conn->db.get()));
  if (!core->stmt) {
    core->conn->broken = true;
    return std::unexpected(std::string("sql: out of memory"));
  }
  if (mysql_stmt_prepare(core->stmt.get(), sql.data(), sql.size())) {
    return std::unexpected(core->error());
  }
  return Statement(std::move(core));
}

void Pool::Close() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  // Closing a connection also releases the statements prepared on it.
  for (auto& c : state_->all) c->close();
  state_->all.clear();
  state_->idle.clear();
  state_->open = 0;
  state_->freed.notify_all();
}

}  // namespace sqldb
