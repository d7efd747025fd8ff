#include "redis/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "redis/resp.h"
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

// A server that answers every connection with the same bytes, whatever it is
// asked, and then keeps the connection open without a word more.
class HostileServer {
 public:
  explicit HostileServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this] {
      for (int fd; (fd = ::accept(listener_, nullptr, nullptr)) >= 0;) {
        accepted_.push_back(fd);
        for (std::size_t sent = 0; sent < answer_.size();) {
          ssize_t n = ::send(fd, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
      }
    });
  }
  ~HostileServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    for (int fd : accepted_) ::close(fd);
  }
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  redis::Endpoint Endpoint() const { return {.host = "127.0.0.1", .port = port_}; }

 private:
  std::string answer_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> accepted_;
  std::jthread thread_;
};

// Counts and lengths that no answer Quillary asks for comes near end the
// connection as a protocol error at once: nothing is sized by them, and the
// call waits neither for the bytes announced nor for its time-out.
TEST(ClientTest, AnAnswerPastTheLimitsIsAProtocolErrorAtOnce) {
  const std::string answers[] = {
      "*2147483647\r\n",
      "$2147483647\r\n" + std::string(redis::kLongestAnswer + 1, 'x'),
  };
  for (const std::string& answer : answers) {
    SCOPED_TRACE(answer.substr(0, 12));
    HostileServer server(answer);
    Fixture fixture(server.Endpoint(), {.timeout = 10s});
    const auto start = Clock::now();
    EXPECT_TRUE(fixture.Ask("PING").starts_with(kindOf(redis::Error::Kind::kProtocol)));
    EXPECT_LT(Clock::now() - start, 5s) << "the call waited for its time-out";
  }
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
