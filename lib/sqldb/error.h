// The errors of the connection pool, its statements and their rows.
#pragma once

#include <string>
#include <utility>

namespace sqldb {

// What a failure says about the node (the server) that the connection was on.
enum class NodeFault {
  None,      // the node answered: it refused the statement, or the library did
  Unusable,  // the node could not be reached in time or is not ready: nothing ran on it
  Lost,      // the connection broke or timed out: a statement in flight may have run
};

// An error's complete message, usable wherever its text is wanted, the number
// the MySQL server gave it, so that callers tell server errors apart by that
// number rather than by their wording, and what it says about the node.
class Error : public std::string {
 public:
  Error() = default;
  // Implicit, so that a message alone is an error that no server raised.
  Error(std::string message, unsigned serverCode = 0, NodeFault node = NodeFault::None,
        bool lost = false)
      : std::string(std::move(message)), serverCode_(serverCode), node_(node), lost_(lost) {}

  // The server's error number (1213 for "Error 1213: Deadlock found ..."), or 0
  // when the error comes from the client or this library: a failed connect, a
  // broken connection, a wrong number of arguments, a closed pool.
  unsigned ServerCode() const { return serverCode_; }

  // Whether another node may do what this one could not. The pool has already
  // set the node aside (see sqldb/nodes.h).
  NodeFault Node() const { return node_; }
  // Whether the server stopped answering: a read, a write or the log-in timed
  // out, or the connection broke under it (the client library tells these
  // apart by no code).
  bool ConnectionLost() const { return lost_; }

 private:
  unsigned serverCode_ = 0;
  NodeFault node_ = NodeFault::None;
  bool lost_ = false;
};

// Server error numbers that callers act on.
inline constexpr unsigned kDeadlock = 1213;         // the server rolled the transaction back
inline constexpr unsigned kNoSuchTable = 1146;      // a table that the statement names is missing
inline constexpr unsigned kDuplicateKey = 1062;     // an insert met a row with the same key
inline constexpr unsigned kNoSuchSavepoint = 1305;  // the savepoint named is not in the transaction

// What an error number, of the server (below 2000) or of the client library
// (2000 and above), says about the node. A cluster node that is not ready
// answers 1047 (outside the primary component, or rejecting queries): nothing
// ran, the node is unusable, as it is when it cannot be connected to or its
// host is unknown. A broken connection, a read or write time-out, 1053
// (shutting down), 1180 (an error during commit, as from a node that lost
// its cluster while it replicated the write) and 1927 (connection killed, as
// a node that starts rejecting queries does to the open ones) lose the node
// mid-statement: what was sent may or may not have run.
NodeFault FaultOf(unsigned code);

}  // namespace sqldb
