// The process's choice among the nodes of a cluster.
//
// Every connection goes to the current node while it works (the choice is
// sticky), and moves on to the next in the list only when that node fails.
// A node that failed is set aside for a few seconds: connections go elsewhere
// while another node is free, and to it only when every node of the list has
// been set aside or tried. The first node of the list is the home node: once
// it has not failed for a while, the next connection tries it again, and when
// that works the choice goes back to it, so that processes that list their
// nodes in different orders spread their load again after a failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sqldb {

// How long a node that failed is set aside.
inline constexpr std::chrono::seconds kNodeSetAside{5};
// How long after its last failure the home node is tried again.
inline constexpr std::chrono::seconds kReturnHome{30};

class NodeChoice {
 public:
  using Clock = std::chrono::steady_clock;

  explicit NodeChoice(std::size_t count, std::chrono::milliseconds setAside = kNodeSetAside,
                      std::function<Clock::time_point()> now = Clock::now,
                      std::chrono::milliseconds returnHome = kReturnHome);

  // The shared choice among these nodes: one per distinct list in the process.
  static std::shared_ptr<NodeChoice> For(const std::vector<std::string>& nodes);

  std::size_t Size() const { return setAsideUntil_.size(); }

  // The node to connect to, among those not in `tried`: the home node when it
  // is due to be tried again, or else the current node, or else the first after
  // it in list order that is not set aside, or else the one whose time aside
  // ends first. None when every node has been tried.
  std::optional<std::size_t> Pick(const std::vector<bool>& tried) const;

  // Whether the node failed within its time aside.
  bool Aside(std::size_t node) const;

  // A connection to the node worked: when it is the home node, or when the
  // current node is set aside and this one is not, it becomes the current one.
  void Succeeded(std::size_t node);

  // The node failed: it is set aside, and if it was the current one, the next
  // in the list becomes current. True when it was not set aside already.
  bool Failed(std::size_t node);

  std::size_t Current() const;
  // How many times the current node has changed.
  std::uint64_t Moves() const;

 private:
  bool asideAt(std::size_t node, Clock::time_point now) const { return setAsideUntil_[node] > now; }

  mutable std::mutex mu_;
  std::chrono::milliseconds setAside_;
  std::function<Clock::time_point()> now_;
  std::chrono::milliseconds returnHome_;
  std::size_t current_ = 0;
  std::uint64_t moves_ = 0;
  std::vector<Clock::time_point> setAsideUntil_;
};

}  // namespace sqldb
