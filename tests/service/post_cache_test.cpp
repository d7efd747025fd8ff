#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "controllers/post/cache.h"

namespace {

using controllers::post::CacheClock;
using controllers::post::Post;
using controllers::post::SharedPost;
namespace cache = controllers::post;
using namespace std::chrono_literals;

constexpr auto kBound = 3000ms;

CacheClock::time_point fakeNow{};
CacheClock::time_point readFakeNow() { return fakeNow; }

SharedPost makePost(const std::string& name, const std::string& content) {
  return std::make_shared<const Post>(Post{name, content});
}

// A write as the store makes it: the ticket is taken before the table is written.
SharedPost write(const SharedPost& post) {
  return cache::Remember(post, cache::TakeCacheTicket(post->Name));
}

SharedPost cached(const std::string& name) { return cache::Recall(name).fresh; }

class SharedCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CACHE_MAP_LIMIT", "25", 1);
    fakeNow = CacheClock::time_point{} + 1h;
    cache::ShareCache(cache::SharedCacheOptions{
        .bound = kBound,
        .announce = [this](std::string_view name) { announced.emplace_back(name); },
        .now = &readFakeNow,
    });
    cache::SetCacheListening(true);
  }
  void TearDown() override { cache::ShareCache(std::nullopt); }

  std::vector<std::string> announced;
};

// What comes between a write's ticket and its insertion decides whether its text is cached.
TEST_F(SharedCacheTest, AWriteIsCachedOnlyWhenNothingDoubtfulCameAfterItBegan) {
  struct RaceCase {
    const char* what;
    void (*between)();  // after the ticket, before the insertion
    bool cachedAfter;
  };
  const RaceCase cases[] = {
      {"nothing", [] {}, true},
      {"the name forgotten", [] { cache::ForgetPost("race"); }, false},
      {"listening lost", [] { cache::SetCacheListening(false); }, false},
      {"listening lost and found again",
       [] {
         cache::SetCacheListening(false);
         cache::SetCacheListening(true);
       },
       false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    cache::SetCacheListening(true);
    write(makePost("race", "before"));
    ASSERT_NE(cached("race"), nullptr);

    auto ticket = cache::TakeCacheTicket("race");
    test.between();
    cache::SetCacheListening(true);
    auto kept = cache::Remember(makePost("race", "after"), ticket);
    EXPECT_EQ(kept->Content, "after");
    auto entry = cached("race");
    if (test.cachedAfter) {
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->Content, "after");
    } else {
      // Neither the new text nor the one it replaced in the table.
      EXPECT_EQ(entry, nullptr);
    }
  }
}

TEST_F(SharedCacheTest, AWriteThatBeganAfterTheNameWasForgottenIsCached) {
  write(makePost("p", "one"));
  cache::ForgetPost("p");
  EXPECT_EQ(cached("p"), nullptr);
  write(makePost("p", "two"));
  ASSERT_NE(cached("p"), nullptr);
  EXPECT_EQ(cached("p")->Content, "two");
}

TEST_F(SharedCacheTest, NoEntryIsServedOlderThanTheBoundCountedFromTheWritesStart) {
  auto ticket = cache::TakeCacheTicket("p");
  fakeNow += 1000ms;  // the table is slow to answer
  cache::Remember(makePost("p", "text"), ticket);
  fakeNow += kBound - 1001ms;
  EXPECT_NE(cached("p"), nullptr);
  fakeNow += 1ms;
  auto recalled = cache::Recall("p");
  EXPECT_EQ(recalled.fresh, nullptr);
  ASSERT_NE(recalled.expired, nullptr);
  EXPECT_EQ(recalled.expired->Content, "text");
}

// A read of the table renews an expired entry that still holds the table's text,
// as of the read's start, unless the name was forgotten while it read.
TEST_F(SharedCacheTest, ARenewalCountsFromTheReadsStartAndLosesToAForgetting) {
  auto written = write(makePost("p", "text"));
  fakeNow += kBound;

  auto recalled = cache::Recall("p");
  ASSERT_EQ(recalled.expired, written);
  fakeNow += 500ms;  // the read of the table
  auto served = cache::Renew(recalled, makePost("p", "text"));
  EXPECT_EQ(served, written);  // the cache's one copy
  fakeNow += kBound - 501ms;
  EXPECT_EQ(cached("p"), written);
  fakeNow += 1ms;
  EXPECT_EQ(cached("p"), nullptr);

  recalled = cache::Recall("p");
  ASSERT_EQ(recalled.expired, written);
  cache::ForgetPost("p");
  EXPECT_NE(cache::Renew(recalled, makePost("p", "text")), written);
  EXPECT_EQ(cache::Recall("p").expired, nullptr);

  write(makePost("p", "text"));
  fakeNow += kBound;
  recalled = cache::Recall("p");
  written = recalled.expired;
  cache::ForgetPost("p");
  write(makePost("p", "text"));  // a later write of this instance is cached again
  auto loaded = makePost("p", "text");
  EXPECT_EQ(cache::Renew(recalled, loaded), loaded);
  ASSERT_NE(cached("p"), nullptr);
  EXPECT_NE(cached("p"), written);
}

