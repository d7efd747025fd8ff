#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "harness.h"
#include "support/redis_server.h"

namespace {

e2e::Response writePost(const std::string& name, const std::string& content) {
  e2e::Multipart form = e2e::MultipartBody({{"name", name}, {"content", content}});
  return e2e::Request("POST", "/api/post", {{"Content-Type", form.contentType}}, form.body);
}

// The name travels in a multipart body although the method is GET.
e2e::Response readPost(const std::string& name) {
  e2e::Multipart form = e2e::MultipartBody({{"name", name}});
  return e2e::Request("GET", "/api/post", {{"Content-Type", form.contentType}}, form.body);
}

// The TCP ports the process listens on, from its sockets and the kernel's tables.
std::set<int> listeningPorts(pid_t pid) {
  // The kernel's tables also list sockets of other processes, so this first collects the inodes of
  // the sockets that this process holds.
  std::set<std::string> inodes;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    // A descriptor can be closed between the listing and this read; the error then leaves an empty
    // target, which is skipped.
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // For "socket:[12345]", 14 characters long, this skips the 8 before the number and takes 14 -
    // 9 = 5, which drops the closing bracket.
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(e2e::ReadFile(table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The inode is the tenth field; the nine before it are read only to get there.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state != "0A" || !inodes.contains(inode)) continue;  // 0A: LISTEN
      // The port is the hexadecimal part after the last colon: 1F90 gives 8080. A port found in
      // both the IPv4 and the IPv6 table is one entry in the set.
      ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

class MetricsTest : public ::testing::Test {
 protected:
  MetricsTest() { e2e::Sql("DELETE FROM quillary.t_posts"); }
};

TEST_F(MetricsTest, TheOperatorsPortOpensOnlyWithTheSetting) {
  {
    e2e::Service plain({.unset = {"METRICS_ADDRESS"}});
    EXPECT_EQ(listeningPorts(plain.Pid()), std::set<int>{8080});
  }
  e2e::Service watched({.env = {{"METRICS_ADDRESS", e2e::kMetricsAddress}}});
  EXPECT_EQ(listeningPorts(watched.Pid()), (std::set<int>{8080, e2e::kMetricsPort}));
  // Only the two paths, and the public port's routes stay as they were.
  EXPECT_EQ(e2e::OperatorGet("/api/health").status, 404);
  EXPECT_EQ(e2e::OperatorGet("/metrics?x=1").status, 200);
  EXPECT_EQ(e2e::Get("/metrics").body.find("# TYPE"), std::string::npos);  // a post's page
  EXPECT_EQ(e2e::Get("/api/health").status, 200);
}

TEST_F(MetricsTest, AnAddressThatCannotBeListenedOnEndsStartUpWithStatusOne) {
  // Someone else holds the port.
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;  // earlier tests' connections to the port may linger
  ::setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(e2e::kMetricsPort);
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  for (const std::string& address : {e2e::kMetricsAddress, std::string("192.0.2.1:9464")}) {
    SCOPED_TRACE(address);
    e2e::Service service({.env = {{"METRICS_ADDRESS", address}}, .waitUntilListening = false});
    EXPECT_EQ(service.WaitForExit(), 1);
    std::string error = service.Stderr();
    EXPECT_TRUE(error.starts_with("METRICS_ADDRESS " + address + ": ")) << error;
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
  }
  ::close(held);
}

// A value that is not host:port with a port from 1 to 65535 is a bad setting
// like any other (status 2), not a port the kernel makes of it.
TEST_F(MetricsTest, AnAddressWithoutAPortEndsStartUpWithStatusTwo) {
  for (const std::string address : {"nonsense", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:99999",
                                    "127.0.0.1:94x", "127.0.0.1:-1"}) {
    SCOPED_TRACE(address);
    e2e::Service service({.env = {{"METRICS_ADDRESS", address}}, .waitUntilListening = false});
    EXPECT_EQ(service.WaitForExit(), 2);
    EXPECT_EQ(service.Stderr(),
              "METRICS_ADDRESS \"" + address + "\": not host:port with a port from 1 to 65535\n");
  }
}

TEST_F(MetricsTest, FiguresAfterAKnownSequenceAreExact) {
  e2e::Service service({.env = {{"METRICS_ADDRESS", e2e::kMetricsAddress}}});
  ASSERT_EQ(writePost("kept", "text").status, 200);  // a write; "kept" is cached
  ASSERT_EQ(readPost("kept").status, 200);           // two hits
  ASSERT_EQ(readPost("kept").status, 200);
  ASSERT_EQ(readPost("absent").status, 400);  // a miss: not found
  ASSERT_EQ(e2e::OperatorGet("/ready").body, "ready\n");

  e2e::StopMariaDb();
  e2e::Response failed = readPost("elsewhere");  // a miss: MySQL fails
  e2e::Response notReady = e2e::OperatorGet("/ready");
  e2e::Response cached = readPost("kept");  // a hit, served while MySQL is away
  e2e::StartMariaDb();
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(notReady.status, 503);
  EXPECT_TRUE(notReady.body.starts_with("not ready: MySQL: ")) << notReady.body;
  EXPECT_EQ(std::count(notReady.body.begin(), notReady.body.end(), '\n'), 1) << notReady.body;
  EXPECT_EQ(cached.status, 200);
  e2e::Response ready = e2e::OperatorGet("/ready");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready\n");

  // Six API requests so far; the window holds 150, so the 144th health check
  // from here on is the last that passes.
  for (int i = 0; i < 144; ++i) ASSERT_EQ(e2e::Get("/api/health").status, 200);
  ASSERT_EQ(e2e::Get("/api/health").status, 429);
  ASSERT_EQ(e2e::Get("/no/such/page").status, 404);

  e2e::Response scraped = e2e::OperatorGet("/metrics");
  ASSERT_EQ(scraped.status, 200);
  EXPECT_EQ(scraped.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& s = scraped.body;
  const std::pair<std::string, double> expected[] = {
      {R"(quillary_http_requests_total{route="/api/post",method="POST",code="200"})", 1},
      {R"(quillary_http_requests_total{route="/api/post",method="GET",code="200"})", 3},
      {R"(quillary_http_requests_total{route="/api/post",method="GET",code="400"})", 2},
      {R"(quillary_http_requests_total{route="/api/health",method="GET",code="200"})", 144},
      {R"(quillary_http_requests_total{route="/api/health",method="GET",code="429"})", 1},
      {R"(quillary_http_requests_total{route="none",method="GET",code="404"})", 1},
      {R"(quillary_http_request_duration_seconds_count{route="/api/post"})", 6},
      {R"(quillary_http_request_duration_seconds_bucket{route="/api/health",le="+Inf"})", 145},
      {R"(quillary_mysql_operations_total{operation="write",result="ok"})", 1},
      {R"(quillary_mysql_operations_total{operation="read",result="not_found"})", 1},
      {R"(quillary_mysql_operations_total{operation="read",result="error"})", 1},
      {R"(quillary_mysql_operations_total{operation="read",result="ok"})", 0},
      {"quillary_post_cache_hits_total", 3},
      {"quillary_post_cache_misses_total", 2},
      {"quillary_post_cache_entries", 1},
      {"quillary_post_cache_bytes", 8},  // "kept" and "text"
      {"quillary_post_cache_emptied_total", 0},
      {"quillary_ratelimit_refused_total", 1},
      {"quillary_ratelimit_clients", 1},
      {"quillary_connections_accepted_total", 153},  // the harness's check that it listens too
      {"quillary_mysql_connection_slots_in_use", 0},
  };
  for (const auto& [series, value] : expected) {
    EXPECT_EQ(e2e::Figure(s, series), value) << series;
  }
  const std::regex buildInfo(
      R"re(\nquillary_build_info\{version="[0-9]+\.[0-9]+\.[0-9]+",revision="([0-9a-f]+(-dirty)?|unknown)"\} 1\n)re");
  EXPECT_TRUE(std::regex_search(s, buildInfo)) << "the build's version and revision";
  // The buckets begin at 50 µs, below a health check on a quiet machine.
  double fastest = e2e::Figure(
      s, R"(quillary_http_request_duration_seconds_bucket{route="/api/health",le="0.00005"})");
  EXPECT_GE(fastest, 0);
  EXPECT_LE(fastest, 145);
  // Labels name patterns, never what a request asked for.
  EXPECT_EQ(s.find("kept\""), std::string::npos);
  EXPECT_EQ(s.find("/no/such"), std::string::npos);
  EXPECT_GT(e2e::Figure(s, "process_resident_memory_bytes"), 0);

  e2e::TempDir dir;
  e2e::WriteFile(dir.Path() + "/scrape.txt", s);
  e2e::CommandResult checked =
      e2e::Run({"sh", "-c", "promtool check metrics < " + dir.Path() + "/scrape.txt 2>&1"});
  EXPECT_EQ(checked.status, 0) << checked.output;
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// Waits until the scraped `series` reads `value`; its last reading.
double figureWhen(const std::string& series, double value, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  double read = e2e::Figure(e2e::OperatorGet("/metrics").body, series);
  while (read != value && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    read = e2e::Figure(e2e::OperatorGet("/metrics").body, series);
  }
  return read;
}

// The readiness gauge's value once a check has set it, polled until it is
// `value` or `timeout` has passed; NaN while no check has.
double readinessWhen(double value, std::chrono::milliseconds timeout) {
  const std::string series = R"(quillary_ready{dependency="mysql"} )";
  auto read = [&] {
    std::string scrape = e2e::OperatorGet("/metrics").body;
    auto at = scrape.find(series);
    if (at == std::string::npos) return std::numeric_limits<double>::quiet_NaN();
    return std::stod(scrape.substr(at + series.size()));
  };
  auto deadline = std::chrono::steady_clock::now() + timeout;
  double seen = read();
  while (seen != value && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    seen = read();
  }
  return seen;
}

TEST_F(MetricsTest, TheReadinessGaugeFollowsTheDatabaseWithoutAnyRequest) {
  e2e::Service service({.env = {{"METRICS_ADDRESS", e2e::kMetricsAddress}}});
  // Checked at once, then every 10 s: within 25 s of a change, with room.
  EXPECT_EQ(readinessWhen(1, 5s), 1);
  e2e::StopMariaDb();
  double down = readinessWhen(0, 25s);
  e2e::StartMariaDb();
  EXPECT_EQ(down, 0);
  EXPECT_EQ(readinessWhen(1, 25s), 1);
}

TEST_F(MetricsTest, WithRedisTheFiguresFollowItsLinksAndTheInstanceStaysReady) {
  testsupport::RedisServer redis;
  e2e::Service service(
      {.env = {{"METRICS_ADDRESS", e2e::kMetricsAddress},
               {"REDIS_URL", "redis://127.0.0.1:" + std::to_string(redis.Port())}}});
  // Once the cache hears the other instances' writes.
  ASSERT_EQ(figureWhen("quillary_post_cache_bypassed", 0), 0);
  ASSERT_EQ(writePost("shared", "text").status, 200);
  // Another instance writes the name.
  ASSERT_EQ(redis.Command({"PUBLISH", "quillary:posts", "elsewhere shared"}).integer, 1);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(e2e::Get("/api/health").status, 200);
  std::string before = e2e::OperatorGet("/metrics").body;
  EXPECT_EQ(e2e::Figure(before, R"(quillary_ratelimit_redis_calls_total{result="ok"})"), 3);
  EXPECT_EQ(e2e::Figure(before, R"(quillary_ratelimit_redis_call_duration_seconds_count)"), 3);
  EXPECT_EQ(e2e::Figure(before, "quillary_ratelimit_counting_in_redis"), 1);
  EXPECT_EQ(e2e::Figure(before, "quillary_ratelimit_fallbacks_total"), 0);
  EXPECT_EQ(e2e::Figure(before, "quillary_post_cache_invalidations_total"), 1);
  EXPECT_EQ(e2e::Figure(before, "quillary_post_cache_entries"), 0);
  EXPECT_EQ(e2e::Figure(before, "quillary_post_cache_bypassed"), 0);
  EXPECT_EQ(e2e::Figure(before, R"(quillary_ready{dependency="redis"})"), 1);

  redis.Pause();
  EXPECT_EQ(e2e::Get("/api/health").status, 200);  // counted in the process after the time-out
  std::string during = e2e::OperatorGet("/metrics").body;
  // Every request is still served, so the instance stays ready.
  e2e::Response ready = e2e::OperatorGet("/ready");
  redis.Resume();
  EXPECT_EQ(ready.status, 200) << ready.body;
  EXPECT_EQ(e2e::Figure(during, R"(quillary_ratelimit_redis_calls_total{result="timeout"})"), 1);
  EXPECT_EQ(e2e::Figure(during, "quillary_ratelimit_fallbacks_total"), 1);
  EXPECT_EQ(e2e::Figure(during, "quillary_ratelimit_counting_in_redis"), 0);

  // Once Redis answers, a counted request finds it again (it is tried once a second).
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  double counting = 0;
  while (counting != 1 && std::chrono::steady_clock::now() < deadline) {
    EXPECT_EQ(e2e::Get("/api/health").status, 200);
    counting =
        e2e::Figure(e2e::OperatorGet("/metrics").body, "quillary_ratelimit_counting_in_redis");
    if (counting != 1) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(counting, 1);
  EXPECT_EQ(e2e::OperatorGet("/ready").body, "ready\n");
}

}  // namespace
