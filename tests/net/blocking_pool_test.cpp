#include "net/blocking_pool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/http_response.h"
#include "web/server.h"

namespace {

using namespace std::chrono_literals;

// One request on a connection of its own; the answer is read by Answer().
class Call {
 public:
  Call(std::uint16_t port, const std::string& target) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  ~Call() { ::close(fd_); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // The answer's body, or nothing when none came within five seconds.
  std::optional<std::string> Answer() {
    std::string bytes;
    bool atEnd = false;
    while (true) {
      if (auto answer = testsupport::TakeResponse(bytes, false, atEnd)) return answer->body;
      pollfd poll{fd_, POLLIN, 0};
      if (atEnd || ::poll(&poll, 1, 5000) <= 0) return std::nullopt;
      char buffer[4096];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        atEnd = true;
      } else {
        bytes.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }

 private:
  int fd_;
};

// A lane on a server with two blocking threads: one job holds the lane while
// more jobs than the pool has threads wait their turn.
TEST(SerialLaneTest, WaitingJobsHoldNoThreadAndGiveUpAfterTheBound) {
  net::SerialLane lane(300ms);
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool released = false;
  std::atomic<int> running = 0;
  std::atomic<int> mostAtOnce = 0;
  std::vector<int> order;

  web::Router router;
  auto inLane = [&](const std::function<void()>& work) {
    return lane.Run([&] {
      mostAtOnce = std::max(mostAtOnce.load(), ++running);
      work();
      --running;
    });
  };
  router.GET("/hold", [&](web::Context& c) {
    const bool ran = inLane([&] {
      std::unique_lock lock(mutex);
      holding = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    });
    c.Text(200, ran ? "ran" : "late");
  });
  router.GET("/job/:n", [&](web::Context& c) {
    const int n = std::stoi(std::string(c.Param("n")));
    const bool ran = inLane([&] {
      std::lock_guard lock(mutex);
      order.push_back(n);
    });
    c.Text(200, ran ? "ran" : "late");
  });
  router.GET("/pool", [](web::Context& c) {
    net::RunBlocking([] {});
    c.Text(200, "pool");
  });
  router.GET("/release", [&](web::Context& c) {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
    c.Text(200, "released");
  });
  web::HandlerSettings settings;
  web::Server server(router, settings, 2);
  ASSERT_TRUE(server.Listen(0).has_value());
  std::thread thread([&] { server.Run(); });

  Call hold(server.Port(), "/hold");
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return holding; });
  }
  std::vector<std::unique_ptr<Call>> late;
  for (int i = 0; i < 4; ++i) late.push_back(std::make_unique<Call>(server.Port(), "/job/0"));
  // The waiting jobs leave the pool's other thread free.
  EXPECT_EQ(Call(server.Port(), "/pool").Answer(), "pool");
  // Their turn does not come while the first job goes on: they give up unrun.
  for (auto& call : late) EXPECT_EQ(call->Answer(), "late");

  std::vector<std::unique_ptr<Call>> queued;
  for (int i = 1; i <= 3; ++i) {
    queued.push_back(std::make_unique<Call>(server.Port(), "/job/" + std::to_string(i)));
    std::this_thread::sleep_for(50ms);  // so that they queue in this order
  }
  EXPECT_EQ(Call(server.Port(), "/release").Answer(), "released");
  EXPECT_EQ(hold.Answer(), "ran");
  for (auto& call : queued) EXPECT_EQ(call->Answer(), "ran");
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(mostAtOnce, 1);

  server.Stop();
  thread.join();
}

// Off an event loop the caller's own thread waits for its turn and runs the job.
TEST(SerialLaneTest, PlainThreadsTakeTurnsToo) {
  net::SerialLane lane(5s);
  std::atomic<int> running = 0;
  std::atomic<int> mostAtOnce = 0;
  std::atomic<int> ran = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        EXPECT_TRUE(lane.Run([&] {
          mostAtOnce = std::max(mostAtOnce.load(), ++running);
          std::this_thread::sleep_for(5ms);
          --running;
          ++ran;
        }));
      });
    }
  }
  EXPECT_EQ(ran, 8);
  EXPECT_EQ(mostAtOnce, 1);

  // A job that throws still hands the lane on.
  EXPECT_THROW(lane.Run([] { throw std::runtime_error("failed"); }), std::runtime_error);
  EXPECT_TRUE(lane.Run([] {}));

  net::SerialLane shortLane(50ms);
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool released = false;
  std::jthread holder([&] {
    shortLane.Run([&] {
      std::unique_lock lock(mutex);
      holding = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return holding; });
  }
  bool lateRan = false;
  EXPECT_FALSE(shortLane.Run([&] { lateRan = true; }));
  EXPECT_FALSE(lateRan);
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
}

}  // namespace
