// A MySQL connection pool with statements prepared on the server.
//
// Opening a pool only reads the connection string; the first Prepare makes
// the first connection. A statement stays on the connection it was prepared
// on, and Close() closes every connection and with it their statements; a
// Statement or Rows that outlives its pool only answers with errors.
//
// Connecting gives up after 10 s, and a read or write on a connection after
// 60 s without progress; either ends the operation with an error. Every
// failure is an Error (sqldb/error.h): its message, the server's error number
// when the server raised it, and what it says about the node.
//
// A connection string may name a list of nodes of one cluster. Connections go
// to the node of the process's choice (sqldb/nodes.h); a connect that fails
// for the node's sake moves on to the next at once, and a statement that does
// sets the node aside and fails, so that the caller may try again on the pool,
// which then connects elsewhere. A pool never goes back to a node that failed
// while it was open, and once one has failed it moves on only to nodes that
// are not set aside: with every node failing, an operation fails after one
// connect time-out, not after one for each node. With a list, connecting gives up after 2 s, and a
// connection whose peer stops answering, keep-alive probes included, breaks
// after about 10 s.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sqldb/dsn.h"
#include "sqldb/error.h"

namespace sqldb {

// At most this many MySQL connections are open in the whole process, over all
// pools, idle ones included. A pool that needs one more waits, in the order of
// arrival, until another closes. Threads that run database work can be sized
// from it: more of them than this only wait. An operation holds one connection
// at a time: one that keeps a statement and prepares another beside it takes
// a second connection, and such operations can wait on each other for good.
inline constexpr int kMaxProcessConnections = 64;

// How many of those connections are open or being opened now.
int ConnectionSlotsInUse();
// How many operations wait for a connection now.
int ConnectionSlotsAwaited();
// Has `observe` told how long each connection waited for its slot. Set at
// start-up, before the first pool is opened.
void ObserveSlotWaits(void (*observe)(std::chrono::nanoseconds waited));

namespace detail {
struct PoolState;
struct StmtCore;
struct RowsState;
}  // namespace detail

class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Steps to the next row; false at the end or on an error (see Err()).
  bool Next();
  // The error that ended Next(), if any.
  std::expected<void, Error> Err() const;
  // Reads the current row's columns, in order, into byte strings.
  template <typename... S>
  std::expected<void, Error> Scan(S&... dest) {
    std::array<std::string*, sizeof...(S)> targets{&dest...};
    return scan(targets);
  }
  void Close();

 private:
  friend class Statement;
  explicit Rows(std::unique_ptr<detail::RowsState> state);
  std::expected<void, Error> scan(std::span<std::string* const> dest);

  std::unique_ptr<detail::RowsState> state_;
};

class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  // Runs the statement with its "?" parameters bound to the given bytes.
  std::expected<void, Error> Exec(const std::vector<std::string_view>& params);
  std::expected<Rows, Error> Query(const std::vector<std::string_view>& params);

 private:
  friend class Pool;
  explicit Statement(std::shared_ptr<detail::StmtCore> core);

  std::shared_ptr<detail::StmtCore> core_;
};

// A statement's rows, each column's bytes (NULL as empty).
using BatchRows = std::vector<std::vector<std::string>>;
// The rows of a batch's statements, one entry for each statement in order
// (empty for a statement without rows).
using Batch = std::vector<BatchRows>;

// A batch's failure, and the statement it came at, counted from 0. The server
// runs none of the statements after one that fails; when the connection was
// lost, those after it may or may not have run.
struct BatchFailure {
  Error error;
  std::size_t statement = 0;
};

class Pool {
 public:
  // driver must be "mysql". Connects to nothing.
  static std::expected<Pool, Error> Open(std::string_view driver, std::string_view dsn);

  Pool(Pool&&) noexcept;
  Pool& operator=(Pool&&) noexcept;
  ~Pool();

  // Zero or below means no limit (lifetime, open) or no idle connections.
  void SetConnMaxLifetime(std::chrono::seconds lifetime);
  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);

  std::expected<Statement, Error> Prepare(std::string_view sql);
  // Runs one statement without parameters or rows (transaction control, a
  // session setting) over the text protocol, on a connection of the pool. A
  // cluster node reports a transaction it aborted meanwhile on such a
  // command, where the execution of a prepared statement may run it outside
  // the transaction and say nothing.
  std::expected<void, Error> Execute(std::string_view sql);
  // Runs statements separated by ";" in one round trip over the text
  // protocol, on a connection of the pool, and reads every answer to the end.
  // Each "?" of `sql` stands for the next of `params`, which travels as a
  // binary string literal that the client library escapes for the
  // connection; `sql` holds no "?" of its own, and no statement that answers
  // more than once (CALL).
  std::expected<Batch, BatchFailure> ExecuteBatch(std::string_view sql,
                                                  const std::vector<std::string_view>& params);
  // Whether a read may miss a write that the cluster acknowledged before it
  // began, unless it is made causal: true with a list of nodes.
  bool ReadsCanLag() const;
  // Prepares a read that sees every write that the cluster had acknowledged
  // when it began, on whichever node; like Prepare with a single server.
  std::expected<Statement, Error> PrepareCausal(std::string_view sql);
  // The text of a statement that waits so, for a batch: a read, or the start
  // of a transaction (a node does not wait for a read inside one).
  std::string Causal(std::string_view sql) const;
  // Whether some node of the list has not failed while the pool was open, and
  // is not set aside when one did, so that another attempt may go to it.
  bool CanMoveOn() const;
  void Close();

 private:
  explicit Pool(std::shared_ptr<detail::PoolState> state);

  std::shared_ptr<detail::PoolState> state_;
};

}  // namespace sqldb
