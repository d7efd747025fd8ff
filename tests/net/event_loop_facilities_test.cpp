#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "net/event_loop.h"
#include "net/turn_clock.h"
#include "support/loop_server.h"
#include "web/http/http_date.h"

namespace {

using namespace std::chrono_literals;
using net::EventLoop;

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

// A loop reads the clock once per turn, and each turn anew: what a fiber woken
// in a later turn dates its answer with has moved on with the clock. (On a
// busy machine, or under a sanitizer, a fiber may run a few seconds after its
// turn began, so the turn's second may lag the clock by that much.)
TEST(EventLoopTurnTest, EachTurnReadsTheClockAnew) {
  EXPECT_EQ(net::TurnSecond(), -1) << "off a loop";
  testsupport::LoopServer server([](std::string_view) {
    EventLoop& loop = *EventLoop::Current();
    const std::time_t first = net::TurnSecond();
    loop.Await([&](std::function<void()> done) {
      loop.Arm(EventLoop::Clock::now() + 1100ms, std::move(done));
    });
    const std::time_t later = net::TurnSecond();
    const std::time_t now = std::time(nullptr);
    std::string date(web::http::CurrentHttpDate());
    if (first < 0 || later <= first || later > now || later < now - 5) {
      return "stale: first " + std::to_string(first) + ", later " + std::to_string(later) +
             ", now " + std::to_string(now);
    }
    return date == web::http::FormatHttpDate(later) ? std::string("ok") : date;
  });
  EXPECT_EQ(server.Ask("go"), "ok");
}

}  // namespace
