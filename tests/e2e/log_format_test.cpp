// LOG_FORMAT: the JSON lines a machine reads, the request id that ties a
// request's error lines to its access-log line, and the settings' errors.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/json/src.hpp>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

namespace json = boost::json;

const std::regex kUtcTime(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
const std::regex kMadeId("[0-9a-f]{32}");

// Each line of `text` as a JSON object; a line that does not parse as one
// fails the test.
std::vector<json::object> jsonLines(const std::string& text) {
  std::vector<json::object> objects;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    boost::system::error_code error;
    json::value value = json::parse(line, error);
    if (error || !value.is_object()) {
      ADD_FAILURE() << "not a JSON object: " << line;
      continue;
    }
    objects.push_back(value.as_object());
  }
  return objects;
}

std::string text(const json::object& line, const char* key) {
  const json::value* value = line.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : "";
}

// The access-log object of the request for `path`, or an empty one.
json::object accessLine(const std::vector<json::object>& lines, const std::string& path) {
  for (const json::object& line : lines) {
    if (text(line, "path") == path) return line;
  }
  ADD_FAILURE() << "no access-log line for " << path;
  return {};
}

TEST(JsonLogTest, EachRequestWritesOneObjectWithItsFields) {
  e2e::Service service({.env = {{"LOG_FORMAT", "json"}}});
  struct Case {
    std::string method;
    std::string target;
    std::string loggedPath;
    int status;
    std::string userAgent;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/health?probe=1", "/api/health?probe=1", 200, "probe/1.0"},
      {"GET", "/a/b", "/a/b", 404, ""},
      {"GET", "/x/a%22b%01c%20d%E2%82%AC",
       "/x/a\"b\x01"
       "c d\u20ac",
       404, "tab\there"},
      {"HEAD", "/api/posts", "/api/posts", 404, "curl/8"},  // no HEAD route; no body sent
  };
  std::vector<std::size_t> bodies;
  for (const Case& c : cases) {
    e2e::Headers headers;
    if (!c.userAgent.empty()) headers.emplace_back("User-Agent", c.userAgent);
    bodies.push_back(e2e::Request(c.method, c.target, headers).body.size());
  }
  std::vector<json::object> lines = jsonLines(service.WaitForStdout(cases.size()));
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].target);
    const json::object line = accessLine(lines, cases[i].loggedPath);
    EXPECT_TRUE(std::regex_match(text(line, "time"), kUtcTime)) << line;
    EXPECT_EQ(text(line, "method"), cases[i].method);
    ASSERT_TRUE(line.contains("status") && line.at("status").is_number()) << line;
    EXPECT_EQ(line.at("status").to_number<int>(), cases[i].status);
    ASSERT_TRUE(line.contains("bytes") && line.at("bytes").is_number()) << line;
    EXPECT_EQ(line.at("bytes").to_number<std::size_t>(), bodies[i]);
    ASSERT_TRUE(line.contains("duration") && line.at("duration").is_number()) << line;
    double duration = line.at("duration").to_number<double>();
    EXPECT_GT(duration, 0.0);
    EXPECT_LT(duration, 5.0);
    EXPECT_EQ(text(line, "client"), "127.0.0.1");
    EXPECT_TRUE(std::regex_match(text(line, "request_id"), kMadeId)) << line;
    EXPECT_EQ(text(line, "user_agent"), cases[i].userAgent);
  }
  EXPECT_EQ(service.Stderr(), "");
}

TEST(JsonLogTest, RequestIdComesOnlyFromTrustedProxiesAndWellFormed) {
  struct Case {
    std::string trusted;
    std::string given;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "7f3a9c-edge:42", true},
      {"127.0.0.1", std::string(128, 'a'), true},
      {"", "7f3a9c-edge:42", false},      // not from a trusted proxy
      {"127.0.0.1", "two words", false},  // a blank could split a log line's fields
      {"127.0.0.1", std::string(129, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trusted + " " + c.given);
    e2e::Service service({.env = {{"LOG_FORMAT", "json"}, {"TRUSTED_PROXIES", c.trusted}}});
    e2e::Get("/api/health", {{"X-Request-Id", c.given}});
    std::vector<json::object> lines = jsonLines(service.WaitForStdout(1));
    ASSERT_EQ(lines.size(), 1u);
    std::string id = text(lines[0], "request_id");
    if (c.taken) {
      EXPECT_EQ(id, c.given);
    } else {
      EXPECT_TRUE(std::regex_match(id, kMadeId)) << id;
    }
  }
}

