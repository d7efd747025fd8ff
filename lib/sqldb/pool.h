// A MySQL connection pool with statements prepared on the server.
//
// Opening a pool only reads the connection string; the first Prepare makes
// the first connection (or takes one that an earlier pool kept, see
// KeepIdleConns). A statement stays on the connection it was prepared on, and
// Close() closes every connection and with it their statements, unless it
// keeps idle ones; a Statement or Rows that outlives its pool only answers
// with errors.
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

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sqldb/batch.h"
#include "sqldb/connection_slots.h"
#include "sqldb/error.h"
#include "sqldb/statement.h"

namespace sqldb {

namespace detail {
struct PoolState;
}  // namespace detail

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
  // Lets up to `perNode` idle connections to each node (at most
  // kMaxKeptConnections in the process) stay open when the pool closes, until
  // `lifetime` after each was made, for later pools of the same connection
  // string that keep connections too. Such a pool takes a kept connection to
  // the node it would connect to before it connects, once the connection has
  // been made as new (no transaction, no statements, the session as at
  // log-in), which costs one round trip and proves that it answers; one that
  // does not is closed. A connection on which the client library reported an
  // error, or whose buffer grew for a long text, is not kept, and a node that
  // fails drops those kept for it. Zero, the default, keeps none: no
  // connection outlives its pool.
  void KeepIdleConns(int perNode, std::chrono::seconds lifetime);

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
