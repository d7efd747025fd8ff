#include "ratelimit/redis_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ratelimit/limiter.h"
#include "support/loop_server.h"
#include "support/redis_server.h"
#include "web/captured_fd.h"

namespace ratelimit {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Rate kApiRate{.period = std::chrono::seconds(300), .limit = 150};

// One process's limiter counting in Redis, reached through its loop: a line
// "<client>" is counted and answered "<remaining> <reset> <reached>
// <retry after>", or "error <message>".
class Instance {
 public:
  // The 100 ms timeout keeps calls to a stalled Redis short enough for the one-second bound
  // checked in the pause test.
  Instance(const redis::Endpoint& endpoint, int logFd, Rate rate = kApiRate,
           RedisStoreOptions options = {})
      : memory_(std::make_shared<MemoryStore>()),
        store_(std::make_shared<RedisStore>(
            std::make_shared<redis::LoopClients>(endpoint, redis::ClientOptions{.timeout = 100ms}),
            memory_, withLog(options, logFd))),
        limiter_(store_, rate),
        loop_([this](std::string_view client) { return count(client); }) {}

  struct Counted {
    std::int64_t remaining = -1;
    std::int64_t reset = 0;
    bool reached = false;
    std::int64_t retryAfter = -1;
  };
  Counted Count(std::string_view client) { return Answer(Send(client)); }
  // Sends the count of `client` on a connection of its own; Answer reads it.
  int Send(std::string_view client) const { return loop_.Send(client); }
  static Counted Answer(int fd) {
    std::istringstream answer(testsupport::LoopServer::Read(fd));
    Counted counted;
    answer >> counted.remaining >> counted.reset >> counted.reached >> counted.retryAfter;
    return counted;
  }
  const RedisStore& Store() const { return *store_; }
  MemoryStore& Memory() { return *memory_; }

 private:
  static RedisStoreOptions withLog(RedisStoreOptions options, int fd) {
    options.logFd = fd;
    return options;
  }
  std::string count(std::string_view client) {
    auto outcome = limiter_.Count(client);
    if (!outcome) return "error " + outcome.error();
    return std::to_string(outcome->remaining) + " " + std::to_string(outcome->reset) + " " +
           (outcome->reached ? "1" : "0") + " " + std::to_string(outcome->retryAfter);
  }

