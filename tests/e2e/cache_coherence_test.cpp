// The post cache of an instance beside others: the names written elsewhere
// reach it through a real Redis, and while Redis is away it reads MySQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "support/redis_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kHeard = "post cache: hearing other instances' writes through Redis";
constexpr const char* kDeaf = "post cache: not hearing other instances' writes through Redis";
constexpr auto kBound = 3000ms;
// An entry this near the bound is read again from the table by its first reader.
constexpr auto kRenewedAhead = 1000ms;

e2e::Response writePost(const std::string& name, const std::string& content) {
  auto form = e2e::MultipartBody({{"name", name}, {"content", content}});
  return e2e::Request("POST", "/api/post", {{"Content-Type", form.contentType}}, form.body);
}

// The text that a read of the name answers, through the raw view, which has no rate limit.
std::string readContent(const std::string& name) {
  auto read = e2e::Get("/raw/" + name);
  EXPECT_EQ(read.status, 200) << name;
  return read.body;
}

// Changes the row behind the instance's back.
void changeRow(const std::string& name, const std::string& content) {
  e2e::Sql("UPDATE quillary.t_posts SET content = '" + content + "' WHERE name = '" + name + "'");
}

std::size_t count(const std::string& text, const std::string& line) {
  std::size_t found = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++found;
  return found;
}

