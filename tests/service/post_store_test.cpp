#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "controllers/post/cache.h"
#include "controllers/post/operation_counts.h"
#include "controllers/post/post.h"

namespace {

using controllers::post::OperationCounts;
using controllers::post::Post;
using controllers::post::PostKey;
using controllers::post::PostMap;
using controllers::post::PostStore;
using controllers::post::StoreError;
using controllers::post::WriteCondition;
using Operation = OperationCounts::Operation;

// The operations the store reported, in order.
class recordedCounts final : public OperationCounts {
 public:
  void Count(Operation operation, Result) override { operations.push_back(operation); }
  std::vector<Operation> operations;
};

// The store with the process's cache in front of a database that refuses every
// connection, the way a write whose answer was lost may still have reached the
// table: what a failed write leaves in the cache and tells the other instances.
class FailedWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing listens on port 1.
    ::setenv("MYSQL_URL", "127.0.0.1:1", 1);
    ::setenv("MYSQL_USER", "quillary", 1);
    ::unsetenv("MYSQL_PASSWORD");
    ::unsetenv("MYSQL_PASSWORD_FILE");
  }

  void share() {
    cache.ShareWithOthers(controllers::post::SharedCacheOptions{
        .announce = [this](std::string_view name) { announced.emplace_back(name); },
    });
    cache.SetListening(true);
  }

  // Caches "old" under the name as a write that the table took would.
  void cacheOld(const std::string& name) {
    auto post = std::make_shared<const Post>(Post{name, "old"});
    PostKey key(post->Name);
    cache.SettleWrite(key, cache.TakeTicket(key), post, controllers::post::WriteOutcome::Written);
    announced.clear();
  }

  std::string cachedText(const std::string& name) {
    auto recalled = cache.Recall(PostKey(name));
    return recalled.fresh ? recalled.fresh->Content : "<none>";
  }

  PostMap cache{[] { return 25; }};
  recordedCounts counts;
  PostStore store{cache, counts, {}};
  std::vector<std::string> announced;
};

TEST_F(FailedWriteTest, AWriteThatMayHaveReachedTheTableDropsTheSharedEntryAndIsTold) {
  share();
  const WriteCondition mustNotExist{.anyVersion = true, .unless = true};
  struct WriteCase {
    const char* what;
    std::expected<controllers::post::SharedPost, StoreError> (*write)(PostStore&,
                                                                      const WriteCondition&);
    Operation counted;
  };
  const WriteCase cases[] = {
      {"plain", [](PostStore& s, const WriteCondition&) { return s.Create("p", "new"); },
       Operation::Write},
      {"conditional",
       [](PostStore& s, const WriteCondition& c) { return s.CreateIf("p", "new", c); },
       Operation::ConditionalWrite},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    cacheOld("p");
    counts.operations.clear();
    auto written = test.write(store, mustNotExist);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, StoreError::Kind::Unavailable);
    EXPECT_EQ(cachedText("p"), "<none>");
    EXPECT_EQ(announced, std::vector<std::string>{"p"});
    EXPECT_EQ(counts.operations, std::vector<Operation>{test.counted});
  }
}

TEST_F(FailedWriteTest, TheProcessOnlyCacheKeepsItsEntry) {
  cacheOld("p");
  auto written = store.Create("p", "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, StoreError::Kind::Unavailable);
  EXPECT_EQ(cachedText("p"), "old");
}

// A write refused before the table is never counted, cached or told.
TEST_F(FailedWriteTest, ARefusedWriteTouchesNeitherTheTableNorTheCache) {
  share();
  cacheOld("p");
  struct RefusedCase {
    std::string name;
    std::string content;
    StoreError::Kind kind;
  };
  const RefusedCase cases[] = {
      {"", "text", StoreError::Kind::InvalidName},
      {std::string(257, 'p'), "text", StoreError::Kind::InvalidName},
      {"p", std::string(controllers::post::kMaxContentBytes + 1, 'x'),
       StoreError::Kind::ContentTooLong},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name.size());
    auto written = store.Create(test.name, test.content);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, test.kind);
  }
  EXPECT_EQ(cachedText("p"), "old");
  EXPECT_TRUE(announced.empty());
  EXPECT_TRUE(counts.operations.empty());
}

}  // namespace