// With the database refusing connections, a failed API write and a page that
// cannot be read each write an error line with the id of their access line,
// and the error names the refusal, not the client library's EINPROGRESS.
TEST(JsonLogTest, ErrorLinesCarryTheirRequestsId) {
  e2e::Service service({.env = {{"LOG_FORMAT", "json"}, {"MYSQL_URL", "127.0.0.1:1"}}});
  ASSERT_EQ(e2e::PostForm("/api/post", "name=tied&content=x").status, 400);
  ASSERT_EQ(e2e::Get("/unreadable").status, 200);
  std::vector<json::object> out = jsonLines(service.WaitForStdout(3));
  ASSERT_EQ(out.size(), 3u);
  const json::object& error = out[0];  // the API's error line comes before its access line
  EXPECT_EQ(text(error, "level"), "error");
  EXPECT_TRUE(std::regex_match(text(error, "time"), kUtcTime)) << error;
  EXPECT_NE(text(error, "message").find("(111: Connection refused)"), std::string::npos) << error;
  EXPECT_EQ(text(error, "request_id"), text(accessLine(out, "/api/post"), "request_id"));

  std::vector<json::object> err = jsonLines(service.Stderr());
  ASSERT_EQ(err.size(), 1u) << service.Stderr();
  EXPECT_EQ(text(err[0], "level"), "error");
  EXPECT_NE(text(err[0], "message").find("Connection refused"), std::string::npos) << err[0];
  EXPECT_EQ(text(err[0], "request_id"), text(accessLine(out, "/unreadable"), "request_id"));
}

// An exception's entry is one object too, its stack trace a string in it.
TEST(JsonLogTest, RecoveryEntryCarriesItsRequestsId) {
  // A working directory whose parent has no migration directory: the
  // migration run cannot be set up and throws.
  e2e::TempDir dir;
  const std::filesystem::path work = std::filesystem::path(dir.Path()) / "app";
  std::filesystem::create_directories(work);
  std::filesystem::copy(e2e::SourceDir() + "/src/templates", work / "templates",
                        std::filesystem::copy_options::recursive);
  e2e::Service service({.workdir = work.string(), .env = {{"LOG_FORMAT", "json"}}});
  ASSERT_EQ(e2e::Request("POST", "/api/test").status, 500);
  std::vector<json::object> out = jsonLines(service.WaitForStdout(1));
  std::vector<json::object> err = jsonLines(service.Stderr());
  ASSERT_EQ(err.size(), 1u) << service.Stderr();
  EXPECT_EQ(text(err[0], "level"), "error");
  EXPECT_NE(text(err[0], "message").find("no such file or directory"), std::string::npos) << err[0];
  EXPECT_FALSE(text(err[0], "stack").empty()) << err[0];
  EXPECT_EQ(text(err[0], "request_id"), text(accessLine(out, "/api/test"), "request_id"));
}

// The text lines stay as they were (the access-log line itself is checked in
// logging_test.cpp); only the read-failure line, which has a place for it,
// names the request.
TEST(TextLogTest, ErrorLinesKeepTheirFormAndNameTheRefusal) {
  e2e::Service service({.env = {{"MYSQL_URL", "127.0.0.1:1"}, {"TRUSTED_PROXIES", "127.0.0.1"}}});
  ASSERT_EQ(e2e::PostForm("/api/post", "name=tied&content=x").status, 400);
  ASSERT_EQ(e2e::Get("/unreadable", {{"X-Request-Id", "edge-17"}}).status, 200);
  std::string out = service.WaitForStdout(3);
  EXPECT_TRUE(
      out.starts_with("Error dial tcp 127.0.0.1:1: Can't connect to server on "
                      "'127.0.0.1' (111: Connection refused)\n[QUILLARY] "))
      << out;
  EXPECT_TRUE(std::regex_search(
      service.Stderr(), std::regex(R"(^\d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} Error .*)"
                                   R"(\(111: Connection refused\) \(request edge-17\)\n$)")))
      << service.Stderr();
}

TEST(LogFormatSettingTest, AnUnknownValueStopsStartUp) {
  e2e::Service service({.env = {{"LOG_FORMAT", "JSON"}}, .waitUntilListening = false});
  EXPECT_EQ(service.WaitForExit(), 2);
  EXPECT_TRUE(service.Stderr().starts_with("LOG_FORMAT: ")) << service.Stderr();
}

}  // namespace
