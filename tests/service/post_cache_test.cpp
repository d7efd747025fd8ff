#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controllers/post/cache.h"

namespace {

using controllers::post::CacheClock;
using controllers::post::Post;
using controllers::post::PostKey;
using controllers::post::PostMap;
using controllers::post::Recollection;
using controllers::post::SharedPost;
using controllers::post::StoreError;
using controllers::post::WriteOutcome;
using namespace std::chrono_literals;

constexpr auto kBound = 3000ms;
constexpr std::int32_t kLimit = 25;

CacheClock::time_point fakeNow{};
CacheClock::time_point readFakeNow() { return fakeNow; }

SharedPost makePost(const std::string& name, const std::string& content) {
  return std::make_shared<const Post>(Post{name, content});
}

// The cache limit the store hands in, fixed here.
PostMap limitedCache() {
  return PostMap([] { return kLimit; });
}

// A write as the store settles it, with the ticket taken before the table was written.
SharedPost settle(PostMap& cache, const SharedPost& post,
                  const controllers::post::CacheTicket& ticket,
                  WriteOutcome outcome = WriteOutcome::Written) {
  return cache.SettleWrite(PostKey(post->Name), ticket, post, outcome);
}

SharedPost writePost(PostMap& cache, const SharedPost& post) {
  return settle(cache, post, cache.TakeTicket(PostKey(post->Name)));
}

Recollection recall(PostMap& cache, const std::string& name) { return cache.Recall(PostKey(name)); }

// What a read of the table that began with `recalled` answers: the post
// loaded, or a failure of the read (NotFound: the post is gone).
SharedPost renew(PostMap& cache, const Recollection& recalled, const SharedPost& loaded) {
  return *cache.SettleRead(PostKey(loaded->Name), recalled, loaded);
}

void unrenewed(PostMap& cache, const std::string& name, const Recollection& recalled, bool gone) {
  (void)cache.SettleRead(
      PostKey(name), recalled,
      std::unexpected(StoreError{gone ? StoreError::Kind::NotFound : StoreError::Kind::Unavailable,
                                 "the read failed"}));
}

class SharedCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeNow = CacheClock::time_point{} + 1h;
    cache.ShareWithOthers(controllers::post::SharedCacheOptions{
        .bound = kBound,
        .announce = [this](std::string_view name) { announced.emplace_back(name); },
        .now = &readFakeNow,
    });
    cache.SetListening(true);
  }

  SharedPost write(const SharedPost& post) { return writePost(cache, post); }
  SharedPost cached(const std::string& name) { return recall(cache, name).fresh; }

  // A read of the table as the store makes it after a miss: recalled first, then loaded.
  SharedPost readTable(
      const std::string& name, const std::string& content,
      const std::function<void()>& between = [] {}) {
    auto recalled = recall(cache, name);
    if (!recalled.ReadsTable()) return recalled.fresh;
    between();
    return renew(cache, recalled, makePost(name, content));
  }

  PostMap cache = limitedCache();
  std::vector<std::string> announced;
};

