/*
 * Checks the access log from its text helpers up to whole requests. The formatter tests pass a
 * duration or a filled AccessEntry straight to the formatting functions and compare the text they
 * return. The middleware tests put AccessLog in front of a router, serve requests over a fake
 * connection and read back what reached a captured descriptor. The last test opens a
 * pseudo-terminal, so that ShouldColor meets a real terminal as well as descriptors that are not
 * one.
 */
#include "web/middleware/access_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "../../support/fake_connection.h"
#include "../captured_fd.h"
#include "web/router.h"

namespace web {
namespace {

using namespace std::chrono_literals;

TEST(FormatLatency, UnitForms) {
  struct Case {
    std::chrono::nanoseconds latency;
    const char* expected;
  };
  // The rows sit on both sides of each change of unit: 999ns keeps its unit, 1us moves to the
  // next. Trailing zeros are dropped, so 12500ns reads 12.5µs, while 1s + 1ns needs all nine
  // decimals. From a minute on the fraction is cut, not rounded: 123s + 999ms is still 2m3s.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {850ns, "850ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {12500ns, "12.5\u00b5s"},
      {123456ns, "123.456\u00b5s"},
      {999999ns, "999.999\u00b5s"},
      {1ms, "1ms"},
      {1234567ns, "1.234567ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {59s + 999999999ns, "59.999999999s"},
      {60s, "1m0s"},
      {60s + 500ms, "1m0s"},  // over a minute: whole seconds only
      {123s, "2m3s"},
      {123s + 999ms, "2m3s"},
      {3600s, "1h0m0s"},
      {3723s + 1ns, "1h2m3s"},
      {100h + 1s, "100h0m1s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLatency(c.latency), c.expected) << c.latency.count() << "ns";
  }
}

// A fixed time lets whole lines be compared. Month, day, hour, minute and second are all single
// digits, so the expected text also proves the zero padding.
std::tm fixedTime() {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so the 2 below is March and prints as 03.
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  return t;
}

TEST(FormatAccessEntry, PlainEntry) {
  AccessEntry entry;
  entry.time = fixedTime();
  entry.status = 200;
  entry.latency = 123456ns;
  entry.clientAddress = "127.0.0.1";
  entry.method = "GET";
  entry.path = "/";
  // Latency is right-aligned in 13 columns and the address in 15. The µ takes two bytes but counts
  // as one column: the 9 characters of 123.456µs get 4 blanks of padding plus the separator.
  EXPECT_EQ(FormatAccessEntry(entry, false),
            "[QUILLARY] 2024/03/05 - 07:08:09 | 200 |     123.456\u00b5s |       127.0.0.1 |"
            " GET      \"/\"\n");
}

TEST(FormatAccessEntry, ColouredEntry) {
  AccessEntry entry;
  entry.time = fixedTime();
  entry.status = 404;
  entry.latency = 1500ms;
  entry.clientAddress = "";
  entry.method = "POST";
  entry.path = "/a b";
  entry.query = "x=%22";
  // The colour codes enclose the padding as well as the value. An empty address still fills its 15
  // columns, and the query follows the path after a question mark with its percent-encoding
  // untouched.
  EXPECT_EQ(FormatAccessEntry(entry, true),
            "[QUILLARY] 2024/03/05 - 07:08:09 |\x1b[90;43m 404 \x1b[0m|          1.5s |"
            "                 |\x1b[97;46m POST    \x1b[0m \"/a b?x=%22\"\n");
}

TEST(FormatAccessEntry, ColoursByStatusAndMethod) {
  struct Case {
    int status;
    const char* method;
    const char* statusColour;
    const char* methodColour;
  };
  // 299 and 499 are the upper ends of their ranges. A status below 200 is coloured like a 500, and
  // a method without a colour of its own gets the plain reset code.
  const Case cases[] = {
      {200, "GET", "[97;42m", "[97;44m"},    {299, "PUT", "[97;42m", "[90;43m"},
      {301, "DELETE", "[90;47m", "[97;41m"}, {499, "PATCH", "[90;43m", "[97;42m"},
      {500, "HEAD", "[97;41m", "[97;45m"},   {199, "OPTIONS", "[97;41m", "[90;47m"},
      {100, "PROPFIND", "[97;41m", "[0m"},
  };
  for (const Case& c : cases) {
    AccessEntry entry;
    entry.time = fixedTime();
    entry.status = c.status;
    entry.method = c.method;
    entry.path = "/";
    std::string line = FormatAccessEntry(entry, true);
    EXPECT_NE(line.find(std::string(" |\x1b") + c.statusColour + " " + std::to_string(c.status) +
                        " \x1b[0m| "),
              std::string::npos)
        << line;
    // The pattern stops after the method name because the padding behind it depends on the name's
    // length.
    EXPECT_NE(line.find(std::string(" |\x1b") + c.methodColour + " " + c.method), std::string::npos)
        << line;
  }
}

// Column widths are minimums: the 21-character address and the 8-letter method push the line wider
// instead of losing characters.
TEST(FormatAccessEntry, LongFieldsAreNotCutAndErrorsFollow) {
  std::vector<std::string> errors;
  for (int i = 1; i <= 10; ++i) errors.push_back("e" + std::to_string(i));
  AccessEntry entry;
  entry.time = fixedTime();
  entry.status = 200;
  entry.latency = 0ns;
  entry.clientAddress = "2001:db8:aaaa:bbbb::1";
  entry.method = "PROPFIND";
  entry.path = "/\"x\"\x01";
  // The entry holds only a pointer, so the vector has to outlive the formatting call.
  entry.errors = &errors;
  std::string text = FormatAccessEntry(entry, false);
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            "[QUILLARY] 2024/03/05 - 07:08:09 | 200 |            0s | 2001:db8:aaaa:bbbb::1 |"
            " PROPFIND  \"/\\\"x\\\"\\x01\"\n");
  EXPECT_NE(text.find("\nError #01: e1\nError #02: e2\n"), std::string::npos);
  // Error numbers start at 1 and are padded to two digits, so the tenth is #10.
  EXPECT_TRUE(text.ends_with("\nError #09: e9\nError #10: e10\n")) << text;
}

using testsupport::CapturedFd;

// Serves a GET of `target` as the server does, from [::1].
testsupport::Response serve(const Router& router, std::string target) {
  return testsupport::Serve(router, {.target = std::move(target), .remoteAddress = "[::1]:40000"});
}

TEST(AccessLog, LogsRoutedAndNotFoundRequests) {
  CapturedFd out;
  Router router;
  router.Use(AccessLog(false, out.Fd()));
  router.GET("/:post", [](Context& ctx) { ctx.Text(201, "made"); });

  // The path is logged decoded and then quoted, so %22 appears as an escaped quote and %01 as
  // \x01. The query is logged as it was sent, with %41 intact.
  serve(router, "/a%22b%01?q=%41");
  // The route takes a single path segment, so this request matches nothing and must still be
  // logged, as a 404.
  serve(router, "/a/b");

  std::string log = out.Text();
  const std::regex line(
      R"(\[QUILLARY\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| (\d{3}) \| +[0-9.]+(ns|µs|ms|s) \| {13}::1 \| GET {6}(.*)\n)");
  auto begin = std::sregex_iterator(log.begin(), log.end(), line);
  std::vector<std::pair<std::string, std::string>> entries;
  // Group 2 is only the latency's unit, so the quoted target is group 3.
  for (auto it = begin; it != std::sregex_iterator(); ++it)
    entries.emplace_back((*it)[1], (*it)[3]);
  ASSERT_EQ(entries.size(), 2u) << log;
  EXPECT_EQ(entries[0], std::make_pair(std::string("201"), std::string(R"("/a\"b\x01?q=%41")")));
  EXPECT_EQ(entries[1], std::make_pair(std::string("404"), std::string(R"("/a/b")")));
}

TEST(AccessLog, RedirectsAreNotLogged) {
  CapturedFd out;
  Router router;
  router.Use(AccessLog(false, out.Fd()));
  router.GET("/name", [](Context&) {});
  // The router answers the extra slash with a redirect of its own, and the empty capture shows
  // that the middleware did not log it.
  auto redirect = serve(router, "/name/");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(out.Text(), "");
}

// ShouldColor over a real terminal, with TERM restored afterwards.
class ShouldColorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // saved_ stays empty when TERM was not set, which tells TearDown to unset it again instead of
    // leaving an empty value.
    if (const char* term = getenv("TERM")) saved_ = term;
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    // The terminal side can be opened only after grantpt and unlockpt have succeeded on the
    // master.
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    terminal_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal_, 0);
  }
  void TearDown() override {
    if (saved_) {
      setenv("TERM", saved_->c_str(), 1);
    } else {
      unsetenv("TERM");
    }
    // googletest runs TearDown even after a failed assertion in SetUp. The descriptors start at
    // -1, so only those that were really opened are closed.
    if (terminal_ >= 0) close(terminal_);
    if (master_ >= 0) close(master_);
  }
  std::optional<std::string> saved_;
  int master_ = -1;
  int terminal_ = -1;
};

TEST_F(ShouldColorTest, OnlyForTerminalsThatAreNotDumb) {
  setenv("TERM", "xterm-256color", 1);
  EXPECT_TRUE(ShouldColor(terminal_));
  // A missing TERM does not rule colour out; only the value dumb does so here.
  unsetenv("TERM");
  EXPECT_TRUE(ShouldColor(terminal_));
  setenv("TERM", "dumb", 1);
  EXPECT_FALSE(ShouldColor(terminal_));

  // TERM goes back to a value that allows colour, so the refusals below can come only from the
  // kind of descriptor.
  setenv("TERM", "xterm-256color", 1);
  CapturedFd file;
  EXPECT_FALSE(ShouldColor(file.Fd()));
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  EXPECT_FALSE(ShouldColor(pipeFds[1]));
  close(pipeFds[0]);
  close(pipeFds[1]);
}

}  // namespace
}  // namespace web
