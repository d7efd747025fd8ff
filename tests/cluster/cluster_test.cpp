// Three instances behind nginx on a three-node Galera cluster and one Redis,
// each in a network namespace of its own (tests/cluster/cluster.sh brings them
// up around this program, which runs in the client's namespace). Instance N
// prefers database node N; nginx and the client are trusted proxies, so a
// request names the client the rate limit counts in X-Forwarded-For.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../e2e/harness.h"
#include "sqldb/nodes.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// No cached text is served longer than this after a write elsewhere was acknowledged.
constexpr auto kStalenessBound = 3000ms;
// The longest a request may wait on Redis before the instance goes on without it,
// with room for a loaded machine.
constexpr auto kRedisWaitBound = 1500ms;
// A write through an instance whose database node failed succeeds again within
// this, and then takes no longer than kPromptWrite (a connect time-out and more).
constexpr auto kFailOver = 15s;
constexpr auto kPromptWrite = 3s;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

const std::string nginx = env("QUILLARY_CLUSTER_NGINX");
const std::vector<std::string> instances = [] {
  std::vector<std::string> all;
  std::stringstream list(env("QUILLARY_CLUSTER_INSTANCES"));
  for (std::string one; std::getline(list, one, ',');) all.push_back(one);
  return all;
}();

// Acts on the parts through cluster.sh; fails the test when that fails.
std::string cluster(const std::vector<std::string>& args) {
  std::vector<std::string> command = {e2e::SourceDir() + "/tests/cluster/cluster.sh"};
  command.insert(command.end(), args.begin(), args.end());
  e2e::CommandResult result = e2e::Run(command);
  EXPECT_EQ(result.status, 0) << "cluster.sh failed:" << [&] {
    std::string all;
    for (const auto& arg : args) all += " " + arg;
    return all;
  }();
  return result.output;
}

