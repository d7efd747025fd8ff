// The memory that answers nobody reads cost the service, read as its resident
// set from /proc: clients that ask for a long post and never read the answer
// must not each pin a copy of it, and the memory must go back to the system
// once they have gone.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

constexpr long kMiB = 1024L * 1024;
constexpr int kClients = 200;
constexpr std::size_t kPostBytes = 16777200;  // the longest text a post may hold

// The longest text, with bytes that HTML and JSON must escape among plain ones.
std::string longText() {
  const std::string line = "plain words, then <b>markup</b> & \"quotes\"\n";
  std::string text;
  text.reserve(kPostBytes);
  while (text.size() + line.size() <= kPostBytes) text += line;
  text.append(kPostBytes - text.size(), 'x');
  return text;
}

class AnswerMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<e2e::Service>();
    text_ = longText();
    e2e::Multipart form = e2e::MultipartBody({{"name", "long", {}}, {"content", text_, {}}});
    ASSERT_EQ(write(form, "127.0.0.1").status, 200);
    // "kept" holds the text as its latest version.
    for (const std::string& content : {text_, std::string("newer")}) {
      form = e2e::MultipartBody({{"name", "kept", {}}, {"content", content, {}}});
      ASSERT_EQ(write(form, "127.0.0.1").status, 200);
    }
    std::smatch number;
    std::string versions = e2e::Get("/api/post/versions?name=kept").body;
    ASSERT_TRUE(std::regex_search(versions, number, std::regex("\"version\":([0-9]+)")))
        << versions;
    keptVersion_ = number[1];
    if (uncached()) {
      // A new process has nothing cached, and alone it caches no reads.
      service_.reset();
      service_ = std::make_unique<e2e::Service>();
    }
    // Every kind of answer once, so that what a first request sets up is in the baseline.
    ASSERT_EQ(e2e::Get("/raw/long").body.size(), kPostBytes);
    ASSERT_EQ(e2e::Get("/long").status, 200);
    ASSERT_EQ(e2e::Get("/raw/kept?version=" + keptVersion_).body.size(), kPostBytes);
    rssBefore_ = static_cast<long>(service_->ResidentBytes());
    service_->ResetPeakMemory();
  }

  virtual bool uncached() const { return false; }

  static e2e::Response write(const e2e::Multipart& form, const std::string& source) {
    e2e::Connection connection("127.0.0.1", 8080, source);
    connection.Send(
        e2e::RawRequest("POST", "/api/post", {{"Content-Type", form.contentType}}, form.body));
    return connection.Read();
  }

  // A client that sends `request` and then reads nothing.
  static std::unique_ptr<e2e::Connection> nonReader(const std::string& request,
                                                    const std::string& source = {}) {
    auto connection = std::make_unique<e2e::Connection>("127.0.0.1", 8080, source);
    connection->Send(request);
    return connection;
  }

  // Waits until the resident set stops moving, then reports the peak growth.
  long settledPeakGrowth() const {
    long last = -1;
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      long now = static_cast<long>(service_->ResidentBytes());
      if (i >= 10 && std::labs(now - last) < kMiB) break;
      last = now;
    }
    return static_cast<long>(service_->PeakResidentBytes()) - rssBefore_;
  }

  // What the clients leave behind once they have gone: less than one copy of
  // the text, whatever their number (the fibers' stacks and the allocator's
  // small blocks of 200 connections stay, the long buffers do not).
  static constexpr long kLeftBehind = 16 * kMiB;

  // The resident set once the clients have gone, given a few seconds to fall.
  long residentAfterClose() const {
    long now = static_cast<long>(service_->ResidentBytes());
    for (int i = 0; i < 50 && now >= rssBefore_ + kLeftBehind; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      now = static_cast<long>(service_->ResidentBytes());
    }
    return now;
  }

  void expectBounded(const char* what, std::vector<std::unique_ptr<e2e::Connection>>& clients,
                     long mostGrowth = 1024 * kMiB) {
    long growth = settledPeakGrowth();
    clients.clear();
    long after = residentAfterClose();
    std::cout << what << ": start " << rssBefore_ / kMiB << " MiB, peak growth " << growth / kMiB
              << " MiB, after close " << after / kMiB << " MiB\n";
    EXPECT_TRUE(service_->Running());
    EXPECT_LT(growth, mostGrowth);
    EXPECT_LT(after - rssBefore_, kLeftBehind);
  }

  std::unique_ptr<e2e::Service> service_;
  std::string text_;
  std::string keptVersion_;
  long rssBefore_ = 0;
};

