#include "sqldb/pool.h"

#include <errmsg.h>

#include "sqldb/diagnostics.h"
#include "sqldb/kept_connections.h"
#include "sqldb/pool_state.h"

namespace sqldb {
namespace {

// Makes a read see every write the cluster acknowledged before it began.
constexpr std::string_view kCausal = "SET STATEMENT wsrep_sync_wait=1 FOR ";
constexpr std::string_view kInvalidConnection = "invalid connection";
// A connection whose buffer grew past this, for a long text, is closed rather
// than kept: the client library never shrinks it again, and long texts gain
// little from a kept connection.
constexpr unsigned long kMaxKeptBufferBytes = 256 << 10;

// What a kept connection must share with a pool's new one: the server, the
// login and the settings made at log-in. It stays in memory, as the
// connection string does.
std::string keptKey(const Config& cfg, const std::string& node, bool listed) {
  std::string key = node;
  for (const std::string* part :
       {&cfg.user, &cfg.password, &cfg.database, &cfg.charset, &cfg.collation}) {
    key += '\0';
    key += *part;
  }
  for (const auto& [name, value] : cfg.options) {
    key += '\0';
    key.append(name).append("=").append(value);
  }
  if (listed) key += std::string_view("\0listed", 7);
  return key;
}

Error serverError(unsigned code, const char* message) {
  return {"Error " + std::to_string(code) + ": " + message, code, FaultOf(code)};
}

}  // namespace

namespace detail {

bool PoolState::canMoveOn() const {
  for (std::size_t node = 0; node < failed.size(); ++node) {
    if (!failed[node] && !(anyFailed() && choice->Aside(node))) return true;
  }
  return false;
}

// One line for each time a node of a list is set aside, however many
// operations found it failing.
void PoolState::nodeFailed(std::size_t node, const std::string& reason) {
  KeptConnections::Process().Drop(keptKeys[node]);
  if (choice->Failed(node) && listed()) {
    WriteDiagnostic("node " + cfg.nodes[node] + " set aside for " +
                    std::to_string(kNodeSetAside.count()) + " s: " + reason);
  }
  std::lock_guard lock(mu);
  failed[node] = true;
}

void PoolState::discard(const std::shared_ptr<Conn>& c) {
  std::erase(all, c);
  c->close();
  --open;
  freed.notify_one();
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
    auto db = Connect(cfg, cfg.nodes[*node], listed());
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

// A connection that an earlier pool kept, to the node that a new one would
// go to, made as new again; none when no kept one answers.
std::shared_ptr<Conn> PoolState::takeKept() {
  std::optional<std::size_t> node;
  {
    std::lock_guard lock(mu);
    if (keepPerNode <= 0) return nullptr;
    node = choice->Pick(failed);
    if (!node || (anyFailed() && choice->Aside(*node))) return nullptr;
  }
  while (std::shared_ptr<Conn> c = KeptConnections::Process().Take(keptKeys[*node])) {
    if (ResetSession(cfg, c->db.get())) {
      choice->Succeeded(*node);
      c->node = *node;
      return c;
    }
    c->close();
  }
  return nullptr;
}

std::expected<std::shared_ptr<Conn>, Error> PoolState::acquire() {
  std::unique_lock lock(mu);
  for (;;) {
    if (closed) return std::unexpected(std::string(detail::kClosed));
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
  if (std::shared_ptr<Conn> c = takeKept()) {
    lock.lock();
    if (closed) {
      c->close();
      --open;
      return std::unexpected(std::string(detail::kClosed));
    }
    all.push_back(c);
    return c;
  }
  Slot slot = TakeSlot();
  auto db = connectSomewhere();
  lock.lock();
  if (!db || closed) {
    --open;
    freed.notify_one();
    if (!db) return std::unexpected(db.error());
    return std::unexpected(std::string(detail::kClosed));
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

Error CommandError(PoolState& pool, Conn& c, unsigned code, const char* message) {
  if (FaultOf(code) != NodeFault::None) {
    // The connection is not used again, and neither is its node for a while.
    c.broken = true;
    pool.nodeFailed(c.node, message);
  }
  if (code >= CR_MIN_ERROR) c.keepable = false;
  if (code > 0 && code < CR_MIN_ERROR) return serverError(code, message);
  if (IsConnectionLost(code)) {
    WriteDiagnostic(message);
    return Error(std::string(kInvalidConnection), 0, NodeFault::Lost, true);
  }
  return std::string(message);
}

}  // namespace detail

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
  detail::InitClientLibrary();
  auto state = std::make_shared<detail::PoolState>();
  state->cfg = std::move(*cfg);
  state->choice = NodeChoice::For(state->cfg.nodes);
  state->failed.assign(state->cfg.nodes.size(), false);
  for (const std::string& node : state->cfg.nodes) {
    state->keptKeys.push_back(keptKey(state->cfg, node, state->listed()));
  }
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

void Pool::KeepIdleConns(int perNode, std::chrono::seconds lifetime) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->keepPerNode = std::min(perNode, kMaxKeptConnections);
  state_->keptLifetime = lifetime;
}

void Pool::Close() {
  if (!state_) return;
  std::vector<std::shared_ptr<detail::Conn>> keep;
  int most = 0;
  std::chrono::seconds lifetime{0};
  {
    std::lock_guard lock(state_->mu);
    most = state_->keepPerNode;
    lifetime = state_->keptLifetime;
    state_->closed = true;
    // Closing a connection also releases the statements prepared on it. Only
    // an idle one has none.
    for (auto& c : state_->idle) {
      if (most > 0 && !c->broken && c->keepable && c->db &&
          c->db->net.max_packet <= kMaxKeptBufferBytes) {
        keep.push_back(c);
      }
    }
    for (auto& c : state_->all) {
      if (std::find(keep.begin(), keep.end(), c) == keep.end()) c->close();
    }
    state_->all.clear();
    state_->idle.clear();
    state_->open = 0;
    state_->freed.notify_all();
  }
  for (auto& c : keep) {
    if (!detail::KeptConnections::Process().Keep(state_->keptKeys[c->node], c, most, lifetime)) {
      c->close();
    }
  }
}

}  // namespace sqldb
