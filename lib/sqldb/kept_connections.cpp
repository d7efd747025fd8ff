/*
 * Keeps idle connections by node for later reuse, each until its lifetime ends. Keep stores one
 * and wakes the sweeper thread, Take hands out one that is still valid, and Drop empties a node.
 * The sweeper closes what expires in between. One mutex guards the lists and counters; outside the
 * destructor, connections are closed after it is released, so a slow close holds up no other
 * caller.
 */
#include "sqldb/kept_connections.h"

#include <algorithm>
#include <iterator>

#include "sqldb/connection_slots.h"

namespace sqldb::detail {

KeptConnections& KeptConnections::Process() {
  // The connection slots come first, so that they outlive the connections
  // that the store closes when the process ends.
  (void)ConnectionSlotsInUse();
  static KeptConnections store;
  return store;
}

// The sweeper is joined first because it uses the same lists; after that they can be walked
// without the lock.
KeptConnections::~KeptConnections() {
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    sweeper_.join();
  }
  for (auto& [key, forNode] : byNode_) {
    for (kept& k : forNode.conns) k.conn->close();
  }
}

bool KeptConnections::Keep(const std::string& node, std::shared_ptr<Conn> c, int most,
                           std::chrono::seconds lifetime) {
  Clock::time_point until = c->created + lifetime;
  // A kept connection holds on to its slot, so none is kept while an operation waits for one.
  if (until <= Clock::now() || ConnectionSlotsAwaited() > 0) return false;
  std::lock_guard lock(mu_);
  perNode& forNode = byNode_[node];
  // A connection opened before the node's last Drop is refused: created at second 10 and handed in
  // at second 16, it fails a Drop made at second 15.
  if (static_cast<int>(forNode.conns.size()) >= most || total_ >= kMaxKeptConnections ||
      c->created <= forNode.droppedAt) {
    return false;
  }
  forNode.conns.push_back({std::move(c), until});
  ++total_;
  ++keeps_;
  if (!sweeper_.joinable()) {
    sweeper_ = std::jthread([this](const std::stop_token& stop) { sweep(stop); });
  }
  changed_.notify_one();
  return true;
}

std::shared_ptr<Conn> KeptConnections::Take(const std::string& node) {
  std::vector<kept> expired;
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    auto found = byNode_.find(node);
    if (found == byNode_.end()) return nullptr;
    std::vector<kept>& conns = found->second.conns;
    // The sweeper may not have come to one whose time is up yet.
    while (!conns.empty() && !c) {
      kept last = std::move(conns.back());
      conns.pop_back();
      --total_;
      if (last.until > Clock::now()) {
        c = std::move(last.conn);
      } else {
        expired.push_back(std::move(last));
      }
    }
  }
  for (kept& k : expired) k.conn->close();
  return c;
}

void KeptConnections::Drop(const std::string& node) {
  std::vector<kept> dropped;
  {
    std::lock_guard lock(mu_);
    // Creates the entry even if nothing is kept, so that connections still in use are refused
    // later.
    perNode& forNode = byNode_[node];
    forNode.droppedAt = Clock::now();
    dropped.swap(forNode.conns);
    total_ -= static_cast<int>(dropped.size());
  }
  for (kept& k : dropped) k.conn->close();
}

void KeptConnections::sweep(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    Clock::time_point next = Clock::time_point::max();  // none kept: no time to wake at
    std::vector<kept> expired;
    Clock::time_point now = Clock::now();
    for (auto& [key, forNode] : byNode_) {
      std::vector<kept>& conns = forNode.conns;
      // Stable, so the most recently kept stays at the back, where Take looks first.
      auto past = std::stable_partition(conns.begin(), conns.end(),
                                        [&](const kept& k) { return k.until > now; });
      std::move(past, conns.end(), std::back_inserter(expired));
      conns.erase(past, conns.end());
      for (const kept& k : conns) next = std::min(next, k.until);
    }
    total_ -= static_cast<int>(expired.size());
    if (!expired.empty()) {
      lock.unlock();
      for (kept& k : expired) k.conn->close();
      lock.lock();
      // The lists may have changed while unlocked, so scan again before waiting.
      continue;
    }
    // A new arrival may expire before the time computed above, so a changed count ends the wait
    // and next is worked out afresh.
    std::uint64_t seen = keeps_;
    auto keptAnother = [&] { return keeps_ != seen; };
    if (next != Clock::time_point::max()) {
      changed_.wait_until(lock, stop, next, keptAnother);
    } else {
      changed_.wait(lock, stop, keptAnother);
    }
  }
}

}  // namespace sqldb::detail
