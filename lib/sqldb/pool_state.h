// What a pool's statements and batches share with the pool: its connections,
// taken and given back, and what a command's failure does to them. Inside the
// library only.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sqldb/connection.h"
#include "sqldb/dsn.h"
#include "sqldb/error.h"
#include "sqldb/nodes.h"

namespace sqldb::detail {

inline constexpr std::string_view kClosed = "sql: database is closed";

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
  // Up to how many idle connections per node outlive the pool, and for how
  // long after they were made (Pool::KeepIdleConns); each node's key among
  // the kept connections.
  int keepPerNode = 0;
  std::chrono::seconds keptLifetime{0};
  std::vector<std::string> keptKeys;

  bool listed() const { return cfg.nodes.size() > 1; }

  // Under mu.
  bool anyFailed() const { return std::find(failed.begin(), failed.end(), true) != failed.end(); }
  // Under mu: whether a node is left that this pool may move on to.
  bool canMoveOn() const;

  // Sets the node aside and keeps this pool off it.
  void nodeFailed(std::size_t node, const std::string& reason);

  bool expired(const Conn& c) const {
    return lifetime.count() > 0 && std::chrono::steady_clock::now() - c.created > lifetime;
  }

  // Under mu.
  void discard(const std::shared_ptr<Conn>& c);

  std::shared_ptr<Conn> takeKept();
  std::expected<std::pair<MysqlPtr, std::size_t>, Error> connectSomewhere();
  // A connection of the pool for one command or statement: an idle one, or a
  // new one while fewer than maxOpen are open, waiting for one otherwise.
  std::expected<std::shared_ptr<Conn>, Error> acquire();
  void release(const std::shared_ptr<Conn>& c);
};

// The error of the last command on `c`, with its code and message: a fault of
// the node marks the connection broken and sets the node aside.
Error CommandError(PoolState& pool, Conn& c, unsigned code, const char* message);

}  // namespace sqldb::detail