// The table's rows whose name starts with `prefix`, read on node `node` once it
// has applied every write the cluster acknowledged.
std::map<std::string, std::string> rows(int node, const std::string& prefix) {
  std::string out = cluster({"sql", std::to_string(node),
                             "SET SESSION wsrep_sync_wait = 1; SELECT name, content FROM "
                             "quillary.t_posts WHERE name LIKE '" +
                                 prefix + "%'"});
  std::map<std::string, std::string> table;
  std::stringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto tab = line.find('\t');
    if (tab != std::string::npos) table[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return table;
}

// A client the rate limit has never seen, different for every call.
std::string freshClient() {
  static std::atomic<unsigned> next{0};
  unsigned n = next++;
  return "198." + std::to_string(18 + n / 65536) + "." + std::to_string(n / 256 % 256) + "." +
         std::to_string(n % 256);
}

// One answer, or status 0 with the reason when there was none.
struct Answer {
  int status = 0;
  std::string body;
  std::string etag;
  std::string remaining;
  std::string failure;
};

// One request on a connection of its own to "host:port", waiting up to `timeout`.
Answer ask(const std::string& hostPort, const std::string& request,
           std::chrono::milliseconds timeout = 30s) {
  Answer answer;
  auto colon = hostPort.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
  ::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &address.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    answer.failure = "connect: " + std::string(std::strerror(errno));
    ::close(fd);
    return answer;
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  auto deadline = Clock::now() + timeout;
  std::string bytes;
  bool atEnd = false;
  while (true) {
    if (auto response = testsupport::TakeResponse(bytes, false, atEnd)) {
      answer.status = response->status;
      answer.body = std::move(response->body);
      answer.etag = response->Header("ETag").value_or("");
      answer.remaining = response->Header("X-Ratelimit-Remaining").value_or("");
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (atEnd || left <= 0ms) {
      answer.failure = atEnd ? "connection closed without an answer" : "no answer in time";
      break;
    }
    pollfd poll{fd, POLLIN, 0};
    if (::poll(&poll, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[16384];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      atEnd = true;
      continue;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Every write a test made, what it sent and what it was answered, for the
// check at the test's end.
struct SentWrite {
  std::string name;
  std::string content;
  std::string ifMatch;
  Answer answer;
};

class Ledger {
 public:
  void Record(SentWrite write) {
    std::lock_guard lock(mutex_);
    writes_.push_back(std::move(write));
  }
  std::vector<SentWrite> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(writes_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<SentWrite> writes_;
};

Ledger ledger;

Answer write(const std::string& to, const std::string& name, const std::string& content,
             e2e::Headers headers = {}) {
  std::string ifMatch;
  for (const auto& [header, value] : headers) {
    if (header == "If-Match") ifMatch = value;
  }
  headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  headers.emplace_back("X-Forwarded-For", freshClient());
  Answer answer = ask(to, e2e::RawRequest("POST", "/api/post", headers,
                                          "name=" + e2e::FormEncode(name) +
                                              "&content=" + e2e::FormEncode(content)));
  ledger.Record({name, content, ifMatch, answer});
  return answer;
}

// The raw view: the text alone and its ETag, from the cache when it holds it.
Answer read(const std::string& from, const std::string& name) {
  return ask(from, e2e::RawRequest("GET", "/raw/" + name));
}

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Writers that each write new names, one after another, for as long as they run.
struct Write {
  std::string name;
  std::string content;
  Answer answer;
  Clock::time_point began;
  Clock::time_point ended;
};

class Writers {
 public:
  // `target` gives the address writer w sends to; `then`, when given, runs after
  // each acknowledged write (with the writer's number and the write).
  Writers(int count, const std::string& tag, std::function<std::string(int)> target,
          std::function<void(int, const Write&)> then = {})
      : done_(static_cast<std::size_t>(count)) {
    for (int w = 0; w < count; ++w) {
      threads_.emplace_back([this, w, tag, target, then] {
        for (int k = 0; !stop_; ++k) {
          Write one;
          one.name = tag + "-" + std::to_string(w) + "-" + std::to_string(k);
          one.content = "text of " + one.name;
          one.began = Clock::now();
          one.answer = write(target(w), one.name, one.content);
          one.ended = Clock::now();
          if (then && one.answer.status == 200) then(w, one);
          done_[static_cast<std::size_t>(w)].push_back(std::move(one));
          std::this_thread::sleep_for(20ms);
        }
      });
    }
  }
  ~Writers() { Stop(); }
  Writers(const Writers&) = delete;
  Writers& operator=(const Writers&) = delete;

  std::vector<Write> Stop() {
    stop_ = true;
    threads_.clear();
    std::vector<Write> all;
    for (auto& own : done_) std::move(own.begin(), own.end(), std::back_inserter(all));
    done_.clear();
    return all;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::vector<Write>> done_;
  std::vector<std::jthread> threads_;
};

// Every write answered 200 is in the table with its text.
void expectAcknowledgedWritesKept(const std::vector<Write>& writes, const std::string& tag) {
  auto table = rows(2, tag + "-");
  std::size_t acknowledged = 0;
  for (const auto& one : writes) {
    if (one.answer.status != 200) continue;
    ++acknowledged;
    auto row = table.find(one.name);
    EXPECT_TRUE(row != table.end() && row->second == one.content)
        << one.name << " was acknowledged but the table does not hold it";
  }
  std::cout << tag << ": " << writes.size() << " writes, " << acknowledged << " acknowledged\n";
  EXPECT_GT(acknowledged, 0u);
}

std::string instanceLog(int n) {
  return e2e::ReadFile(env("QUILLARY_CLUSTER_DIR") + "/app" + std::to_string(n) + "/stdout");
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Restarts instance n, so that it uses its own first database node again.
void restartInstance(int n) {
  cluster({"instance-kill", std::to_string(n)});
  cluster({"instance-start", std::to_string(n)});
}

// The kept versions of the names that start with `prefix`, read on node `node`
// once it has applied every acknowledged write: name to texts, and how many
// versions hold a text under another text's ETag.
struct KeptVersions {
  std::map<std::string, std::vector<std::string>> texts;
  int mistagged = 0;
};
KeptVersions versions(int node, const std::string& prefix) {
  KeptVersions kept;
  std::string out = cluster({"sql", std::to_string(node),
                             "SET SESSION wsrep_sync_wait = 1; SELECT name, content, etag = "
                             "CONCAT('\"', LEFT(SHA2(content, 256), 32), '\"') FROM "
                             "quillary.t_post_versions WHERE name LIKE '" +
                                 prefix + "%'"});
  std::stringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto first = line.find('\t');
    auto second = line.rfind('\t');
    if (first == std::string::npos || second == first) continue;
    kept.texts[line.substr(0, first)].push_back(line.substr(first + 1, second - first - 1));
    if (line.substr(second + 1) != "1") ++kept.mistagged;
  }
  return kept;
}

// What the check of a test's writes found.
struct Violations {
  int lost = 0;                 // answered 200, but neither the stored text nor a kept version
  int refusedButStored = 0;     // answered 4xx, yet stored or kept
  int doubleWinners = 0;        // two writes answered 200 with one If-Match and different texts
  int strangePrecondition = 0;  // an If-Match write answered 200 whose version was never stored
  int mistagged = 0;            // kept versions whose ETag is another text's
  int total() const {
    return lost + refusedButStored + doubleWinners + strangePrecondition + mistagged;
  }
};

// Checks every write of a test against the table and the history, as node 3
// holds them once it has applied every acknowledged write: each text answered
// 200 is its name's stored text or a kept version; each text refused with a
// 4xx (and not also sent by a write that was not refused) is neither; of the
// If-Match writes answered 200, no two name one version, and each names the
// version of a text answered 200 before; every kept version holds its ETag's text.
Violations checkWrites(const std::vector<SentWrite>& writes) {
  Violations found;
  if (writes.empty()) return found;
  auto stored = rows(3, "");
  KeptVersions kept = versions(3, "");
  found.mistagged = kept.mistagged;
  EXPECT_EQ(kept.mistagged, 0) << "kept versions hold a text under another text's ETag";
  auto holds = [&](const std::string& name, const std::string& content) {
    const auto& texts = kept.texts[name];
    auto row = stored.find(name);
    return (row != stored.end() && row->second == content) ||
           std::find(texts.begin(), texts.end(), content) != texts.end();
  };
  int reported = 0;
  auto violation = [&](int& count, const SentWrite& one, const std::string& what) {
    ++count;
    if (++reported <= 20) {
      ADD_FAILURE() << one.name << ": \"" << one.content << "\"" << what << " (answered "
                    << one.answer.status << " " << one.answer.body << one.answer.failure << ")";
    }
  };
  std::map<std::string, std::set<std::string>> notRefused;  // texts per name not refused
  std::map<std::string, std::set<std::string>> acknowledgedTags;
  for (const SentWrite& one : writes) {
    if (one.answer.status < 400 || one.answer.status > 499) {
      notRefused[one.name].insert(one.content);
    }
    if (one.answer.status == 200) acknowledgedTags[one.name].insert(one.answer.etag);
  }
  std::map<std::pair<std::string, std::string>, const SentWrite*> winnerOf;
  for (const SentWrite& one : writes) {
    int status = one.answer.status;
    if (status == 200) {
      if (!holds(one.name, one.content)) violation(found.lost, one, " is neither stored nor kept");
      if (one.ifMatch.empty()) continue;
      if (!acknowledgedTags[one.name].contains(one.ifMatch)) {
        violation(found.strangePrecondition, one, " won from " + one.ifMatch + ", never stored");
      }
      auto [at, first] = winnerOf.try_emplace({one.name, one.ifMatch}, &one);
      if (!first && at->second->content != one.content) {
        violation(found.doubleWinners, one,
                  " and \"" + at->second->content + "\" both won from " + one.ifMatch);
      }
    } else if (status >= 400 && status <= 499 && !notRefused[one.name].contains(one.content) &&
               holds(one.name, one.content)) {
      violation(found.refusedButStored, one, " was refused but is stored");
    }
  }
  return found;
}

// Each test's writes are checked when it ends, whatever it asserted itself.
class CheckedWrites : public ::testing::Test {
 protected:
  void SetUp() override { ledger.Take(); }
  void TearDown() override {
    auto writes = ledger.Take();
    Violations found = checkWrites(writes);
    std::cout << "checked " << writes.size() << " writes: acknowledged but gone " << found.lost
              << ", refused but stored " << found.refusedButStored << ", two If-Match winners "
              << found.doubleWinners << ", won from a version never stored "
              << found.strangePrecondition << ", versions under another text's ETag "
              << found.mistagged << "\n";
  }
};

class ClusterTest : public CheckedWrites {};

TEST_F(ClusterTest, EveryPartIsUpAndNginxSpreadsRequestsOverTheInstances) {
  ASSERT_EQ(instances.size(), 3u) << "run this program through tests/cluster/cluster.sh";
  for (int node = 1; node <= 3; ++node) {
    EXPECT_EQ(cluster({"sql", std::to_string(node), "SHOW STATUS LIKE 'wsrep_cluster_size'"}),
              "wsrep_cluster_size\t3\n");
  }
  for (int i = 0; i < 30; ++i) EXPECT_EQ(read(nginx, "spread-" + std::to_string(i)).status, 404);
  for (int n = 1; n <= 3; ++n) {
    EXPECT_GE(occurrences(instanceLog(n), "/raw/spread-"), 5u) << "instance " << n;
  }
}

TEST_F(ClusterTest, TheRateLimitCountsOneClientAcrossAllInstances) {
  const e2e::Headers client = {{"X-Forwarded-For", "203.0.113.50"}};
  std::vector<Answer> answers;
  for (int i = 0; i < 450; ++i) {
    answers.push_back(ask(nginx, e2e::RawRequest("GET", "/api/health", client)));
  }
  // Answer i passes with i + 1 requests counted, the same whichever instance counted it.
  int passed = 0;
  std::string firstWrong;
  for (int i = 0; i < 450; ++i) {
    const Answer& answer = answers[static_cast<std::size_t>(i)];
    if (answer.status != 429) ++passed;
    bool right = i < 150 ? answer.status == 200 && answer.remaining == std::to_string(149 - i)
                         : answer.status == 429;
    if (!right && firstWrong.empty()) {
      firstWrong = "answer " + std::to_string(i) + ": " + std::to_string(answer.status) + " with " +
                   answer.remaining + " remaining";
    }
  }
  EXPECT_EQ(firstWrong, "");
  EXPECT_EQ(passed, 150);
  // The requests went to every instance.
  for (int n = 1; n <= 3; ++n) {
    EXPECT_GE(occurrences(instanceLog(n), "203.0.113.50"), 100u) << "instance " << n;
  }
}

// An instance caches the texts written through it. For each name one instance
// writes the old text (and caches it), another writes the new one, and the
// third, which has nothing cached, reads it at once.
TEST_F(ClusterTest, AWriteThroughOneInstanceIsSeenThroughTheOthersAtOnceOrWithinTheBound) {
  std::vector<double> staleness;
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    const std::string name = "seen-" + std::to_string(i);
    const std::string& writer = instances[static_cast<std::size_t>(i % 3)];
    const std::string& cacher = instances[static_cast<std::size_t>((i + 1 + i / 3 % 2) % 3)];
    const std::string& other = instances[static_cast<std::size_t>((i + 2 - i / 3 % 2) % 3)];
    ASSERT_EQ(write(cacher, name, "old").status, 200);
    ASSERT_EQ(read(cacher, name).body, "old");
    ASSERT_EQ(write(writer, name, "new").status, 200);
    auto acknowledged = Clock::now();
    // A read that misses the cache sees every write acknowledged before it, on any node.
    EXPECT_EQ(read(other, name).body, "new") << "a read through " << other;
    Answer seen;
    while ((seen = read(cacher, name)).body != "new" &&
           Clock::now() - acknowledged < kStalenessBound + 2s) {
      ASSERT_EQ(seen.body, "old");
    }
    staleness.push_back(milliseconds(Clock::now() - acknowledged));
    ASSERT_EQ(seen.body, "new") << "still the old text after " << staleness.back() << " ms";
  }
  std::sort(staleness.begin(), staleness.end());
  auto at = [&](double q) {
    return staleness[std::min(staleness.size() - 1,
                              static_cast<std::size_t>(q * static_cast<double>(staleness.size())))];
  };
  std::cout << "staleness of " << staleness.size()
            << " cached reads after a write elsewhere (ms): p50 " << at(0.5) << ", p99 " << at(0.99)
            << ", max " << staleness.back() << "\n";
  EXPECT_LE(staleness.back(), milliseconds(kStalenessBound));
}

// The operators' port of instance n (1, 2 or 3).
std::string operatorsPort(int n) {
  const std::string& instance = instances[static_cast<std::size_t>(n - 1)];
  return instance.substr(0, instance.rfind(':')) + ":9100";
}

// Whether instance n sends its connections to database node `node` now.
bool usesNode(int n, int node) {
  Answer scrape = ask(operatorsPort(n), e2e::RawRequest("GET", "/metrics"));
  return e2e::Figure(scrape.body, "quillary_mysql_node_current{node=\"10.213.0.1" +
                                      std::to_string(node) + ":3306\"}") == 1;
}

// Polls `done` until it holds or `within` has passed; whether it held.
bool eventually(const std::function<bool()>& done, Clock::duration within) {
  auto deadline = Clock::now() + within;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

// How the database node that instance 1 uses fails, and how it comes back.
struct NodeFailure {
  const char* name;
  std::vector<std::string> fail;
  std::vector<std::vector<std::string>> recover;
};

void PrintTo(const NodeFailure& failure, std::ostream* out) { *out << failure.name; }

class NodeFailureTest : public CheckedWrites, public ::testing::WithParamInterface<NodeFailure> {};

TEST_P(NodeFailureTest, EveryAcknowledgedWriteIsKeptAndWritesGoOnWithinFifteenSeconds) {
  const NodeFailure& failure = GetParam();
  const std::string tag = std::string("node-") + failure.name;
  restartInstance(1);
  Writers writers(8, tag, [](int) { return instances[0]; });
  std::this_thread::sleep_for(2s);
  auto failed = Clock::now();
  cluster(failure.fail);
  std::this_thread::sleep_for(kFailOver + 4s);
  auto writes = writers.Stop();
  for (const auto& step : failure.recover) cluster(step);
  cluster({"node-wait", "1"});

  // From some moment on, at most kFailOver after the failure, every write
  // through the instance succeeds, none waiting longer than a connect time-out.
  expectAcknowledgedWritesKept(writes, tag);
  auto restored = failed;
  std::size_t after = 0;
  for (const auto& one : writes) {
    if (one.began < failed) continue;
    if (one.answer.status != 200 || one.ended - one.began > kPromptWrite) {
      restored = std::max(restored, one.ended);
    }
    if (one.began > failed + kFailOver) {
      ++after;
      EXPECT_EQ(one.answer.status, 200)
          << one.name << " began " << milliseconds(one.began - failed)
          << " ms after the node failed: " << one.answer.body << one.answer.failure;
    }
  }
  std::cout << failure.name << ": every write through the instance succeeds again "
            << milliseconds(restored - failed) << " ms after the node failed\n";
  EXPECT_LE(restored - failed, kFailOver);
  EXPECT_GT(after, 0u);

  // It wrote elsewhere meanwhile; a while after the node's last failure it
  // goes back to it.
  bool home = eventually(
      [&] {
        // Connections go to a node only when an operation makes them.
        write(instances[0], tag + "-home", "home");
        return usesNode(1, 1);
      },
      sqldb::kReturnHome + kFailOver - (Clock::now() - failed));
  std::cout << failure.name << ": back on its own node " << milliseconds(Clock::now() - failed)
            << " ms after it failed\n";
  EXPECT_TRUE(home);
}

INSTANTIATE_TEST_SUITE_P(
    ClusterTest, NodeFailureTest,
    ::testing::Values(NodeFailure{"killed", {"node-kill", "1"}, {{"node-start", "1"}}},
                      NodeFailure{
                          "isolated", {"node-isolate", "1", "on"}, {{"node-isolate", "1", "off"}}},
                      NodeFailure{"unreachable", {"link", "db1", "down"}, {{"link", "db1", "up"}}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(ClusterTest, TwoPlainWritesOfOneNameAtOnceThroughTwoNodesBothSucceed) {
  restartInstance(1);
  restartInstance(2);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "both-" + std::to_string(round);
    ASSERT_EQ(write(instances[2], name, "base").status, 200);
    for (const auto& instance : instances) ASSERT_EQ(read(instance, name).body, "base");
    std::latch start(2);
    Answer first;
    Answer second;
    {
      std::jthread a([&] {
        start.arrive_and_wait();
        first = write(instances[0], name, "first");
      });
      std::jthread b([&] {
        start.arrive_and_wait();
        second = write(instances[1], name, "second");
      });
    }
    EXPECT_EQ(first.status, 200) << first.body << first.failure;
    EXPECT_EQ(second.status, 200) << second.body << second.failure;
    std::string stored = rows(3, name)[name];
    EXPECT_TRUE(stored == "first" || stored == "second") << stored;
    // Every instance serves the stored text once the invalidations have come,
    // well before the staleness bound.
    for (const auto& instance : instances) {
      auto deadline = Clock::now() + 1s;
      std::string served;
      while ((served = read(instance, name).body) != stored && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
      EXPECT_EQ(served, stored) << instance;
    }
    if (HasFailure()) return;
  }
}

TEST_F(ClusterTest, OfTwoConditionalWritesFromOneVersionThroughTwoNodesExactlyOneWins) {
  restartInstance(1);
  restartInstance(2);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "match-" + std::to_string(round);
    Answer base = write(instances[2], name, "base");
    ASSERT_EQ(base.status, 200);
    ASSERT_FALSE(base.etag.empty());
    std::latch start(2);
    Answer first;
    Answer second;
    {
      std::jthread a([&] {
        start.arrive_and_wait();
        first = write(instances[0], name, "first", {{"If-Match", base.etag}});
      });
      std::jthread b([&] {
        start.arrive_and_wait();
        second = write(instances[1], name, "second", {{"If-Match", base.etag}});
      });
    }
    bool firstWon = first.status == 200;
    const Answer& winner = firstWon ? first : second;
    const Answer& loser = firstWon ? second : first;
    EXPECT_EQ(winner.status, 200) << first.status << " and " << second.status;
    EXPECT_EQ(loser.status, 412) << loser.body << loser.failure;
    EXPECT_EQ(loser.etag, winner.etag) << "the refused writer must get the winner's version";
    EXPECT_EQ(rows(3, name)[name], firstWon ? "first" : "second");
    if (HasFailure()) return;
  }
}

// A claim acknowledged through one instance binds every instance at once:
// the key is checked on the rows the cluster holds, never on a cached copy.
TEST_F(ClusterTest, AClaimThroughOneInstanceRefusesKeylessWritesThroughEveryOtherAtOnce) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "claimed-" + std::to_string(round);
    Answer base = write(instances[0], name, "base");
    ASSERT_EQ(base.status, 200) << base.body << base.failure;
    // Every instance caches the text it served.
    for (const auto& instance : instances) ASSERT_EQ(read(instance, name).body, "base");
    Answer claim = ask(instances[round % 3],
                       e2e::RawRequest("POST", "/api/claim",
                                       {{"Content-Type", "application/x-www-form-urlencoded"},
                                        {"If-Match", base.etag},
                                        {"X-Forwarded-For", freshClient()}},
                                       "name=" + e2e::FormEncode(name)));
    ASSERT_EQ(claim.status, 200) << claim.body << claim.failure;
    std::smatch key;
    ASSERT_TRUE(std::regex_search(claim.body, key, std::regex("\"key\":\"([0-9a-f]{64})\"")))
        << claim.body;
    for (const auto& instance : instances) {
      Answer refused = write(instance, name, "without the key through " + instance);
      EXPECT_EQ(refused.status, 403) << instance << ": " << refused.body << refused.failure;
    }
    EXPECT_EQ(rows(3, name)[name], "base");
    Answer keyed = write(instances[(round + 1) % 3], name, "with the key",
                         {{"Authorization", "Bearer " + key[1].str()}});
    EXPECT_EQ(keyed.status, 200) << keyed.body << keyed.failure;
    EXPECT_EQ(rows(3, name)[name], "with the key");
    if (HasFailure()) return;
  }
}

// Pairs of writes of one name at the same moment, through two instances on two
// nodes: both plain writes succeed, and one If-Match from a version wins.
TEST_F(ClusterTest, RacingWritesThroughTwoNodesKeepEveryAcknowledgedTextAndOneIfMatchWinner) {
  restartInstance(1);
  restartInstance(2);
  constexpr int kPairs = 1000;
  struct Pair {
    std::string name;
    Answer answers[2];
  };
  std::vector<Pair> plain(kPairs);
  std::vector<Pair> conditional(kPairs);
  auto text = [](const Pair& pair, int side) {
    return pair.name + (side == 0 ? " first" : " second");
  };
  for (int round = 0; round < kPairs; ++round) {
    for (bool ifMatch : {false, true}) {
      Pair& pair = (ifMatch ? conditional : plain)[static_cast<std::size_t>(round)];
      pair.name = (ifMatch ? "race-cas-" : "race-") + std::to_string(round);
      Answer base = write(instances[2], pair.name, "base");
      ASSERT_EQ(base.status, 200) << base.body << base.failure;
      e2e::Headers condition;
      if (ifMatch) condition = {{"If-Match", base.etag}};
      std::latch start(2);
      {
        std::jthread sides[2];
        for (int side = 0; side < 2; ++side) {
          sides[side] = std::jthread([&, side] {
            start.arrive_and_wait();
            pair.answers[side] = write(instances[static_cast<std::size_t>(side)], pair.name,
                                       text(pair, side), condition);
          });
        }
      }
    }
  }

  // What was stored is checked with every other test's writes; here, that
  // each plain write was answered 200 and each conditional pair had one winner.
  int notBoth = 0, doubleWinners = 0, noWinner = 0;
  for (const Pair& pair : plain) {
    for (const Answer& answer : pair.answers) {
      if (answer.status == 200) continue;
      ++notBoth;
      ADD_FAILURE() << pair.name << ": " << answer.status << " " << answer.body << answer.failure;
    }
  }
  for (const Pair& pair : conditional) {
    int won = (pair.answers[0].status == 200) + (pair.answers[1].status == 200);
    if (won == 1) continue;
    ++(won == 0 ? noWinner : doubleWinners);
    ADD_FAILURE() << pair.name << ": " << won << " of two writes from one version answered 200 ("
                  << pair.answers[0].status << pair.answers[0].failure << ", "
                  << pair.answers[1].status << pair.answers[1].failure << ")";
  }
  std::cout << "racing pairs: " << kPairs << " plain, " << kPairs << " conditional; plain not 200 "
            << notBoth << ", two If-Match winners " << doubleWinners << ", none " << noWinner
            << "\n";
}

TEST_F(ClusterTest, KillingAnInstanceUnderLoadLosesNoAcknowledgedWrite) {
  std::atomic<int> reads{0};
  std::mutex mutex;
  std::vector<std::string> badReads;
  auto readBack = [&](int, const Write& one) {
    Answer seen = read(nginx, one.name);
    ++reads;
    if (seen.status != 200 || seen.body != one.content) {
      std::lock_guard lock(mutex);
      badReads.push_back(one.name + ": " + std::to_string(seen.status) + " " + seen.body +
                         seen.failure);
    }
  };
  Writers writers(
      8, "killed-instance", [](int) { return nginx; }, readBack);
  std::this_thread::sleep_for(2s);
  cluster({"instance-kill", "3"});
  std::this_thread::sleep_for(5s);
  auto writes = writers.Stop();
  cluster({"instance-start", "3"});

  expectAcknowledgedWritesKept(writes, "killed-instance");
  int lost = 0;
  for (const auto& one : writes) {
    // nginx does not send a POST again that it had sent: one in flight on the
    // instance that died gets 502. Everything else is answered.
    if (one.answer.status == 502) ++lost;
    EXPECT_TRUE(one.answer.status == 200 || one.answer.status == 502)
        << one.name << ": " << one.answer.status << " " << one.answer.body << one.answer.failure;
  }
  EXPECT_LE(lost, 8);
  EXPECT_GT(reads, 0);
  EXPECT_TRUE(badReads.empty()) << badReads.size() << " reads failed, first " << badReads.front();
}

// Requests that need the database, through an instance cut off with its node
// from the two others: none is acknowledged, each is answered within about a
// connect time-out, and the instance says it is not ready. (The first waits
// until Galera has given up on the other nodes, and then for each of them.)
// Once the cut heals it writes again.
TEST_F(ClusterTest, AnInstanceCutOffWithItsNodeAnswersWithinAConnectTimeOutAndSaysNotReady) {
  constexpr auto kStepAside = 3s;  // the 2 s connect time-out, with room for a loaded machine
  restartInstance(1);
  ASSERT_EQ(write(instances[0], "minority-before", "before").status, 200);
  ASSERT_TRUE(usesNode(1, 1));
  cluster({"minority", "1", "on"});
  std::vector<Clock::duration> took;
  for (int i = 0; i < 12; ++i) {
    auto began = Clock::now();
    const std::string name = "minority-" + std::to_string(i);
    Answer answer = i % 2 == 0 ? write(instances[0], name, "while cut off")
                               : read(instances[0], name);  // a name no cache holds
    took.push_back(Clock::now() - began);
    EXPECT_NE(answer.status, 0) << name << ": " << answer.failure;
    if (i % 2 == 0) {
      EXPECT_NE(answer.status, 200) << name << " was acknowledged in a minority";
    }
  }
  Answer ready = ask(operatorsPort(1), e2e::RawRequest("GET", "/ready"));
  EXPECT_EQ(ready.status, 503) << ready.body;
  cluster({"minority", "1", "off"});
  cluster({"node-wait", "1"});

  EXPECT_LE(took.front(), kFailOver) << milliseconds(took.front()) << " ms";
  auto slowest = *std::max_element(took.begin() + 1, took.end());
  std::cout << "cut off: the first request took " << milliseconds(took.front())
            << " ms, the slowest of the others " << milliseconds(slowest) << " ms\n";
  EXPECT_LE(slowest, kStepAside);
  EXPECT_TRUE(eventually(
      [] { return write(instances[0], "minority-after", "after").status == 200; }, kFailOver));
  EXPECT_TRUE(eventually(
      [] { return ask(operatorsPort(1), e2e::RawRequest("GET", "/ready")).status == 200; },
      kFailOver));
}

// The whole-cluster restart as docs/cluster.md gives it: every node stopped (the
// last to stop is the most advanced), the most advanced found by its position
// and bootstrapped, the others joined. Every acknowledged write is still
// there (the check at the end), and every instance writes again.
TEST_F(ClusterTest, AWholeClusterRestartAsDocumentedKeepsEveryAcknowledgedWrite) {
  Writers writers(4, "restart", [](int) { return nginx; });
  std::this_thread::sleep_for(1s);
  cluster({"node-stop", "1"});
  std::this_thread::sleep_for(1s);
  cluster({"node-stop", "2"});
  std::this_thread::sleep_for(1s);
  auto writes = writers.Stop();
  cluster({"node-stop", "3"});

  long long position[4] = {};
  int mostAdvanced = 1;
  for (int node = 1; node <= 3; ++node) {
    position[node] = std::stoll(cluster({"node-position", std::to_string(node)}));
    if (position[node] > position[mostAdvanced]) mostAdvanced = node;
  }
  std::cout << "positions after the stop: " << position[1] << ", " << position[2] << ", "
            << position[3] << "\n";
  EXPECT_EQ(mostAdvanced, 3) << "the last node to stop took the last writes";
  cluster({"node-bootstrap", std::to_string(mostAdvanced)});
  for (int node = 1; node <= 3; ++node) {
    if (node != mostAdvanced) cluster({"node-join", std::to_string(node)});
  }
  for (int node = 1; node <= 3; ++node) cluster({"node-wait", std::to_string(node)});

  expectAcknowledgedWritesKept(writes, "restart");
  for (int n = 1; n <= 3; ++n) {
    EXPECT_TRUE(eventually(
        [n] {
          return write(instances[static_cast<std::size_t>(n - 1)],
                       "restart-after-" + std::to_string(n), "after")
                     .status == 200;
        },
        kFailOver))
        << "instance " << n;
  }
}

// Writers through all three instances while one node's link delays every
// packet by 50 to 200 ms each way: no request waits past 10 s, and nothing
// answered with an error is stored (the check at the end).
TEST_F(ClusterTest, WithOneNodesLinkDelayedNoRequestWaitsPastTenSeconds) {
  constexpr auto kLongestWait = 10s;
  // Twelve writers of new names, spread over the instances, for `window`.
  auto writeFor = [](const std::string& tag, Clock::duration window) {
    Writers writers(12, tag, [](int w) { return instances[static_cast<std::size_t>(w % 3)]; });
    std::this_thread::sleep_for(window);
    return writers.Stop();
  };
  std::vector<Write> before = writeFor("slow-before", 10s);
  cluster({"slow-link", "db2", "125+75U"});
  std::vector<Write> during = writeFor("slow-during", 20s);
  cluster({"slow-link", "db2", "off"});
  auto describe = [](const char* what, const std::vector<Write>& writes, Clock::duration window) {
    std::vector<double> took;
    std::map<int, int> statuses;
    for (const auto& one : writes) {
      took.push_back(milliseconds(one.ended - one.began));
      ++statuses[one.answer.status];
    }
    std::sort(took.begin(), took.end());
    std::cout << what << ": " << writes.size() << " writes, "
              << static_cast<double>(statuses[200]) / std::chrono::duration<double>(window).count()
              << " acknowledged a second; ms p50 " << took[took.size() / 2] << ", p99 "
              << took[took.size() * 99 / 100] << ", max " << took.back() << "; statuses";
    for (auto [status, count] : statuses) std::cout << " " << status << "x" << count;
    std::cout << "\n";
    return took.back();
  };
  describe("before", before, 10s);
  double slowest = describe("delayed", during, 20s);
  EXPECT_LE(slowest, milliseconds(kLongestWait));
}

// How Redis goes away for ten seconds, and how it comes back.
struct RedisOutage {
  const char* name;
  const char* stop;
  const char* resume;
};

void PrintTo(const RedisOutage& outage, std::ostream* out) { *out << outage.name; }

class RedisOutageTest : public CheckedWrites, public ::testing::WithParamInterface<RedisOutage> {};

TEST_P(RedisOutageTest, RequestsGoOnWithoutWaitingAndTheLimitHoldsPerInstance) {
  const RedisOutage& outage = GetParam();
  const std::string tag = std::string("redis-") + outage.name;
  const std::string name = tag + "-cached";
  ASSERT_EQ(write(instances[0], name, "before").status, 200);
  for (const auto& instance : instances) {
    Answer before = read(instance, name);
    ASSERT_EQ(before.body, "before") << instance << ": " << before.status << before.failure;
  }

  Writers writers(4, tag, [](int w) { return w % 2 == 0 ? nginx : instances[1]; });
  std::this_thread::sleep_for(1s);
  auto stopped = Clock::now();
  cluster({outage.stop});
  std::this_thread::sleep_for(2s);

  // A write while Redis is away, and the limit counted by one instance alone.
  Answer during = write(instances[0], name, "while away");
  EXPECT_EQ(during.status, 200) << during.body << during.failure;
  const e2e::Headers client = {
      {"X-Forwarded-For", std::string("203.0.113.") + (outage.name[0] == 'p' ? "61" : "62")}};
  int passed = 0;
  auto slowest = Clock::duration::zero();
  for (int i = 0; i < 160; ++i) {
    auto began = Clock::now();
    Answer answer = ask(instances[2], e2e::RawRequest("GET", "/api/health", client));
    slowest = std::max(slowest, Clock::now() - began);
    if (answer.status != 429) ++passed;
  }
  EXPECT_EQ(passed, 150);
  for (const auto& instance : instances) EXPECT_EQ(read(instance, name).body, "while away");

  std::this_thread::sleep_for(10s - (Clock::now() - stopped));
  cluster({outage.resume});
  for (const auto& instance : instances) EXPECT_EQ(read(instance, name).body, "while away");
  std::this_thread::sleep_for(2s);
  auto writes = writers.Stop();
  for (const auto& instance : instances) EXPECT_EQ(read(instance, name).body, "while away");

  expectAcknowledgedWritesKept(writes, tag);
  for (const auto& one : writes) {
    EXPECT_EQ(one.answer.status, 200) << one.name << ": " << one.answer.body << one.answer.failure;
    slowest = std::max(slowest, one.ended - one.began);
  }
  std::cout << outage.name << ": the slowest request took " << milliseconds(slowest) << " ms\n";
  EXPECT_LE(slowest, kRedisWaitBound);
}

INSTANTIATE_TEST_SUITE_P(ClusterTest, RedisOutageTest,
                         ::testing::Values(RedisOutage{"paused", "redis-pause", "redis-resume"},
                                           RedisOutage{"stopped", "redis-kill", "redis-start"}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