TEST_F(SharedCacheTest, ARenewalThatFindsOtherTextInTheTableDropsTheEntry) {
  write(makePost("p", "old"));
  fakeNow += kBound;
  auto recalled = cache::Recall("p");
  auto loaded = makePost("p", "new");
  EXPECT_EQ(cache::Renew(recalled, loaded), loaded);
  auto after = cache::Recall("p");
  EXPECT_EQ(after.fresh, nullptr);
  EXPECT_EQ(after.expired, nullptr);
}

TEST_F(SharedCacheTest, WhileNotListeningReadsPassByAndWritesDoNotFill) {
  write(makePost("p", "text"));
  const std::uint64_t bypasses = cache::CountCache().bypasses;
  cache::SetCacheListening(false);
  cache::SetCacheListening(false);  // already passed by: no second count
  EXPECT_EQ(cache::CountCache().bypasses, bypasses + 1);
  EXPECT_EQ(cached("p"), nullptr);
  write(makePost("q", "text"));
  EXPECT_EQ(cache::Recall("q").expired, nullptr);

  cache::SetCacheListening(true);  // starts empty
  EXPECT_EQ(cached("p"), nullptr);
  EXPECT_EQ(cached("q"), nullptr);
  write(makePost("q", "text"));
  EXPECT_NE(cached("q"), nullptr);
}

TEST_F(SharedCacheTest, WritesAreAnnouncedAndADoubtfulOneDropsItsEntry) {
  std::string name("a b\0\n\xff", 6);
  write(makePost(name, "text"));
  cache::AnnounceWrite(name);
  cache::DoubtWrite(name);
  EXPECT_EQ(cached(name), nullptr);
  EXPECT_EQ(announced, (std::vector<std::string>{name, name}));
}

// A read of the table as the store makes it after a miss: recalled first, then loaded.
SharedPost readTable(
    const std::string& name, const std::string& content, void (*between)() = [] {}) {
  auto recalled = cache::Recall(name);
  if (!recalled.ReadsTable()) return recalled.fresh;
  between();
  return cache::Renew(recalled, makePost(name, content));
}

// What comes between a read's recall and its result decides whether its text is cached.
TEST_F(SharedCacheTest, AReadThatMissedFillsTheCacheOnlyWhenNothingDoubtfulCameAfterItBegan) {
  struct RaceCase {
    const char* what;
    void (*between)();        // after the recall, before the result
    const char* cachedAfter;  // nullptr: nothing
  };
  const RaceCase cases[] = {
      {"nothing", [] {}, "table"},
      {"the name forgotten", [] { cache::ForgetPost("race"); }, nullptr},
      {"listening lost and found again",
       [] {
         cache::SetCacheListening(false);
         cache::SetCacheListening(true);
       },
       nullptr},
      // The read may have found the text that this process's write replaced.
      {"a write of the name", [] { write(makePost("race", "written")); }, "written"},
      {"a write of the name, then the cache emptied by its limit",
       [] {
         write(makePost("race", "written"));
         for (int i = 0; i < 27; ++i) write(makePost("other-" + std::to_string(i), "text"));
       },
       nullptr},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    cache::ForgetPost("race");
    ASSERT_EQ(cache::Recall("race").read, cache::Recollection::Read::Fills);
    auto served = readTable("race", "table", test.between);
    EXPECT_EQ(served->Content, "table");
    auto entry = cached("race");
    if (test.cachedAfter == nullptr) {
      EXPECT_EQ(entry, nullptr);
    } else {
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->Content, test.cachedAfter);
    }
  }
}

