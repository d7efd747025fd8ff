/*
 * Prepares statements on pool connections, runs them with string parameters and reads their rows
 * as strings. Prepare takes a connection from the pool and ties it to a shared core, which the
 * Statement and each Rows it yields hold together. The connection goes back only when the last of
 * them is gone, so Rows may outlive its Statement. Rows are fetched from the server one at a time,
 * and a fetch learns only lengths; scan then copies the values.
 */
#include "sqldb/statement.h"

#include <algorithm>

#include "sqldb/pool.h"
#include "sqldb/pool_state.h"

namespace sqldb {
namespace {

// The client's packet limit; parameters that would not fit beside the others
// in one packet of this size travel ahead of the execution in pieces.
constexpr size_t kMaxPacket = 4194304;
// A long-data packet carries a command byte, statement id and parameter
// number besides the piece, plus the packet header.
constexpr size_t kLongDataPiece = kMaxPacket - 16;

}  // namespace

namespace detail {

struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;

// Owns the connection for the statement's whole life. Holding the pool's state by shared_ptr lets
// the destructor release the connection even after the Pool object is gone.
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

  // More than a getter: a node fault marks the connection broken and sets the node aside, so call
  // it only after a library call failed, and before another call replaces the error.
  Error error() {
    return CommandError(*pool, *conn, mysql_stmt_errno(stmt.get()), mysql_stmt_error(stmt.get()));
  }

  std::expected<void, Error> execute(const std::vector<std::string_view>& params) {
    if (!usable()) return std::unexpected(std::string(detail::kClosed));
    unsigned long want = mysql_stmt_param_count(stmt.get());
    // The library reads as many binds as the statement has parameters, so a shorter vector would
    // be read past its end.
    if (want != params.size()) {
      return std::unexpected("sql: expected " + std::to_string(want) + " arguments, got " +
                             std::to_string(params.size()));
    }
    std::vector<MYSQL_BIND> binds(params.size());
    // The binds point into this vector and into the caller's bytes, so neither may move or go
    // before the execution below returns.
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
    // Each parameter gets an equal share, with one share left for the rest of the packet: three
    // parameters give 4194304 / 4 = 1048576 bytes, and only longer ones travel ahead.
    const size_t longFrom = kMaxPacket / (params.size() + 1);
    for (size_t i = 0; i < params.size(); ++i) {
      std::string_view rest = params[i];
      if (rest.size() <= longFrom) continue;
      while (!rest.empty()) {
        // A value of 5000000 bytes goes as 4194288 and then 805712.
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

// The binds hold addresses inside lengths and nulls, so those vectors are sized once and never
// grow. The state lives on the heap, so moving a Rows leaves the addresses valid.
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
    s.err = std::string(detail::kClosed);
    s.done = true;
    return false;
  }
  int rc = mysql_stmt_fetch(s.core->stmt.get());
  // Truncation is expected here, because the result binds have no buffers; the row is still good.
  if (rc == 0 || rc == MYSQL_DATA_TRUNCATED) {
    s.onRow = true;
    return true;
  }
  if (rc != MYSQL_NO_DATA) s.err = s.core->error();
  s.done = true;
  return false;
}

// Tells a failed read from the plain end of the rows, since Next returns false for both. Ask
// before Close, which discards the error with the state.
std::expected<void, Error> Rows::Err() const {
  if (state_ && !state_->err.empty()) return std::unexpected(state_->err);
  return {};
}

std::expected<void, Error> Rows::scan(std::span<std::string* const> dest) {
  if (!state_ || !state_->onRow) {
    return std::unexpected(std::string("sql: Scan called without calling Next"));
  }
  detail::RowsState& s = *state_;
  if (!s.core->usable()) return std::unexpected(std::string(detail::kClosed));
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
    // The last fetch stored this row's length, so the string gets its exact size before the column
    // is copied into it. If a later column fails, the destinations already filled keep their new
    // values.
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
  // Unread rows are cleared off the connection before this reference to the core goes, which may
  // be the last and give the connection back.
  if (state_->core->usable()) mysql_stmt_free_result(state_->core->stmt.get());
  state_.reset();
}

Statement::Statement(std::shared_ptr<detail::StmtCore> core) : core_(std::move(core)) {}
Statement::Statement(Statement&&) noexcept = default;
Statement& Statement::operator=(Statement&&) noexcept = default;
Statement::~Statement() = default;

std::expected<void, Error> Statement::Exec(const std::vector<std::string_view>& params) {
  if (!core_) return std::unexpected(std::string(detail::kClosed));
  if (auto ok = core_->execute(params); !ok) return ok;
  // A statement that produced rows must not leave them on the wire.
  if (mysql_stmt_field_count(core_->stmt.get()) > 0) {
    mysql_stmt_free_result(core_->stmt.get());
  }
  return {};
}

std::expected<Rows, Error> Statement::Query(const std::vector<std::string_view>& params) {
  if (!core_) return std::unexpected(std::string(detail::kClosed));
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
      // Copied first, as freeing the result may replace the statement's error.
      Error err = core_->error();
      mysql_stmt_free_result(stmt);
      return std::unexpected(err);
    }
  } else {
    // Without columns, as for an UPDATE, the first Next returns false and Err reports nothing.
    state->done = true;
  }
  return Rows(std::move(state));
}

// May block: with a limit of one open connection, a second Prepare waits until the first Statement
// and its Rows are gone, or the pool closes.
std::expected<Statement, Error> Pool::Prepare(std::string_view sql) {
  if (!state_) return std::unexpected(std::string(detail::kClosed));
  auto conn = state_->acquire();
  if (!conn) return std::unexpected(conn.error());

  auto core = std::make_shared<detail::StmtCore>();
  core->pool = state_;
  core->conn = *conn;
  core->stmt.reset(mysql_stmt_init(core->conn->db.get()));
  if (!core->stmt) {
    // Makes release close the connection rather than put it back among the idle ones.
    core->conn->broken = true;
    return std::unexpected(std::string("sql: out of memory"));
  }
  // On failure the core's destructor gives the connection back; after a mere syntax error it can
  // serve again.
  if (mysql_stmt_prepare(core->stmt.get(), sql.data(), sql.size())) {
    return std::unexpected(core->error());
  }
  return Statement(std::move(core));
}

}  // namespace sqldb
