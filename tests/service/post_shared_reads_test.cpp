#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>

#include "controllers/post/shared_reads.h"

namespace {

using controllers::post::kLongTextBudget;
using controllers::post::kShortText;
using controllers::post::StoreError;
using controllers::post::TextRoom;
using Reads = controllers::post::SharedReads<std::string>;

// The reads' share of memory for long texts, as the store holds it.
class SharedReads : public ::testing::Test {
 protected:
  web::http::BufferBudget longTexts{kLongTextBudget};
  Reads reads{longTexts};
};

TEST_F(SharedReads, AReaderNeverTakesTheResultOfAReadThatBeganBeforeItAsked) {
  int made = 0;
  auto text = [&](std::string value) {
    return [&made, value](TextRoom&) -> Reads::Result {
      ++made;
      return std::make_shared<const std::string>(value);
    };
  };
  Reads::Result first = reads.Read("name", true, text("old"));
  ASSERT_TRUE(first);
  // The first text is still held, but it was read before this reader asked.
  Reads::Result second = reads.Read("name", true, text("new"));
  ASSERT_TRUE(second);
  EXPECT_EQ(**second, "new");
  EXPECT_EQ(made, 2);

  auto gone = [&](TextRoom&) -> Reads::Result {
    ++made;
    return std::unexpected(StoreError{StoreError::Kind::NotFound, "not here"});
  };
  EXPECT_FALSE(reads.Read("other", true, gone));
  EXPECT_TRUE(reads.Read("other", true, text("written since")));
  EXPECT_EQ(made, 4);
}

// That they then share one read, and one copy, shows in the answer memory test.
TEST_F(SharedReads, ReadersThatCameDuringAReadGetANewerOne) {
  std::latch firstBegan(1);
  std::latch release(1);
  std::jthread first([&] {
    reads.Read("name", true, [&](TextRoom&) -> Reads::Result {
      firstBegan.count_down();
      release.wait();
      return std::make_shared<const std::string>("before");
    });
  });
  firstBegan.wait();
  // Both ask while the first read is under way: what it brings back may
  // predate a write acknowledged before they asked.
  Reads::Result seen[2];
  std::latch asked(2);
  {
    std::jthread later[2];
    for (int i = 0; i < 2; ++i) {
      later[i] = std::jthread([&, i] {
        asked.count_down();
        seen[i] = reads.Read("name", true, [](TextRoom&) -> Reads::Result {
          return std::make_shared<const std::string>("after");
        });
      });
    }
    asked.wait();
    release.count_down();
  }
  for (const auto& one : seen) {
    ASSERT_TRUE(one);
    EXPECT_EQ(**one, "after");
  }
}

// A read that stands for one of a long text of the given length: it takes room
// for it, and counts the reads that found none.
Reads::TableRead longText(std::size_t length, std::atomic<int>& refused) {
  return [length, &refused](TextRoom& room) -> Reads::Result {
    if (!room.Take(length)) {
      ++refused;
      return nullptr;
    }
    return std::make_shared<const std::string>(std::to_string(length));
  };
}

TEST_F(SharedReads, ALongTextWaitsForRoomThatHeldTextsGiveBack) {
  // Beyond half of the budget, even though the first 16 KiB of each costs nothing.
  const std::size_t half = kLongTextBudget / 2 + kShortText + 1;
  std::atomic<int> refused = 0;
  Reads::Result first = reads.Read("first", true, longText(half, refused));
  ASSERT_TRUE(first && *first);
  // Texts that a cache may keep take no room.
  EXPECT_TRUE(reads.Read("cached", false, longText(kLongTextBudget, refused)));
  EXPECT_EQ(refused, 0);

  Reads::Result second;
  std::jthread waiting([&] { second = reads.Read("second", true, longText(half, refused)); });
  // It found no room and waits; the first text going frees it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (refused < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(refused, 1);
  first = Reads::Result();
  waiting.join();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, std::to_string(half));

  // With the room held for good, a read gives up within its bound, and says why.
  Reads::Result refusedRead = reads.Read("third", true, longText(half, refused));
  ASSERT_FALSE(refusedRead);
  EXPECT_EQ(refusedRead.error().kind, StoreError::Kind::Unavailable);
  EXPECT_NE(refusedRead.error().message.find("memory for long texts"), std::string::npos);
  second = Reads::Result();
  EXPECT_TRUE(reads.Read("third", true, longText(half, refused)));
}

}  // namespace
