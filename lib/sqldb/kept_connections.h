// Idle connections that outlive the pool that opened them, kept for later
// pools of the same connection string (see Pool::KeepIdleConns). Inside the
// library only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sqldb/connection.h"

namespace sqldb::detail {

class KeptConnections {
 public:
  using Clock = std::chrono::steady_clock;

  // The process's one store.
  static KeptConnections& Process();

  KeptConnections() = default;
  KeptConnections(const KeptConnections&) = delete;
  KeptConnections& operator=(const KeptConnections&) = delete;
  ~KeptConnections();

  // Keeps `c`, an idle connection to the node that `node` names, until
  // `lifetime` after it was made. False, and `c` is left to the caller, when
  // `most` are kept for that node already, the process keeps its most, the
  // connection is that old already or older than the node's last Drop, or an
  // operation waits for a connection slot (it gets the slot sooner when `c`
  // is closed).
  bool Keep(const std::string& node, std::shared_ptr<Conn> c, int most,
            std::chrono::seconds lifetime);
  // The connection to that node kept last, or none.
  std::shared_ptr<Conn> Take(const std::string& node);
  // Closes every connection kept for that node, and keeps none made before.
  void Drop(const std::string& node);

 private:
  struct kept {
    std::shared_ptr<Conn> conn;
    Clock::time_point until;
  };
  struct perNode {
    std::vector<kept> conns;
    Clock::time_point droppedAt;
  };

  // Closes the connections whose lifetime has passed, until the store goes.
  void sweep(const std::stop_token& stop);

  std::mutex mu_;
  std::condition_variable_any changed_;
  std::map<std::string, perNode> byNode_;
  int total_ = 0;
  std::uint64_t keeps_ = 0;  // how many were kept, so that the sweeper sees a new one
  std::jthread sweeper_;     // started with the first connection kept
};

}  // namespace sqldb::detail
