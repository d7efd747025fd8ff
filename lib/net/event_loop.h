#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/connection.h"
#include "net/fiber.h"

namespace net {

class BlockingPool;

// Something besides the connections whose descriptor a loop watches, as a
// client connection of the process's own. It must outlive its watch.
class Watched {
 public:
  virtual ~Watched() = default;
  // The epoll events that came for the descriptor; runs on the loop's thread.
  virtual void Ready(std::uint32_t events) = 0;
};

// What the fiber of a connection runs: serves requests while bytes keep coming
// and returns whether the connection stays open for more.
using ConnectionServer = std::function<bool(Connection&)>;

// One thread's event loop: it accepts connections from its own listening
// socket, runs their fibers when their sockets are ready, and writes the output
// its fibers gave it in one write before it sleeps.
class EventLoop {
 public:
  // `descriptorReserve` is how many descriptors the process needs besides its
  // connections, for the files and database connections of its requests.
  EventLoop(int listener, ConnectionServer serve, BlockingPool& blocking, std::size_t stackSize,
            std::size_t descriptorReserve = 0);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs the loop on this thread until Stop() has been called and every
  // connection has ended.
  void Run();
  // Stops accepting and shuts every connection down; any thread may call it.
  void Stop();
  // Closes idle connections, serves the connections that the kernel already
  // holds for the listening socket and then stops accepting; a connection
  // with a request in progress closes once it is answered. Any thread may call it.
  void Drain();

  // The loop running on this thread, or nullptr.
  static EventLoop* Current();
  // Runs `work` on the blocking pool while the calling fiber of this loop waits.
  void Offload(const std::function<void()>& work);
  // Suspends the calling fiber of this loop until the `done` that `start` is
  // given has been called, once, from any thread; `start` may call it at once.
  void Await(const std::function<void(std::function<void()> done)>& start);
  BlockingPool& Blocking() { return blocking_; }
  // Keeps `bytes` for `fd` until the loop is about to sleep.
  void WriteBeforeSleep(int fd, std::string_view bytes);
  // What the loop keeps for `fd`, for the caller to append to in place; then
  // KeptOutput tells that it has. Nothing else runs on the loop in between.
  std::string& OutputFor(int fd);
  void KeptOutput();

  // The calls below are made on the loop's own thread.

  // Has epoll report on `fd` to `watched`, edge-triggered, for reading and
  // writing, until Unwatch. False, with errno set, when epoll refuses.
  bool Watch(int fd, Watched& watched);
  void Unwatch(int fd);

  // Runs `work` once, just before the loop next waits for events: after every
  // fiber the current events woke has run, so that what they left (commands
  // for another server, say) goes out together.
  void BeforeWaiting(std::function<void()> work);

  using Clock = std::chrono::steady_clock;
  struct Timer {
    Clock::time_point at;
    std::uint64_t id = 0;  // 0: none
  };
  // Runs `due` on the loop's thread once `at` has come, unless cancelled first.
  Timer Arm(Clock::time_point at, std::function<void()> due);
  void Cancel(const Timer& timer);

  // What the loop has counted; any thread may ask.
  struct Counts {
    std::uint64_t accepted = 0;
    // Closed to admit a new connection when descriptors ran out.
    std::uint64_t evicted = 0;
    // Connections with a fiber: a request in progress or a head arriving.
    std::uint64_t fibers = 0;
  };
  Counts Figures() const;
  // Connections open in the whole process, over all loops.
  static std::size_t OpenConnections();

  // What the loop keeps for `key` until it is destroyed (before anything else
  // of it), such as a client of the loop's own; empty at first.
  std::shared_ptr<void>& Local(std::uint64_t key);
  // A key for Local that no one else has.
  static std::uint64_t NewLocalKey();

 private:
  friend class Connection;
  // Accepts up to `most` connections; false when it took that many, so that
  // more may be waiting.
  bool accept(int most);
  // How many connections the process may hold before one is closed for a new one.
  std::size_t connectionRoom();
  // Has epoll report on the connection's socket from now on.
  bool watch(Connection& connection);
  // Closes the connection that has been silent longest of those between
  // requests or in a head; false when there is none.
  bool evictLongestSilent();
  void closeIdle();
  void linger(Connection& connection);
  void discardUnread(Connection& connection);
  int waitTimeout() const;
  void expireTimers();
  // Serves what the kernel holds for the listening socket, or not, and closes it.
  void closeListener(bool acceptQueued);
  void resume(Connection& connection);
  void run(Connection& connection);
  void close(Connection& connection);
  void wake(Connection* connection);
  void runWoken();
  void runWokenHere();
  void runBeforeWaiting();
  // The Watched whose epoll tag `tag` is, or nullptr.
  Watched* watchedAt(void* tag) const;
  void flushOutput();
  enum class Stopping { kNot, kDraining, kNow };
  void askToStop(Stopping how);
  void stop(Stopping how);
  void watchListener(bool watch);

  int listener_;
  int epoll_;
  int wake_;
  ConnectionServer serve_;
  BlockingPool& blocking_;
  StackPool stacks_;
  std::list<Connection> connections_;
  // Closed in this turn; freed after it, as later events of the turn may name them.
  std::list<Connection> closed_;
  std::size_t descriptorReserve_;
  std::size_t room_ = 0;  // what connectionRoom found when it last read the limit
  Clock::time_point roomRead_{};
  ConnectionList silent_{&Connection::silentLinks_};      // longest silent first
  ConnectionList discarding_{&Connection::lingerLinks_};  // soonest to end first
  bool listening_ = false;
  bool accepting_ = true;  // the listening socket is open
  bool acceptPaused_ = false;
  Clock::time_point pauseEnd_;
  bool stopping_ = false;
  // Whether, and until when, a drain still takes the connections the kernel holds.
  bool lastCall_ = false;
  Clock::time_point lastCallEnd_;

  std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> timers_;
  std::uint64_t lastTimer_ = 0;
  std::list<std::pair<std::uint64_t, std::shared_ptr<void>>> locals_;
  std::vector<std::function<void()>> beforeWaiting_;
  // By descriptor; -1 for those unwatched in this turn.
  std::vector<std::pair<int, Watched*>> watched_;  // whose places hold
  // Fibers woken by the loop's own thread, run before it next sleeps.
  std::vector<Connection*> wokenHere_;

  Connection* running_ = nullptr;  // whose fiber runs now
  std::mutex wokenMutex_;
  std::vector<Connection*> woken_;
  Stopping stopAsked_ = Stopping::kNot;
  Stopping stopped_ = Stopping::kNot;

  int outputFd_ = -1;
  std::string output_;

  // Written by the loop's thread only, read by a scrape: a line of their own.
  struct alignas(64) counts {
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> evicted{0};
    std::atomic<std::uint64_t> fibers{0};
  };
  counts counts_;
};

// Writes `bytes` to `fd` with one write, or, on an event loop, together with
// the loop's other output just before the loop next sleeps.
void WriteSoon(int fd, std::string_view bytes);

// As WriteSoon, for bytes that `append(std::string&)` appends in place to the
// loop's output, or off a loop to a buffer of the thread's that is then written.
// `append` must not suspend the fiber.
template <class Append>
void WriteSoonWith(int fd, Append&& append) {
  if (EventLoop* loop = EventLoop::Current()) {
    append(loop->OutputFor(fd));
    loop->KeptOutput();
    return;
  }
  thread_local std::string pending;
  pending.clear();
  append(pending);
  WriteSoon(fd, pending);
}

}  // namespace net
