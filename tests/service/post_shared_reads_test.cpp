#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>

#include "controllers/post/shared_reads.h"

namespace {

using controllers::post::SharedReads;
using controllers::post::StoreError;
using Reads = SharedReads<std::string>;

TEST(SharedReads, AReaderNeverTakesTheResultOfAReadThatBeganBeforeItAsked) {
  Reads reads;
  int made = 0;
  auto text = [&](std::string value) {
    return [&made, value]() -> Reads::Result {
      ++made;
      return std::make_shared<const std::string>(value);
    };
  };
  Reads::Result first = reads.Read("name", text("old"));
  ASSERT_TRUE(first);
  // The first text is still held, but it was read before this reader asked.
  Reads::Result second = reads.Read("name", text("new"));
  ASSERT_TRUE(second);
  EXPECT_EQ(**second, "new");
  EXPECT_EQ(made, 2);

  auto gone = [&]() -> Reads::Result {
    ++made;
    return std::unexpected(StoreError{StoreError::Kind::NotFound, "not here"});
  };
  EXPECT_FALSE(reads.Read("other", gone));
  EXPECT_TRUE(reads.Read("other", text("written since")));
  EXPECT_EQ(made, 4);
}

// That they then share one read, and one copy, shows in the answer memory test.
TEST(SharedReads, ReadersThatCameDuringAReadGetANewerOne) {
  Reads reads;
  std::latch firstBegan(1);
  std::latch release(1);
  std::jthread first([&] {
    reads.Read("name", [&]() -> Reads::Result {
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
        seen[i] = reads.Read(
            "name", []() -> Reads::Result { return std::make_shared<const std::string>("after"); });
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

}  // namespace