// Waits until the service's standard error holds `times` lines that begin with `line`.
bool waitForStderr(const e2e::Service& service, const std::string& line, std::size_t times,
                   std::chrono::milliseconds timeout = 5s) {
  auto deadline = Clock::now() + timeout;
  while (count(service.Stderr(), line) < times) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// How long until a read of the name answers `content`; a time-out is reported as `timeout`.
std::chrono::milliseconds untilRead(const std::string& name, const std::string& content,
                                    std::chrono::milliseconds timeout) {
  auto start = Clock::now();
  while (readContent(name) != content && Clock::now() - start < timeout) {
    std::this_thread::sleep_for(1ms);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

class CacheCoherenceTest : public ::testing::Test {
 protected:
  CacheCoherenceTest()
      : service({.env = {{"REDIS_URL", "redis://127.0.0.1:" + std::to_string(redis.Port())}}}) {
    e2e::Sql("DELETE FROM quillary.t_posts");
    EXPECT_TRUE(waitForStderr(service, kHeard, 1)) << service.Stderr();
  }

  testsupport::RedisServer redis;
  e2e::Service service;
};

TEST_F(CacheCoherenceTest, ANameToldOnTheChannelIsReadAgainFromTheTable) {
  // The instance hears its own write back and keeps its entry.
  auto ownWritten = Clock::now();
  ASSERT_EQ(writePost("own", "v1").status, 200);
  std::this_thread::sleep_for(200ms);
  changeRow("own", "v2");
  if (Clock::now() - ownWritten < kBound - kRenewedAhead - 500ms) {
    EXPECT_EQ(readContent("own"), "v1");
  }

  std::vector<std::chrono::milliseconds> staleness;
  for (int i = 0; i < 20; ++i) {
    std::string name = "post-" + std::to_string(i);
    auto written = Clock::now();
    ASSERT_EQ(writePost(name, "v1").status, 200);
    changeRow(name, "v2");
    bool quick = Clock::now() - written < kBound - kRenewedAhead - 500ms;
    if (quick) {
      EXPECT_EQ(readContent(name), "v1") << "served from the cache";
    }

    ASSERT_EQ(redis.Command({"PUBLISH", "quillary:posts", "- " + name}).integer, 1);
    auto took = untilRead(name, "v2", 2s);
    EXPECT_LT(took, 1s) << name;
    staleness.push_back(took);
  }
  std::sort(staleness.begin(), staleness.end());
  std::printf("published name to fresh read: median %lld ms, max %lld ms over %zu names\n",
              static_cast<long long>(staleness[staleness.size() / 2].count()),
              static_cast<long long>(staleness.back().count()), staleness.size());
  EXPECT_EQ(count(service.Stderr(), kDeaf), 0u) << service.Stderr();
}

TEST_F(CacheCoherenceTest, WhileRedisAnswersNothingReadsComeFromTheTable) {
  ASSERT_EQ(writePost("p", "v1").status, 200);
  changeRow("p", "v2");
  ASSERT_EQ(readContent("p"), "v1");

  redis.Pause();
  auto took = untilRead("p", "v2", 3s);
  EXPECT_LT(took, 2s);
  std::printf("Redis stopped to reads from the table: %lld ms\n",
              static_cast<long long>(took.count()));
  EXPECT_TRUE(waitForStderr(service, kDeaf, 1)) << service.Stderr();

  // Writes go on, and do not fill the cache.
  ASSERT_EQ(writePost("q", "v1").status, 200);
  changeRow("q", "v2");
  EXPECT_EQ(readContent("q"), "v2");

  redis.Resume();
  ASSERT_TRUE(waitForStderr(service, kHeard, 2)) << service.Stderr();
  EXPECT_EQ(count(service.Stderr(), kDeaf), 1u) << service.Stderr();
  ASSERT_EQ(writePost("r", "v1").status, 200);
  changeRow("r", "v2");
  EXPECT_EQ(readContent("r"), "v1") << "the cache is used again";
  EXPECT_EQ(readContent("p"), "v2");
}

// Beside other instances a read fills the cache: a post that only the table
// held is served, once read, from the cache until its name is told or the bound
// passes.
TEST_F(CacheCoherenceTest, APostReadOnceIsServedFromTheCache) {
  for (const char* name : {"told", "bounded"}) {
    e2e::Sql(std::string("INSERT INTO quillary.t_posts (name, content) VALUES ('") + name +
             "', 'v1')");
  }
  auto read = Clock::now();
  ASSERT_EQ(readContent("told"), "v1");
  ASSERT_EQ(readContent("bounded"), "v1");
  changeRow("told", "v2");
  changeRow("bounded", "v2");
  if (Clock::now() - read < 1s) {
    EXPECT_EQ(readContent("told"), "v1");
    EXPECT_EQ(readContent("bounded"), "v1");
  }

  ASSERT_EQ(redis.Command({"PUBLISH", "quillary:posts", "- told"}).integer, 1);
  EXPECT_LT(untilRead("told", "v2", 2s), 1s);

  if (Clock::now() - read < 1500ms) {
    EXPECT_EQ(readContent("bounded"), "v1") << "served from the cache";
  }
  untilRead("bounded", "v2", kBound + 1s);
  EXPECT_LE(Clock::now() - read, kBound + 100ms);
  EXPECT_EQ(readContent("bounded"), "v2");
}

// An entry older than the bound is read again from the table, which renews it
// when the table still holds its text.
TEST_F(CacheCoherenceTest, NoEntryIsServedOlderThanTheBound) {
  ASSERT_EQ(writePost("kept", "v1").status, 200);
  ASSERT_EQ(writePost("changed", "v1").status, 200);
  std::this_thread::sleep_for(kBound + 200ms);
  ASSERT_EQ(readContent("kept"), "v1");  // renewed
  changeRow("kept", "v2");
  changeRow("changed", "v2");
  EXPECT_EQ(readContent("kept"), "v1");
  EXPECT_EQ(readContent("changed"), "v2");
}

}  // namespace

// A delete leaves the shared cache at once, where the read before it put the post.
TEST_F(CacheCoherenceTest, ADeletedPostIsServedNoMore) {
  e2e::Sql("DELETE FROM quillary.t_edit_keys WHERE name = 'gone'");
  e2e::Sql("INSERT INTO quillary.t_posts (name, content) VALUES ('gone', 'v1')");
  ASSERT_EQ(readContent("gone"), "v1");
  auto claimed = e2e::Request("POST", "/api/claim",
                              {{"Content-Type", "application/x-www-form-urlencoded"},
                               {"If-Match", e2e::Get("/raw/gone").Header("ETag").value_or("")}},
                              "name=gone");
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  const std::string opening = "\"key\":\"";
  const std::string key = claimed.body.substr(claimed.body.find(opening) + opening.size(), 64);

  auto deleted = e2e::Request("DELETE", "/api/post?name=gone&history=drop",
                              {{"Authorization", "Bearer " + key}});
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(e2e::Get("/raw/gone").status, 404);
}