TEST_F(SharedCacheTest, AFilledEntryIsSharedCountsFromTheReadsStartAndKeepsTheLimit) {
  // CACHE_MAP_LIMIT is 25: the cache is emptied when a fill finds more entries than that.
  for (int i = 0; i < 26; ++i) readTable("n" + std::to_string(i), "text");
  EXPECT_NE(cached("n0"), nullptr);
  readTable("last", "text");
  EXPECT_EQ(cached("n0"), nullptr);
  EXPECT_EQ(cached("n25"), nullptr);
  EXPECT_NE(cached("last"), nullptr);

  auto recalled = cache::Recall("p");
  fakeNow += 500ms;  // the read of the table
  auto first = cache::Renew(recalled, makePost("p", "text"));
  EXPECT_EQ(readTable("p", "text"), first);  // fresh: not read again
  auto concurrent = cache::Recall("q");
  readTable("q", "text");
  EXPECT_EQ(cache::Renew(concurrent, makePost("q", "text")), cached("q"));  // one copy

  fakeNow += kBound - 501ms;
  EXPECT_EQ(cached("p"), first);
  fakeNow += 1ms;
  EXPECT_EQ(cached("p"), nullptr);
}

// Once an entry is older than the bound less a second, its first reader renews
// it while everyone is still served it; past the bound nobody is.
TEST_F(SharedCacheTest, OneReaderRenewsAheadOfTimeAndNobodyIsServedPastTheBound) {
  using Read = cache::Recollection::Read;
  auto written = write(makePost("p", "text"));
  fakeNow += kBound - 1001ms;
  EXPECT_EQ(cache::Recall("p").read, Read::Plain);

  fakeNow += 1ms;
  auto renewal = cache::Recall("p");
  EXPECT_EQ(renewal.fresh, written);
  EXPECT_EQ(renewal.read, Read::Renews);
  EXPECT_TRUE(renewal.ReadsTable());
  for (int i = 0; i < 100; ++i) {
    auto other = cache::Recall("p");
    ASSERT_EQ(other.fresh, written);
    ASSERT_FALSE(other.ReadsTable());
  }

  // The renewal is slow: past the bound the others read the table themselves.
  fakeNow += 1000ms;
  auto late = cache::Recall("p");
  EXPECT_EQ(late.fresh, nullptr);
  EXPECT_EQ(late.read, Read::Plain);
  EXPECT_EQ(cache::Renew(late, makePost("p", "text"))->Content, "text");

  EXPECT_EQ(cache::Renew(renewal, makePost("p", "text")), written);
  fakeNow += kBound - 2001ms;  // counted from the renewal's start
  auto next = cache::Recall("p");
  EXPECT_EQ(next.fresh, written);
  EXPECT_EQ(next.read, Read::Plain);
  fakeNow += 1ms;
  EXPECT_EQ(cache::Recall("p").read, Read::Renews) << "the next renewal";
}

TEST_F(SharedCacheTest, AFailedRenewalLetsTheNextReaderRenewOrDropsAPostNoLongerThere) {
  using Read = cache::Recollection::Read;
  auto written = write(makePost("p", "text"));
  fakeNow += kBound - 1000ms;
  auto renewal = cache::Recall("p");
  ASSERT_EQ(renewal.read, Read::Renews);
  cache::Unrenewed(renewal, false);
  renewal = cache::Recall("p");
  EXPECT_EQ(renewal.read, Read::Renews);
  EXPECT_EQ(renewal.fresh, written);

  cache::Unrenewed(renewal, true);
  EXPECT_EQ(cache::Recall("p").read, Read::Fills);
}

TEST(ProcessCacheTest, ReadsNeverFillIt) {
  ::setenv("CACHE_MAP_LIMIT", "25", 1);
  cache::ShareCache(std::nullopt);
  auto recalled = cache::Recall("unwritten");
  EXPECT_EQ(recalled.read, cache::Recollection::Read::Plain);
  EXPECT_TRUE(recalled.ReadsTable());
  cache::Renew(recalled, makePost("unwritten", "text"));
  EXPECT_EQ(cache::Recall("unwritten").fresh, nullptr);
}

TEST(ProcessCacheTest, KnowsNoBoundListeningOrDoubt) {
  ::setenv("CACHE_MAP_LIMIT", "25", 1);
  cache::ShareCache(std::nullopt);
  cache::SetCacheListening(false);
  auto ticket = cache::TakeCacheTicket("p");
  cache::SetCacheListening(true);
  cache::Remember(makePost("p", "text"), ticket);
  cache::DoubtWrite("p");
  cache::AnnounceWrite("p");
  auto recalled = cache::Recall("p");
  ASSERT_NE(recalled.fresh, nullptr);
  EXPECT_EQ(recalled.fresh->Content, "text");
}

}  // namespace