  // The order matters: each member is built from those above it. The loop comes last, so it is
  // destroyed first, while the limiter its handler calls still exists.
  std::shared_ptr<MemoryStore> memory_;
  std::shared_ptr<RedisStore> store_;
  Limiter limiter_;
  testsupport::LoopServer loop_;
};

std::int64_t redisMillis(const testsupport::RedisServer& server) {
  // TIME answers seconds and microseconds as two texts: 1700000000 and 123456 give 1700000000123
  // ms.
  redis::Reply time = server.Command({"TIME"});
  return std::stoll(time.elements[0].text) * 1000 + std::stoll(time.elements[1].text) / 1000;
}

// Waits until `done` holds, asking again every few milliseconds.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds most = 5s) {
  for (const auto until = Clock::now() + most; Clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, in case the condition came true during the final sleep.
  return done();
}

TEST(RedisStoreTest, CountsAWindowByRedisClockAndSharesItAcrossProcesses) {
  testsupport::RedisServer server;
  testsupport::CapturedFd log;
  Instance first(server.Endpoint(), log.Fd());
  Instance second(server.Endpoint(), log.Fd());

  const std::int64_t before = redisMillis(server);
  const Instance::Counted opening = first.Count("203.0.113.7");
  const std::int64_t after = redisMillis(server);
  EXPECT_EQ(opening.remaining, 149);
  // The window ends 300 s after its first request by Redis's clock.
  EXPECT_GE(opening.reset, (before + 300'000) / 1000);
  EXPECT_LE(opening.reset, (after + 300'000) / 1000);
  EXPECT_GT(server.Command({"PTTL", "limiter:203.0.113.7"}).integer, 299'000);

  // Two processes count one window: 150 in all pass, whichever takes them.
  for (int i = 2; i <= 150; ++i) {
    Instance& instance = i % 2 ? first : second;
    const Instance::Counted counted = instance.Count("203.0.113.7");
    ASSERT_EQ(counted.remaining, 150 - i);
    ASSERT_FALSE(counted.reached);
    ASSERT_EQ(counted.reset, opening.reset);
  }
  for (Instance* instance : {&first, &second}) {
    const std::int64_t asked = redisMillis(server);
    const Instance::Counted over = instance->Count("203.0.113.7");
    const std::int64_t answered = redisMillis(server);
    EXPECT_TRUE(over.reached);
    EXPECT_EQ(over.remaining, 0);
    EXPECT_EQ(over.reset, opening.reset);
    // A refused client may come back when the window ends, in whole seconds rounded up.
    const std::int64_t end = opening.reset * 1000;
    EXPECT_GE(over.retryAfter, (end - answered) / 1000);
    EXPECT_LE(over.retryAfter, (end + 999 - asked + 999) / 1000);
    EXPECT_GT(over.retryAfter, 290);
  }
  EXPECT_FALSE(first.Count("198.51.100.1").reached);  // another client has its own window
  EXPECT_EQ(first.Memory().Size(), 0u);               // nothing counted in the process
  EXPECT_EQ(log.Text(), "");
}

// Requests counted at once by many fibers of a loop, which share script runs,
// get exactly the answers of counting them one by one: each client's
// remaining counts are those of its window in some order, every request past
// the limit is refused, and Redis holds every request once.
TEST(RedisStoreTest, ConcurrentCountsAnswerAsCountingOneByOne) {
  testsupport::RedisServer server;
  testsupport::CapturedFd log;
  Instance instance(server.Endpoint(), log.Fd(), {.period = 300s, .limit = 40});
  const std::vector<std::string> clients = {"a", "b", "c"};
  constexpr int kEach = 60;
  std::vector<std::pair<std::string, int>> sent;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kEach / 3; ++i) {
      for (const std::string& client : clients) sent.emplace_back(client, instance.Send(client));
    }
    std::map<std::string, std::vector<std::int64_t>> remaining;
    std::map<std::string, std::set<std::int64_t>> resets;
    std::map<std::string, int> refused;
    for (auto& [client, fd] : sent) {
      const Instance::Counted counted = Instance::Answer(fd);
      if (counted.reached) {
        ++refused[client];
      } else {
        remaining[client].push_back(counted.remaining);
      }
      resets[client].insert(counted.reset);
    }
    sent.clear();
    const int counted = (round + 1) * kEach / 3;
    for (const std::string& client : clients) {
      std::vector<std::int64_t>& left = remaining[client];
      std::sort(left.begin(), left.end(), std::greater<>());
      std::vector<std::int64_t> expected;
      for (int n = counted - kEach / 3 + 1; n <= std::min(counted, 40); ++n) {
        expected.push_back(40 - n);
      }
      EXPECT_EQ(left, expected) << client << " in round " << round;
      EXPECT_EQ(refused[client], counted - std::max(counted - kEach / 3, std::min(counted, 40)))
          << client << " in round " << round;
      EXPECT_EQ(resets[client].size(), 1u) << client;
      EXPECT_EQ(server.Command({"GET", "limiter:" + client}).text, std::to_string(counted));
    }
  }
  EXPECT_EQ(instance.Memory().Size(), 0u);
  EXPECT_EQ(log.Text(), "");
}

TEST(RedisStoreTest, StartsANewWindowWhenRedisEndsTheOldOne) {
  testsupport::RedisServer server;
  testsupport::CapturedFd log;
  Instance instance(server.Endpoint(), log.Fd(), {.period = 200ms, .limit = 2});
  EXPECT_EQ(instance.Count("c").remaining, 1);
  EXPECT_EQ(instance.Count("c").remaining, 0);
  EXPECT_TRUE(instance.Count("c").reached);
  // Asking with EXISTS leaves the counter alone, whereas polling with Count would add requests.
  // Once the key has expired, the next request opens a window with 2 - 1 = 1 remaining.
  ASSERT_TRUE(eventually([&] { return server.Command({"EXISTS", "limiter:c"}).integer == 0; }));
  EXPECT_EQ(instance.Count("c").remaining, 1);
}

TEST(RedisStoreTest, TeachesRedisTheScriptAgainWhenItForgot) {
  testsupport::RedisServer server;
  testsupport::CapturedFd log;
  Instance instance(server.Endpoint(), log.Fd());
  EXPECT_EQ(instance.Count("c").remaining, 149);
  // The flush drops cached scripts but keeps keys, so the count goes on from 149 to 148. A
  // fallback to the process would have started again at 149 and left a line in the log.
  server.Command({"SCRIPT", "FLUSH"});
  EXPECT_EQ(instance.Count("c").remaining, 148);
  EXPECT_EQ(server.Command({"SCRIPT", "EXISTS", CountScriptDigest()}).elements[0].integer, 1);
  EXPECT_EQ(log.Text(), "");
}

TEST(RedisStoreTest, CountsInTheProcessWhileRedisIsAwayWithOneLinePerChange) {
  testsupport::RedisServer server;
  testsupport::CapturedFd log;
  Instance instance(server.Endpoint(), log.Fd(), kApiRate, {.probeInterval = 200ms});
  EXPECT_EQ(instance.Count("c").remaining, 149);

  // Redis gone: the process counts on its own, from a fresh window, and still limits.
  server.Stop();
  // The process has not counted this client yet, so its own window starts at 149 although Redis
  // had already counted one request.
  for (int i = 1; i <= 150; ++i) {
    const Instance::Counted counted = instance.Count("c");
    ASSERT_EQ(counted.remaining, 150 - i);
    ASSERT_FALSE(counted.reached);
  }
  EXPECT_TRUE(instance.Count("c").reached);
  EXPECT_FALSE(instance.Store().CountingInRedis());

  // Back: a probe finds it and counting goes on there (the restart emptied it).
  server.Start();
  // Each try is itself a request. The process's window is used up and answers 0 remaining, so 149
  // can only come from the emptied Redis.
  ASSERT_TRUE(eventually([&] { return instance.Count("c").remaining == 149; }));
  EXPECT_TRUE(instance.Store().CountingInRedis());

  // Stalled: each call times out; the process counts again, where it left off.
  server.Pause();
  const auto paused = Clock::now();
  // The process's 300 s window from the first outage is still open and exhausted, so the request
  // is refused; a fresh window would have let it pass.
  EXPECT_TRUE(instance.Count("c").reached);
  EXPECT_LT(Clock::now() - paused, 1s);
  EXPECT_TRUE(instance.Count("c").reached);
  server.Resume();
  // Redis opened this window with 149, so 147 is its third count, while the process would still
  // answer 0.
  ASSERT_TRUE(eventually([&] { return instance.Count("c").remaining == 147; }));

  const std::string lines = log.Text();
  // Two outages and two returns make four lines, however many requests were counted in between.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4) << lines;
  std::istringstream each(lines);
  std::string line;
  for (const char* start : {"rate limit: Redis cannot count", "rate limit: counting in Redis",
                            "rate limit: Redis cannot count", "rate limit: counting in Redis"}) {
    std::getline(each, line);
    EXPECT_TRUE(line.starts_with(start)) << line;
  }
}

TEST(RedisStoreTest, CountsOutsideAnEventLoopInTheProcess) {
  testsupport::RedisServer server;
  auto memory = std::make_shared<MemoryStore>();
  RedisStore store(std::make_shared<redis::LoopClients>(server.Endpoint()), memory);
  // The test thread runs no event loop, so the count goes to memory even though the server is up.
  // Redis would also answer 149; the size of the memory store tells the two apart.
  auto outcome = store.Increment("limiter:c", kApiRate);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->remaining, 149);
  EXPECT_EQ(memory->Size(), 1u);
}

}  // namespace
}  // namespace ratelimit
