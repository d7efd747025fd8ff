#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "support/redis_server.h"

namespace {

using namespace std::chrono_literals;

std::string redisUrl(const testsupport::RedisServer& redis) {
  return "redis://127.0.0.1:" + std::to_string(redis.Port());
}

// Sends `count` requests for the health route on one keep-alive connection.
std::vector<e2e::Response> health(int count, const std::string& source = "127.0.0.1") {
  e2e::Connection connection("127.0.0.1", 8080, source);
  std::vector<e2e::Response> answers;
  for (int i = 0; i < count; ++i) {
    connection.Send(e2e::RawRequest("GET", "/api/health"));
    answers.push_back(connection.Read());
  }
  return answers;
}

std::size_t lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

// The rate limiter's lines among what the service wrote to standard error.
std::size_t limiterLines(const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = text.find("rate limit: "); at != std::string::npos;
       at = text.find("rate limit: ", at + 1)) {
    ++count;
  }
  return count;
}

TEST(RedisLimitTest, CountsInRedisAcrossRestartsOfTheService) {
  testsupport::RedisServer redis;
  {
    e2e::Service service({.env = {{"REDIS_URL", redisUrl(redis)}}});
    auto answers = health(100);
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(answers[i].status, 200);
      ASSERT_EQ(answers[i].Header("X-Ratelimit-Remaining"), std::to_string(149 - i));
    }
    EXPECT_EQ(redis.Command({"GET", "limiter:127.0.0.1"}).text, "100");
    // The window's end is Redis's: its clock plus the key's time to live.
    const redis::Reply time = redis.Command({"TIME"});
    const long long end =
        (std::stoll(time.elements[0].text) * 1000 + std::stoll(time.elements[1].text) / 1000 +
         redis.Command({"PTTL", "limiter:127.0.0.1"}).integer) /
        1000;
    const long long reset = std::stoll(answers[99].Header("X-Ratelimit-Reset").value_or("0"));
    EXPECT_GE(reset, end - 1);
    EXPECT_LE(reset, end);
  }
  // A new process, as another instance would, goes on with the same window.
  e2e::Service service({.env = {{"REDIS_URL", redisUrl(redis)}}});
  auto answers = health(52);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(answers[i].Header("X-Ratelimit-Remaining"), std::to_string(49 - i));
  EXPECT_EQ(answers[50].status, 429);
  EXPECT_EQ(answers[51].status, 429);
  EXPECT_EQ(limiterLines(service.Stderr()), 0u) << service.Stderr();
}

TEST(RedisLimitTest, StillAnswersAndLimitsWhileRedisIsAway) {
  testsupport::RedisServer redis;
  e2e::Service service({.env = {{"REDIS_URL", redisUrl(redis)}}});
  EXPECT_EQ(health(1, "127.0.0.2")[0].Header("X-Ratelimit-Remaining"), "149");

  redis.Stop();
  auto answers = health(152, "127.0.0.3");
  for (int i = 0; i < 150; ++i) {
    ASSERT_EQ(answers[i].status, 200);
    ASSERT_EQ(answers[i].Header("X-Ratelimit-Remaining"), std::to_string(149 - i));
  }
  EXPECT_EQ(answers[150].status, 429);
  EXPECT_EQ(answers[151].status, 429);
  const std::string away = service.Stderr();
  EXPECT_EQ(limiterLines(away), 1u) << away;
  EXPECT_NE(away.find("rate limit: Redis cannot count"), std::string::npos) << away;

  // Back again: the restart without persistence began every window anew.
  redis.Start();
  bool back = false;
  for (int i = 0; i < 300 && !back; ++i) {
    back = health(1, "127.0.0.4")[0].Header("X-Ratelimit-Remaining") == "149" &&
           redis.Command({"EXISTS", "limiter:127.0.0.4"}).integer == 1;
    if (!back) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(back);
  const std::string again = service.Stderr();
  EXPECT_EQ(limiterLines(again), 2u) << again;
  EXPECT_NE(again.find("rate limit: counting in Redis at 127.0.0.1:"), std::string::npos) << again;
}

TEST(RedisLimitTest, AMalformedRedisUrlEndsStartUpNamingTheSetting) {
  e2e::Service service(
      {.env = {{"REDIS_URL", "redis://app:hunter2@cache:port"}}, .waitUntilListening = false});
  EXPECT_EQ(service.WaitForExit(), 2);
  const std::string message = service.Stderr();
  EXPECT_TRUE(message.starts_with("REDIS_URL: ")) << message;
  EXPECT_EQ(lines(message), 1u) << message;
  EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
}

}  // namespace
