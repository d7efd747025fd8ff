/*
 * Keeps one current node for a list and the time until which each node is set aside, under one
 * mutex. A caller asks Pick for a node, connects without the lock, then reports through Succeeded
 * or Failed. Pick changes nothing, so several callers may get the same node. Pools with equal
 * lists share one object, so a failure seen by one steers the others.
 */
#include "sqldb/nodes.h"

#include <map>

namespace sqldb {

NodeChoice::NodeChoice(std::size_t count, std::chrono::milliseconds setAside,
                       std::function<Clock::time_point()> now, std::chrono::milliseconds returnHome)
    : setAside_(setAside), now_(std::move(now)), returnHome_(returnHome), setAsideUntil_(count) {}

std::shared_ptr<NodeChoice> NodeChoice::For(const std::vector<std::string>& nodes) {
  static std::mutex mu;
  static std::map<std::vector<std::string>, std::shared_ptr<NodeChoice>> choices;
  std::lock_guard lock(mu);
  std::shared_ptr<NodeChoice>& choice = choices[nodes];
  if (!choice) choice = std::make_shared<NodeChoice>(nodes.size());
  return choice;
}

std::optional<std::size_t> NodeChoice::Pick(const std::vector<bool>& tried) const {
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  const std::size_t n = setAsideUntil_.size();
  bool homeUntried = tried.empty() || !tried[0];
  // The stored time less setAside_ is the last failure: with 5 s and 30 s, a failure at 100 s is
  // stored as 105 s, and home is offered again from 130 s.
  if (current_ != 0 && homeUntried && setAsideUntil_[0] - setAside_ + returnHome_ <= now) return 0;
  std::optional<std::size_t> soonest;
  for (std::size_t step = 0; step < n; ++step) {
    std::size_t node = (current_ + step) % n;
    if (node < tried.size() && tried[node]) continue;
    if (!asideAt(node, now)) return node;
    if (!soonest || setAsideUntil_[node] < setAsideUntil_[*soonest]) soonest = node;
  }
  return soonest;
}

bool NodeChoice::Aside(std::size_t node) const {
  std::lock_guard lock(mu_);
  return asideAt(node, now_());
}

void NodeChoice::Succeeded(std::size_t node) {
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  // A late success from a node set aside meanwhile must not make it current again.
  if (current_ != node && !asideAt(node, now) && (node == 0 || asideAt(current_, now))) {
    current_ = node;
    ++moves_;
  }
}

bool NodeChoice::Failed(std::size_t node) {
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  bool fresh = !asideAt(node, now);
  setAsideUntil_[node] = now + setAside_;
  // The next node may be set aside too; Pick steps over it.
  if (current_ == node && setAsideUntil_.size() > 1) {
    current_ = (node + 1) % setAsideUntil_.size();
    ++moves_;
  }
  return fresh;
}

std::uint64_t NodeChoice::Moves() const {
  std::lock_guard lock(mu_);
  return moves_;
}

std::size_t NodeChoice::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

}  // namespace sqldb
