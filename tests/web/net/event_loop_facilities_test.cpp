#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/loop_server.h"
#include "web/net/event_loop.h"

namespace {

using namespace std::chrono_literals;
using web::net::EventLoop;

// Timers run in the order of their times, a cancelled one never, and each on
// the loop's thread: the fiber that armed them is woken by the last.
TEST(EventLoopTimerTest, RunsInTimeOrderAndNotWhenCancelled) {
  testsupport::LoopServer server([](std::string_view) {
    EventLoop& loop = *EventLoop::Current();
    std::string order;
    const auto now = EventLoop::Clock::now();
    loop.Arm(now + 30ms, [&] { order += "c"; });
    loop.Arm(now + 10ms, [&] { order += "a"; });
    const EventLoop::Timer cancelled = loop.Arm(now + 20ms, [&] { order += "x"; });
    loop.Arm(now + 20ms, [&] { order += "b"; });
    loop.Cancel(cancelled);
    loop.Await([&](std::function<void()> done) {
      loop.Arm(now + 40ms, [&, done = std::move(done)] {
        order += EventLoop::Current() == &loop ? "d" : "?";
        done();
      });
    });
    return order;
  });
  EXPECT_EQ(server.Ask("go"), "abcd");
}

// What a fiber leaves for the loop runs once that fiber has suspended, before
// the loop waits, and once only.
TEST(EventLoopBeforeWaitingTest, RunsOnceAfterTheFiberSuspends) {
  testsupport::LoopServer server([](std::string_view) {
    EventLoop& loop = *EventLoop::Current();
    std::string order;
    loop.Await([&](std::function<void()> done) {
      loop.BeforeWaiting([&, done = std::move(done)] {
        order += "later";
        done();
      });
      order += "now,";
    });
    loop.Await([&](std::function<void()> done) {
      loop.Arm(EventLoop::Clock::now() + 20ms, std::move(done));
    });
    return order;
  });
  EXPECT_EQ(server.Ask("go"), "now,later");
}

}  // namespace