// What comes between a write's ticket and its insertion decides whether its text is cached.
TEST_F(SharedCacheTest, AWriteIsCachedOnlyWhenNothingDoubtfulCameAfterItBegan) {
  struct RaceCase {
    const char* what;
    std::function<void()> between;  // after the ticket, before the insertion
    bool cachedAfter;
  };
  const std::vector<RaceCase> cases = {
      {"nothing", [] {}, true},
      {"the name forgotten", [this] { cache.Forget("race"); }, false},
      {"listening lost", [this] { cache.SetListening(false); }, false},
      {"listening lost and found again",
       [this] {
         cache.SetListening(false);
         cache.SetListening(true);
       },
       false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    cache.SetListening(true);
    write(makePost("race", "before"));
    ASSERT_NE(cached("race"), nullptr);

    auto ticket = cache.TakeTicket(PostKey("race"));
    test.between();
    cache.SetListening(true);
    auto kept = settle(cache, makePost("race", "after"), ticket);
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
  cache.Forget("p");
  EXPECT_EQ(cached("p"), nullptr);
  write(makePost("p", "two"));
  ASSERT_NE(cached("p"), nullptr);
  EXPECT_EQ(cached("p")->Content, "two");
}

TEST_F(SharedCacheTest, NoEntryIsServedOlderThanTheBoundCountedFromTheWritesStart) {
  auto ticket = cache.TakeTicket(PostKey("p"));
  fakeNow += 1000ms;  // the table is slow to answer
  settle(cache, makePost("p", "text"), ticket);
  fakeNow += kBound - 1001ms;
  EXPECT_NE(cached("p"), nullptr);
  fakeNow += 1ms;
  auto recalled = recall(cache, "p");
  EXPECT_EQ(recalled.fresh, nullptr);
  ASSERT_NE(recalled.expired, nullptr);
  EXPECT_EQ(recalled.expired->Content, "text");
}

// A read of the table renews an expired entry that still holds the table's text,
// as of the read's start, unless the name was forgotten while it read.
TEST_F(SharedCacheTest, ARenewalCountsFromTheReadsStartAndLosesToAForgetting) {
  auto written = write(makePost("p", "text"));
  fakeNow += kBound;

  auto recalled = recall(cache, "p");
  ASSERT_EQ(recalled.expired, written);
  fakeNow += 500ms;  // the read of the table
  auto served = renew(cache, recalled, makePost("p", "text"));
  EXPECT_EQ(served, written);  // the cache's one copy
  fakeNow += kBound - 501ms;
  EXPECT_EQ(cached("p"), written);
  fakeNow += 1ms;
  EXPECT_EQ(cached("p"), nullptr);

  recalled = recall(cache, "p");
  ASSERT_EQ(recalled.expired, written);
  cache.Forget("p");
  EXPECT_NE(renew(cache, recalled, makePost("p", "text")), written);
  EXPECT_EQ(recall(cache, "p").expired, nullptr);

  write(makePost("p", "text"));
  fakeNow += kBound;
  recalled = recall(cache, "p");
  written = recalled.expired;
  cache.Forget("p");
  write(makePost("p", "text"));  // a later write of this instance is cached again
  auto loaded = makePost("p", "text");
  EXPECT_EQ(renew(cache, recalled, loaded), loaded);
  ASSERT_NE(cached("p"), nullptr);
  EXPECT_NE(cached("p"), written);
}

TEST_F(SharedCacheTest, ARenewalThatFindsOtherTextInTheTableDropsTheEntry) {
  write(makePost("p", "old"));
  fakeNow += kBound;
  auto recalled = recall(cache, "p");
  auto loaded = makePost("p", "new");
  EXPECT_EQ(renew(cache, recalled, loaded), loaded);
  auto after = recall(cache, "p");
  EXPECT_EQ(after.fresh, nullptr);
  EXPECT_EQ(after.expired, nullptr);
}

TEST_F(SharedCacheTest, WhileNotListeningReadsPassByAndWritesDoNotFill) {
  write(makePost("p", "text"));
  const std::uint64_t bypasses = cache.Count().bypasses;
  cache.SetListening(false);
  cache.SetListening(false);  // already passed by: no second count
  EXPECT_EQ(cache.Count().bypasses, bypasses + 1);
  EXPECT_EQ(cached("p"), nullptr);
  write(makePost("q", "text"));
  EXPECT_EQ(recall(cache, "q").expired, nullptr);

  cache.SetListening(true);  // starts empty
  EXPECT_EQ(cached("p"), nullptr);
  EXPECT_EQ(cached("q"), nullptr);
  write(makePost("q", "text"));
  EXPECT_NE(cached("q"), nullptr);
}

TEST_F(SharedCacheTest, WritesAreAnnouncedAndADoubtfulOneDropsItsEntry) {
  std::string name("a b\0\n\xff", 6);
  write(makePost(name, "text"));
  settle(cache, makePost(name, "text"), cache.TakeTicket(PostKey(name)), WriteOutcome::Doubtful);
  EXPECT_EQ(cached(name), nullptr);
  EXPECT_EQ(announced, (std::vector<std::string>{name, name}));
}

// What comes between a read's recall and its result decides whether its text is cached.
TEST_F(SharedCacheTest, AReadThatMissedFillsTheCacheOnlyWhenNothingDoubtfulCameAfterItBegan) {
  struct RaceCase {
    const char* what;
    std::function<void()> between;  // after the recall, before the result
    const char* cachedAfter;        // nullptr: nothing
  };
  const std::vector<RaceCase> cases = {
      {"nothing", [] {}, "table"},
      {"the name forgotten", [this] { cache.Forget("race"); }, nullptr},
      {"listening lost and found again",
       [this] {
         cache.SetListening(false);
         cache.SetListening(true);
       },
       nullptr},
      // The read may have found the text that this process's write replaced.
      {"a write of the name", [this] { write(makePost("race", "written")); }, "written"},
      {"a write of the name, then the cache emptied by its limit",
       [this] {
         write(makePost("race", "written"));
         for (int i = 0; i < 27; ++i) write(makePost("other-" + std::to_string(i), "text"));
       },
       nullptr},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    cache.Forget("race");
    ASSERT_EQ(recall(cache, "race").read, Recollection::Read::Fills);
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
  // The limit is 25: the cache is emptied when a fill finds more entries than that.
  for (int i = 0; i < 26; ++i) readTable("n" + std::to_string(i), "text");
  EXPECT_NE(cached("n0"), nullptr);
  readTable("last", "text");
  EXPECT_EQ(cached("n0"), nullptr);
  EXPECT_EQ(cached("n25"), nullptr);
  EXPECT_NE(cached("last"), nullptr);

  auto recalled = recall(cache, "p");
  fakeNow += 500ms;  // the read of the table
  auto first = renew(cache, recalled, makePost("p", "text"));
  EXPECT_EQ(readTable("p", "text"), first);  // fresh: not read again
  auto concurrent = recall(cache, "q");
  readTable("q", "text");
  EXPECT_EQ(renew(cache, concurrent, makePost("q", "text")), cached("q"));  // one copy

  fakeNow += kBound - 501ms;
  EXPECT_EQ(cached("p"), first);
  fakeNow += 1ms;
  EXPECT_EQ(cached("p"), nullptr);
}

// Once an entry is older than the bound less a second, its first reader renews
// it while everyone is still served it; past the bound nobody is.
TEST_F(SharedCacheTest, OneReaderRenewsAheadOfTimeAndNobodyIsServedPastTheBound) {
  using Read = Recollection::Read;
  auto written = write(makePost("p", "text"));
  fakeNow += kBound - 1001ms;
  EXPECT_EQ(recall(cache, "p").read, Read::Plain);

  fakeNow += 1ms;
  auto renewal = recall(cache, "p");
  EXPECT_EQ(renewal.fresh, written);
  EXPECT_EQ(renewal.read, Read::Renews);
  EXPECT_TRUE(renewal.ReadsTable());
  for (int i = 0; i < 100; ++i) {
    auto other = recall(cache, "p");
    ASSERT_EQ(other.fresh, written);
    ASSERT_FALSE(other.ReadsTable());
  }

  // The renewal is slow: past the bound the others read the table themselves.
  fakeNow += 1000ms;
  auto late = recall(cache, "p");
  EXPECT_EQ(late.fresh, nullptr);
  EXPECT_EQ(late.read, Read::Plain);
  EXPECT_EQ(renew(cache, late, makePost("p", "text"))->Content, "text");

  EXPECT_EQ(renew(cache, renewal, makePost("p", "text")), written);
  fakeNow += kBound - 2001ms;  // counted from the renewal's start
  auto next = recall(cache, "p");
  EXPECT_EQ(next.fresh, written);
  EXPECT_EQ(next.read, Read::Plain);
  fakeNow += 1ms;
  EXPECT_EQ(recall(cache, "p").read, Read::Renews) << "the next renewal";
}

TEST_F(SharedCacheTest, AFailedRenewalLetsTheNextReaderRenewOrDropsAPostNoLongerThere) {
  using Read = Recollection::Read;
  auto written = write(makePost("p", "text"));
  fakeNow += kBound - 1000ms;
  auto renewal = recall(cache, "p");
  ASSERT_EQ(renewal.read, Read::Renews);
  unrenewed(cache, "p", renewal, false);
  renewal = recall(cache, "p");
  EXPECT_EQ(renewal.read, Read::Renews);
  EXPECT_EQ(renewal.fresh, written);

  unrenewed(cache, "p", renewal, true);
  EXPECT_EQ(recall(cache, "p").read, Read::Fills);
}

TEST(ProcessCacheTest, ReadsNeverFillIt) {
  PostMap cache = limitedCache();
  auto recalled = recall(cache, "unwritten");
  EXPECT_EQ(recalled.read, Recollection::Read::Plain);
  EXPECT_TRUE(recalled.ReadsTable());
  renew(cache, recalled, makePost("unwritten", "text"));
  EXPECT_EQ(recall(cache, "unwritten").fresh, nullptr);
}

TEST(ProcessCacheTest, KnowsNoBoundListeningOrDoubt) {
  PostMap cache = limitedCache();
  cache.SetListening(false);
  auto ticket = cache.TakeTicket(PostKey("p"));
  cache.SetListening(true);
  settle(cache, makePost("p", "text"), ticket);
  settle(cache, makePost("p", "text"), cache.TakeTicket(PostKey("p")), WriteOutcome::Doubtful);
  auto recalled = recall(cache, "p");
  ASSERT_NE(recalled.fresh, nullptr);
  EXPECT_EQ(recalled.fresh->Content, "text");
}

}  // namespace