// The same text, not cached: the requests share one read of it, and one copy.
class UncachedAnswerMemoryTest : public AnswerMemoryTest {
 protected:
  bool uncached() const override { return true; }
  static constexpr long kOneCopyAndReads = 100 * kMiB;

  static std::string apiRead() {
    e2e::Multipart form = e2e::MultipartBody({{"name", "long", {}}});
    return e2e::RawRequest("GET", "/api/post", {{"Content-Type", form.contentType}}, form.body);
  }
};

TEST_F(UncachedAnswerMemoryTest, UnreadAnswersOfATextNotCachedShareOneCopy) {
  const std::vector<std::pair<const char*, std::string>> kinds = {
      {"raw view", e2e::RawRequest("GET", "/raw/long")},
      {"kept version", e2e::RawRequest("GET", "/raw/kept?version=" + keptVersion_)},
      {"post page", e2e::RawRequest("GET", "/long")},
      {"API read", apiRead()},
  };
  for (const auto& [what, request] : kinds) {
    SCOPED_TRACE(what);
    std::vector<std::unique_ptr<e2e::Connection>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(nonReader(request));
    expectBounded(what, clients, kOneCopyAndReads);
    service_->ResetPeakMemory();
  }
}

// Different texts, none of them cached: each is a copy of its own, and all of
// them together take no more than the 64 MiB that long texts may hold, plus
// what the reads of those that have room hold meanwhile.
TEST_F(UncachedAnswerMemoryTest, UnreadAnswersOfManyTextsStayWithinTheirBudget) {
  constexpr int kTexts = 32;  // 512 MiB of texts
  constexpr long kBudgetAndReads = (64 + 64 + 40) * kMiB;
  e2e::Sql(
      "REPLACE INTO quillary.t_posts (name, content) SELECT CONCAT('many', seq), "
      "CONCAT(LPAD(seq, 8, '0'), REPEAT('x', " +
      std::to_string(kPostBytes - 8) + ")) FROM quillary.seq_1_to_" + std::to_string(kTexts));
  std::vector<std::unique_ptr<e2e::Connection>> clients;
  for (int i = 0; i < kClients; ++i) {
    std::string name = "many" + std::to_string(i % kTexts + 1);
    clients.push_back(nonReader(e2e::RawRequest("GET", "/raw/" + name)));
  }
  expectBounded("different texts", clients, kBudgetAndReads);
  // Once those clients have gone, the room is theirs no more.
  EXPECT_EQ(e2e::Get("/raw/many7").body.size(), kPostBytes);
}

TEST_F(AnswerMemoryTest, UnreadRawViewsShareTheCachedText) {
  const std::string request = e2e::RawRequest("GET", "/raw/long");
  std::vector<std::unique_ptr<e2e::Connection>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(nonReader(request));
  expectBounded("raw view", clients);
}

TEST_F(AnswerMemoryTest, UnreadPostPagesShareTheCachedText) {
  const std::string request = e2e::RawRequest("GET", "/long");
  std::vector<std::unique_ptr<e2e::Connection>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(nonReader(request));
  expectBounded("post page", clients);
}

TEST_F(AnswerMemoryTest, UnreadWriteAnswersShareTheStoredText) {
  e2e::Multipart form = e2e::MultipartBody({{"name", "long", {}}, {"content", text_, {}}});
  const std::string request =
      e2e::RawRequest("POST", "/api/post", {{"Content-Type", form.contentType}}, form.body);
  std::vector<std::unique_ptr<e2e::Connection>> clients;
  // Two client addresses keep the writes within each one's rate limit.
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(nonReader(request, i % 2 == 0 ? "127.0.0.2" : "127.0.0.3"));
  }
  expectBounded("writes", clients);
}

}  // namespace
