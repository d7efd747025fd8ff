#include "redis/publisher.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "redis/blocking_connection.h"
#include "redis/resp.h"

namespace redis {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kConnectTimeout(500);
constexpr std::chrono::milliseconds kAnswerTimeout(1000);
constexpr std::chrono::milliseconds kFirstBackOff(100);
constexpr std::chrono::milliseconds kLongestBackOff(1000);
// The most messages sent before their answers are read.
constexpr std::size_t kBatch = 64;

}  // namespace

struct Publisher::Impl {
  Impl(Endpoint e, std::string c)
      : endpoint(std::move(e)),
        channel(std::move(c)),
        stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        connection(endpoint, stop.Get()) {}

  void run();
  // Sends the first messages of the queue and drops those Redis took; false
  // when the connection failed.
  bool sendBatch();
  // Waits `time` unless stopped first; false when stopped.
  bool rest(std::chrono::milliseconds time) {
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, time, [this] { return stopping; });
  }

  Endpoint endpoint;
  std::string channel;
  base::UniqueFd stop;
  BlockingConnection connection;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> queue;  // the front ones may be in flight
  bool stopping = false;
  std::jthread thread;  // last: it uses everything above
};

Publisher::Publisher(Endpoint endpoint, std::string channel)
    : impl_(std::make_unique<Impl>(std::move(endpoint), std::move(channel))) {
  impl_->thread = std::jthread([impl = impl_.get()] { impl->run(); });
}

Publisher::~Publisher() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(impl_->stop.Get(), &one, sizeof one);
  impl_->thread.join();
}

void Publisher::Publish(std::string message) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->queue.push_back(std::move(message));
  }
  impl_->wake.notify_one();
}

void Publisher::Impl::run() {
  std::chrono::milliseconds backOff = kFirstBackOff;
  while (true) {
    {
      std::unique_lock lock(mutex);
      wake.wait(lock, [this] { return stopping || !queue.empty(); });
      if (stopping) return;
    }
    bool sent = false;
    if (connection.IsOpen() || connection.Open(Clock::now() + kConnectTimeout)) {
      sent = sendBatch();
    }
    if (sent) {
      backOff = kFirstBackOff;
      continue;
    }
    connection.Close();
    if (!rest(backOff)) return;
    backOff = std::min(backOff * 2, kLongestBackOff);
  }
}

bool Publisher::Impl::sendBatch() {
  std::string commands;
  std::size_t count = 0;
  {
    std::lock_guard lock(mutex);
    // Only this thread removes from the queue, and a deque keeps its elements
    // in place when others are added at its back.
    count = std::min(queue.size(), kBatch);
    for (std::size_t i = 0; i < count; ++i) AppendCommand(commands, {"PUBLISH", channel, queue[i]});
  }
  const auto deadline = Clock::now() + kAnswerTimeout;
  if (!connection.Send(commands, deadline)) return false;
  for (std::size_t i = 0; i < count; ++i) {
    auto reply = connection.Read(deadline);
    if (!reply || reply->type != Reply::Type::kInteger) return false;
    std::lock_guard lock(mutex);
    queue.pop_front();
  }
  return true;
}

}  // namespace redis
