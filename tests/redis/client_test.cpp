#include "redis/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/loop_server.h"
#include "support/redis_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs each line as a Redis command on the loop's client; "local" is answered
// by the fiber without Redis. Answers "=<text or integer>", "!<server error>"
// or "error <kind> <message>".
class Fixture {
 public:
  explicit Fixture(redis::Endpoint endpoint, redis::ClientOptions options = {})
      : clients_(std::move(endpoint), options),
        loop_([this](std::string_view line) { return answer(line); }) {}

  std::string Ask(std::string_view line) { return loop_.Ask(line); }
  testsupport::LoopServer& Loop() { return loop_; }

 private:
  std::string answer(std::string_view line) {
    if (line == "local") return "local";
    redis::Client* client = clients_.ForCurrentLoop();
    auto reply = client->Call(testsupport::Words(line));
    if (!reply)
      return "error " + std::to_string(static_cast<int>(reply.error().kind)) + " " +
             reply.error().message;
    if (reply->IsError()) return "!" + reply->text;
    if (reply->type == redis::Reply::Type::kInteger) return "=" + std::to_string(reply->integer);
    return "=" + reply->text;
  }

  redis::LoopClients clients_;
  testsupport::LoopServer loop_;
};

std::string kindOf(redis::Error::Kind kind) {
  return "error " + std::to_string(static_cast<int>(kind)) + " ";
}

TEST(ClientTest, PipelinesManyFibersOnOneConnectionWithAnswersInOrder) {
  testsupport::RedisServer server;
  Fixture fixture(server.Endpoint(), {.timeout = 5s});
  ASSERT_EQ(fixture.Ask("SET greeting hello"), "=OK");

  // With the server stopped, every fiber's command waits on the one connection;
  // once it goes on, each fiber must get its own answer.
  server.Pause();
  std::vector<int> sockets;
  for (int i = 0; i < 200; ++i)
    sockets.push_back(fixture.Loop().Send("ECHO fiber-" + std::to_string(i)));
  std::this_thread::sleep_for(300ms);
  server.Resume();
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(testsupport::LoopServer::Read(sockets[i]), "=fiber-" + std::to_string(i));
  }
  const std::string clients = server.Command({"CLIENT", "LIST"}).text;
  EXPECT_EQ(std::count(clients.begin(), clients.end(), '\n'), 2)
      << clients;  // the loop's and this one
  EXPECT_EQ(fixture.Ask("GET greeting"), "=hello");
  EXPECT_EQ(fixture.Ask("NOSUCHCOMMAND"),
            "!ERR unknown command 'NOSUCHCOMMAND', with args beginning with: ");
}

TEST(ClientTest, TimesOutOnAStalledServerWhileTheLoopServesOthers) {
  testsupport::RedisServer server;
  Fixture fixture(server.Endpoint(), {.timeout = 100ms, .firstBackOff = 100ms});
  ASSERT_EQ(fixture.Ask("PING"), "=PONG");

  server.Pause();
  const auto start = Clock::now();
  std::vector<int> waiting;
  for (int i = 0; i < 20; ++i) waiting.push_back(fixture.Loop().Send("INCR stalled"));
  // The loop is not held by the calls that wait.
  EXPECT_EQ(fixture.Ask("local"), "local");
  for (int fd : waiting) {
    EXPECT_TRUE(
        testsupport::LoopServer::Read(fd).starts_with(kindOf(redis::Error::Kind::kTimeout)));
  }
  EXPECT_LT(Clock::now() - start, 1s);
  // Within the back-off calls fail at once.
  EXPECT_TRUE(fixture.Ask("PING").starts_with(kindOf(redis::Error::Kind::kBackingOff)));

  server.Resume();
  const auto until = Clock::now() + 5s;
  std::string answer;
  while (Clock::now() < until && (answer = fixture.Ask("PING")) != "=PONG")
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(answer, "=PONG");
}

TEST(ClientTest, FailsCallsInFlightAtOnceWhenTheConnectionIsLostAndReconnectsWithABackOff) {
  testsupport::RedisServer server;
  Fixture fixture(server.Endpoint(),
                  {.timeout = 5s, .firstBackOff = 100ms, .longestBackOff = 400ms});
  ASSERT_EQ(fixture.Ask("SET k before"), "=OK");
  // A call the server holds: it fails when the server goes, not at its time-out.
  const int blocked = fixture.Loop().Send("BLPOP nothing 0");
  std::this_thread::sleep_for(100ms);
  const auto killed = Clock::now();
  server.Stop();
  EXPECT_TRUE(
      testsupport::LoopServer::Read(blocked).starts_with(kindOf(redis::Error::Kind::kUnavailable)));
  EXPECT_LT(Clock::now() - killed, 1s);

  // For a second of calls, only those after a back-off try to connect.
  int calls = 0;
  int attempts = 0;
  for (const auto until = Clock::now() + 1s; Clock::now() < until; ++calls) {
    const std::string answer = fixture.Ask("GET k");
    EXPECT_TRUE(answer.starts_with("error ")) << answer;
    if (!answer.starts_with(kindOf(redis::Error::Kind::kBackingOff))) ++attempts;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(calls, 200);
  EXPECT_GE(attempts, 2);
  EXPECT_LE(attempts, 6);

  server.Start();
  const auto until = Clock::now() + 5s;
  std::string answer;
  while (Clock::now() < until && (answer = fixture.Ask("SET k after")) != "=OK")
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(answer, "=OK");
  EXPECT_EQ(fixture.Ask("GET k"), "=after");
}

TEST(ClientTest, LogsInAndSelectsTheDatabase) {
  testsupport::RedisServer server("s3cret");
  redis::Endpoint endpoint = server.Endpoint();
  endpoint.database = 5;
  {
    Fixture fixture(endpoint);
    EXPECT_EQ(fixture.Ask("SET k v"), "=OK");
    EXPECT_NE(fixture.Ask("CLIENT INFO").find(" db=5 "), std::string::npos);
  }
  endpoint.password = "wrong";
  Fixture refused(endpoint);
  const std::string answer = refused.Ask("PING");
  EXPECT_TRUE(answer.starts_with(kindOf(redis::Error::Kind::kUnavailable))) << answer;
  EXPECT_NE(answer.find("WRONGPASS"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("wrong "), std::string::npos) << answer;
}

TEST(ClientTest, LooksUpAHostName) {
  testsupport::RedisServer server;
  redis::Endpoint endpoint = server.Endpoint();
  endpoint.host = "localhost";
  Fixture fixture(endpoint, {.timeout = 1s});
  EXPECT_EQ(fixture.Ask("PING"), "=PONG");
}

}  // namespace
