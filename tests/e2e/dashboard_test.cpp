// The shipped Grafana dashboard against a live scrape: a real Prometheus
// scrapes the service (with Redis and a list of nodes, so that every figure
// the dashboard shows exists), and promtool runs each of the dashboard's
// queries on it. A query with a misspelt figure or label finds nothing, and
// one that does not parse fails. Skipped where Prometheus is not installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <boost/json/src.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "support/redis_server.h"

namespace {

namespace json = boost::json;

// Prometheus scraping the operators' port every second, with its data in `dir`.
class Prometheus {
 public:
  explicit Prometheus(const std::string& dir)
      : address_("127.0.0.1:" + std::to_string(testsupport::RedisServer::FreePort())) {
    e2e::WriteFile(dir + "/prometheus.yml",
                   "global:\n  scrape_interval: 1s\n"
                   "scrape_configs:\n  - job_name: quillary\n"
                   "    static_configs:\n      - targets: ['" +
                       e2e::kMetricsAddress + "']\n");
    std::vector<std::string> arguments = {"prometheus", "--config.file=" + dir + "/prometheus.yml",
                                          "--storage.tsdb.path=" + dir + "/data",
                                          "--web.listen-address=" + address_, "--log.level=warn"};
    pid_ = ::fork();
    if (pid_ == 0) {
      int log = ::open((dir + "/prometheus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(log, 1);
      ::dup2(log, 2);
      std::vector<char*> argv;
      for (std::string& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      ::execvp("prometheus", argv.data());
      ::_exit(127);
    }
  }
  ~Prometheus() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Prometheus(const Prometheus&) = delete;
  Prometheus& operator=(const Prometheus&) = delete;

  // The answer of promtool's instant query: the list of series found, or a
  // JSON null when promtool failed (a query that does not parse).
  json::value Query(const std::string& expression) const {
    e2e::CommandResult result =
        e2e::Run({"promtool", "query", "instant", "-o", "json", "http://" + address_, expression});
    if (result.status != 0) return nullptr;
    boost::system::error_code error;
    json::value found = json::parse(result.output, error);
    return error ? json::value(nullptr) : found;
  }

  // Waits until `samples` scrapes of the service have been stored.
  bool WaitForScrapes(int samples) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      json::value found = Query("count_over_time(up{job=\"quillary\"}[1m])");
      if (found.is_array() && !found.as_array().empty()) {
        const json::value& value = found.as_array()[0].at("value").as_array()[1];
        if (std::stod(std::string(value.as_string())) >= samples) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

 private:
  std::string address_;
  pid_t pid_ = -1;
};

// The dashboard's query with Grafana's variables as a dashboard showing all
// instances over a short range sets them.
std::string resolved(std::string expression) {
  expression = std::regex_replace(expression, std::regex(R"(\$__rate_interval)"), "5s");
  return std::regex_replace(expression, std::regex(R"(\$instance)"), ".*");
}

e2e::Response post(const std::string& method, const std::string& name,
                   const std::string& content = {}) {
  std::vector<e2e::Part> parts = {{"name", name}};
  if (method == "POST") parts.push_back({"content", content});
  e2e::Multipart form = e2e::MultipartBody(parts);
  return e2e::Request(method, "/api/post", {{"Content-Type", form.contentType}}, form.body);
}

TEST(DashboardTest, EveryQueryFindsFiguresInALiveScrape) {
  if (e2e::Run({"sh", "-c", "command -v prometheus && command -v promtool"}).status != 0) {
    GTEST_SKIP() << "prometheus or promtool is not installed: skipped";
  }
  json::value dashboard =
      json::parse(e2e::ReadFile(e2e::SourceDir() + "/deploy/grafana/quillary.json"));
  testsupport::RedisServer redis;
  const char* database = std::getenv("MYSQL_URL");
  ASSERT_NE(database, nullptr);
  e2e::Service service({.env = {{"METRICS_ADDRESS", e2e::kMetricsAddress},
                                {"REDIS_URL", "redis://127.0.0.1:" + std::to_string(redis.Port())},
                                // A first node that refuses: the list's figures, and a move.
                                {"MYSQL_URL", std::string("127.0.0.1:1,") + database}}});
  ASSERT_EQ(post("POST", "dashboard", "shown").status, 200);
  ASSERT_EQ(post("GET", "dashboard").status, 200);
  ASSERT_EQ(post("GET", "no-such-post").status, 400);
  ASSERT_EQ(e2e::Get("/dashboard").status, 200);

  e2e::TempDir dir;
  Prometheus prometheus(dir.Path());
  ASSERT_TRUE(prometheus.WaitForScrapes(3)) << e2e::ReadFile(dir.Path() + "/prometheus.log");

  std::vector<std::string> queries;
  for (const json::value& panel : dashboard.at("panels").as_array()) {
    const json::value* targets = panel.as_object().if_contains("targets");
    if (targets == nullptr) continue;
    for (const json::value& target : targets->as_array()) {
      queries.emplace_back(target.at("expr").as_string());
    }
  }
  // The instance variable's label_values(figure, label) as the query Grafana makes of it.
  for (const json::value& variable : dashboard.at("templating").at("list").as_array()) {
    std::smatch parts;
    std::string definition(
        variable.as_object().contains("definition") ? variable.at("definition").as_string() : "");
    if (std::regex_match(definition, parts, std::regex(R"(label_values\((\w+), *(\w+)\))"))) {
      queries.push_back("count by (" + parts[2].str() + ") (" + parts[1].str() + ")");
    }
  }
  ASSERT_FALSE(queries.empty());
  for (const std::string& query : queries) {
    json::value found = prometheus.Query(resolved(query));
    if (!found.is_array()) {
      ADD_FAILURE() << "promtool cannot run: " << resolved(query);
      continue;
    }
    EXPECT_FALSE(found.as_array().empty()) << "finds nothing: " << resolved(query);
  }
}

}  // namespace
