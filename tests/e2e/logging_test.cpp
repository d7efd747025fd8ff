/*
 * Runs the real service and checks what it writes to standard output and error, and which client
 * address it logs. A test sends requests over loopback, then calls WaitForStdout with the number
 * of lines it expects, which allows for lines that arrive after the answer. The output is searched
 * with a pattern that logLine builds from the status, address, method and quoted path.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "harness.h"

namespace {

namespace fs = std::filesystem;

// The access-log line of one request, with colours off.
std::regex logLine(const std::string& status, const std::string& address, const std::string& method,
                   const std::string& quotedPath) {
  auto escape = [](const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  };
  // Date, time and duration vary from run to run, so only their shape is checked. The closing
  // newline pins the path to the end of its line.
  return std::regex(R"(\[QUILLARY\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \| )" + status +
                    R"( \| +[0-9.]+(ns|µs|ms|s) \| +)" + escape(address) + " \\| " +
                    escape(method) + " +" + escape(quotedPath) + "\n");
}

bool logged(const std::string& out, const std::regex& line) { return std::regex_search(out, line); }

TEST(AccessLogTest, EachRoutedOrNotFoundRequestLeavesOneLine) {
  e2e::Service service;
  EXPECT_EQ(service.Stdout(), "");  // a successful start prints nothing
  EXPECT_EQ(service.Stderr(), "");
  e2e::Get("/api/health?probe=1");
  e2e::Get("/a/b");
  e2e::Get("/name/");  // a redirect is not logged
  // Decoded, this path holds a quote, a control byte and a blank; the log escapes the first two
  // and keeps the blank.
  e2e::Get("/x/a%22b%01c%20d");
  std::string out = service.WaitForStdout(3);
  EXPECT_TRUE(logged(out, logLine("200", "127.0.0.1", "GET", "\"/api/health?probe=1\""))) << out;
  EXPECT_TRUE(logged(out, logLine("404", "127.0.0.1", "GET", "\"/a/b\""))) << out;
  EXPECT_TRUE(logged(out, logLine("404", "127.0.0.1", "GET", R"("/x/a\"b\x01c d")"))) << out;
  EXPECT_EQ(out.find("/name"), std::string::npos) << out;
  // WaitForStdout returns at three lines or more, so the exact number needs its own check.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
}

TEST(AccessLogTest, Ipv6ClientIsNamedInCompressedForm) {
  e2e::Service service;
  e2e::Connection connection("::1", 8080);
  connection.Send(e2e::RawRequest("GET", "/api/health"));
  EXPECT_EQ(connection.Read().status, 200);
  std::string out = service.WaitForStdout(1);
  EXPECT_TRUE(logged(out, logLine("200", "::1", "GET", "\"/api/health\""))) << out;
}

TEST(ClientAddressTest, ForwardingHeadersCountOnlyFromTrustedProxies) {
  {
    e2e::Service service;
    e2e::Get("/api/health", {{"X-Forwarded-For", "203.0.113.7"}});
    std::string out = service.WaitForStdout(1);
    EXPECT_TRUE(logged(out, logLine("200", "127.0.0.1", "GET", "\"/api/health\""))) << out;
  }
  {
    e2e::Service service({.env = {{"TRUSTED_PROXIES", "127.0.0.0/8, ::1"}}});
    e2e::Get("/api/health", {{"X-Forwarded-For", "203.0.113.7, 127.0.0.5"}});
    std::string out = service.WaitForStdout(1);
    EXPECT_TRUE(logged(out, logLine("200", "203.0.113.7", "GET", "\"/api/health\""))) << out;
  }
}

TEST(ClientAddressTest, UnparsableTrustedProxiesStopStartUp) {
  e2e::Service service(
      {.env = {{"TRUSTED_PROXIES", "10.0.0.0/8, not-a-network"}}, .waitUntilListening = false});
  // A time-out gives nullopt, which does not equal 2 and so fails as well.
  EXPECT_EQ(service.WaitForExit(), 2);
  EXPECT_NE(service.Stderr().find("not-a-network"), std::string::npos) << service.Stderr();
}

TEST(RecoveryTest, FailingRequestAnswers500AndTheServiceGoesOn) {
  // A working directory whose parent has no migration directory: the migration
  // run cannot be set up and throws.
  e2e::TempDir dir;
  fs::path work = fs::path(dir.Path()) / "app";
  fs::create_directories(work);
  fs::copy(e2e::SourceDir() + "/src/templates", work / "templates", fs::copy_options::recursive);
  e2e::Service service({.workdir = work.string()});

  auto failed = e2e::Request("POST", "/api/test");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "");
  EXPECT_EQ(failed.Header("X-Ratelimit-Limit"), "150");
  EXPECT_EQ(e2e::Get("/api/health").status, 200);

  std::string err = service.Stderr();
  EXPECT_TRUE(err.starts_with("\n\n\x1b[31m")) << err;
  EXPECT_NE(err.find("[Recovery] "), std::string::npos) << err;
  EXPECT_NE(err.find("no such file or directory"), std::string::npos) << err;
  std::string out = service.WaitForStdout(2);
  EXPECT_TRUE(logged(out, logLine("500", "127.0.0.1", "POST", "\"/api/test\""))) << out;
  EXPECT_TRUE(logged(out, logLine("200", "127.0.0.1", "GET", "\"/api/health\""))) << out;
}

}  // namespace
