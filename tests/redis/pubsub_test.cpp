#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "redis/publisher.h"
#include "redis/subscriber.h"
#include "support/redis_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a subscriber heard, for a test thread to wait on.
class Heard {
 public:
  redis::Subscriber::Handlers Handlers() {
    return {.message =
                [this](std::string_view message) {
                  std::lock_guard lock(mutex_);
                  messages_.emplace_back(message);
                  changed_.notify_all();
                },
            .state =
                [this](bool listening) {
                  std::lock_guard lock(mutex_);
                  states_.push_back(listening);
                  changed_.notify_all();
                }};
  }
  // Waits until the last state is `listening`; false after `most`.
  bool WaitState(bool listening, std::chrono::milliseconds most = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, most,
                             [&] { return !states_.empty() && states_.back() == listening; });
  }
  bool WaitMessages(std::size_t count, std::chrono::milliseconds most = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, most, [&] { return messages_.size() >= count; });
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<bool> States() {
    std::lock_guard lock(mutex_);
    return states_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
  std::vector<bool> states_;
};

std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> names;
  for (int i = from; i < to; ++i) names.push_back("post-" + std::to_string(i));
  return names;
}

const redis::Subscriber::Options kQuickPing{
    .pingInterval = 100ms, .pingDeadline = 300ms, .connectTimeout = 300ms};

TEST(SubscriberTest, HearsMessagesInOrderAndNoticesAStalledServer) {
  testsupport::RedisServer server;
  Heard heard;
  redis::Subscriber subscriber(server.Endpoint(), "names", heard.Handlers(), kQuickPing);
  ASSERT_TRUE(heard.WaitState(true));
  {
    redis::Publisher publisher(server.Endpoint(), "names");
    for (const std::string& name : numbered(0, 500)) publisher.Publish(name);
    ASSERT_TRUE(heard.WaitMessages(500));
  }
  EXPECT_EQ(heard.Messages(), numbered(0, 500));

  // A stopped server keeps the connection open: only the unanswered PING tells.
  server.Pause();
  const auto paused = Clock::now();
  ASSERT_TRUE(heard.WaitState(false));
  EXPECT_LT(Clock::now() - paused, kQuickPing.pingInterval + kQuickPing.pingDeadline + 200ms);
  server.Resume();
  ASSERT_TRUE(heard.WaitState(true));
  EXPECT_EQ(heard.States(), (std::vector<bool>{true, false, true}));

  server.Command({"PUBLISH", "names", "after"});
  server.Command({"PUBLISH", "other", "not ours"});
  server.Command({"PUBLISH", "names", "again"});
  ASSERT_TRUE(heard.WaitMessages(502));
  EXPECT_EQ(heard.Messages().back(), "again");
  EXPECT_EQ(heard.Messages()[500], "after");
}

// Anyone who may publish on the channel chooses how long a message is: one
// longer than any name is dropped as it streams by, and the subscriber stays
// subscribed (an instance's cache is not emptied for it).
TEST(SubscriberTest, DropsAMessageLongerThanAnyAnswerAndStaysSubscribed) {
  testsupport::RedisServer server;
  Heard heard;
  redis::Subscriber subscriber(server.Endpoint(), "names", heard.Handlers(), kQuickPing);
  ASSERT_TRUE(heard.WaitState(true));
  server.Command({"PUBLISH", "names", "before"});
  server.Command({"PUBLISH", "names", std::string(std::size_t{4} << 20, 'x')});
  server.Command({"PUBLISH", "names", "after"});
  ASSERT_TRUE(heard.WaitMessages(2));
  EXPECT_EQ(heard.Messages(), (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(heard.States(), (std::vector<bool>{true}));
}

TEST(SubscriberTest, LogsInAndReportsAWrongPassword) {
  testsupport::RedisServer server("s3cret");
  redis::Endpoint endpoint = server.Endpoint();
  endpoint.database = 3;
  Heard heard;
  redis::Subscriber subscriber(endpoint, "names", heard.Handlers(), kQuickPing);
  ASSERT_TRUE(heard.WaitState(true));
  redis::Publisher publisher(endpoint, "names");
  publisher.Publish("one");
  ASSERT_TRUE(heard.WaitMessages(1));

  endpoint.password = "wrong";
  Heard refused;
  redis::Subscriber wrong(endpoint, "names", refused.Handlers(), kQuickPing);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(refused.States().empty());
}

TEST(PublisherTest, SendsWhatWasPublishedWhileRedisWasDownInOrderOnceItReturns) {
  testsupport::RedisServer server;
  const std::uint16_t port = server.Port();
  redis::Publisher publisher(server.Endpoint(), "names");
  server.Stop();
  for (const std::string& name : numbered(0, 20)) publisher.Publish(name);
  std::this_thread::sleep_for(300ms);  // a few failed attempts

  // The server comes back on another port first, so that the test's subscriber
  // is listening before the publisher can reach it.
  server.Start(testsupport::RedisServer::FreePort());
  Heard heard;
  redis::Subscriber subscriber(server.Endpoint(), "names", heard.Handlers(), kQuickPing);
  ASSERT_TRUE(heard.WaitState(true));
  server.MoveTo(port);
  for (const std::string& name : numbered(20, 40)) publisher.Publish(name);
  ASSERT_TRUE(heard.WaitMessages(40));
  EXPECT_EQ(heard.Messages(), numbered(0, 40));
}

TEST(PublisherTest, StopsAtOnceWithMessagesQueuedForAnUnreachableServer) {
  testsupport::RedisServer server;
  server.Stop();
  const auto start = Clock::now();
  {
    redis::Publisher publisher(server.Endpoint(), "names");
    publisher.Publish("never sent");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(Clock::now() - start, 1s);
}

}  // namespace
