// The service behind Debian's nginx, configured from the sites in deploy/nginx.
// nginx and the service both trust the loopback address 127.0.0.1: a test
// client there stands for an outer proxy that names the client, while one at
// 127.0.0.2 is an ordinary client that may send any header it likes.

#include <gtest/gtest.h>

#include <charconv>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

const e2e::ServiceOptions behindProxy = {.env = {{"TRUSTED_PROXIES", "127.0.0.1, ::1"}}};

e2e::Response exchange(e2e::Connection& connection, const std::string& method,
                       const std::string& target, const e2e::Headers& headers = {},
                       const std::string& body = {}) {
  connection.Send(e2e::RawRequest(method, target, headers, body));
  return connection.Read(method == "HEAD");
}

e2e::Response multipartRequest(e2e::Connection& connection, const std::string& method,
                               const std::string& target, const std::vector<e2e::Part>& parts) {
  auto form = e2e::MultipartBody(parts);
  return exchange(connection, method, target, {{"Content-Type", form.contentType}}, form.body);
}

// `size` bytes of varied text whose JSON form is the text itself: printable
// ASCII but for the characters JSON escapes, and characters of two to four bytes.
std::string jsonPlainText(std::size_t size) {
  static const std::vector<std::string> pieces = [] {
    std::vector<std::string> all = {"\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x8e\x89"};
    for (char c = ' '; c <= '~'; ++c) {
      if (std::string("\"\\<>&").find(c) == std::string::npos) all.emplace_back(1, c);
    }
    return all;
  }();
  std::mt19937 random(20261220);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string text;
  text.reserve(size);
  while (text.size() + 4 <= size) text += pieces[pick(random)];
  text.append(size - text.size(), 'z');
  return text;
}

bool loggedFrom(const std::string& log, const std::string& address, const std::string& path) {
  return std::regex_search(
      log, std::regex("\\| +" + std::regex_replace(address, std::regex("\\."), "\\.") +
                      " \\| GET +\"" + path + "\"\n"));
}

TEST(NginxTest, TheLongestPostIsWrittenAndReadByteForByte) {
  e2e::Sql("DELETE FROM quillary.t_posts");
  e2e::Nginx nginx("quillary.conf");
  const std::string text = jsonPlainText(16777200);
  {
    e2e::Service service(behindProxy);
    e2e::Connection client("127.0.0.1", nginx.Port(), "127.0.0.2");
    auto written =
        multipartRequest(client, "POST", "/api/post", {{"name", "longest"}, {"content", text}});
    EXPECT_EQ(written.status, 200);
    EXPECT_TRUE(written.body.ends_with(text + R"("}})")) << written.body.substr(0, 300);
    EXPECT_EQ(e2e::Sql("SELECT LENGTH(content) FROM quillary.t_posts WHERE name = 'longest'"),
              "16777200\n");
  }
  // A new process has an empty cache: the text comes from the table.
  e2e::Service service(behindProxy);
  e2e::Connection client("127.0.0.1", nginx.Port(), "127.0.0.2");
  auto read = multipartRequest(client, "GET", "/api/post", {{"name", "longest"}});
  EXPECT_EQ(read.status, 200);
  EXPECT_TRUE(read.body == R"({"name":"longest","content":")" + text + R"("})")
      << "the text read back differs; it begins " << read.body.substr(0, 200);
  auto tooLong =
      multipartRequest(client, "POST", "/api/post",
                       {{"name", "longest"}, {"content", text + std::string(2048, 'z')}});
  EXPECT_EQ(tooLong.status, 400);

  // A body of unknown length goes on in chunks as it arrives.
  auto form = e2e::MultipartBody({{"name", "chunked"}, {"content", text}});
  std::string chunks;
  for (std::size_t at = 0; at < form.body.size(); at += 1 << 20) {
    std::string piece = form.body.substr(at, 1 << 20);
    char size[16];
    auto end = std::to_chars(size, size + sizeof size, piece.size(), 16).ptr;
    chunks.append(size, end).append("\r\n").append(piece).append("\r\n");
  }
  chunks += "0\r\n\r\n";
  auto streamed =
      exchange(client, "POST", "/api/post",
               {{"Content-Type", form.contentType}, {"Transfer-Encoding", "chunked"}}, chunks);
  EXPECT_EQ(streamed.status, 200);
  EXPECT_TRUE(streamed.body.ends_with(text + R"("}})")) << streamed.body.substr(0, 300);
}

// A request refused before its body was read, while nginx is still sending
// that body: the service reads the rest before it closes, so nginx gets the
// answer instead of a reset (which it would turn into a 502).
TEST(NginxTest, ARateLimitedLongPostGetsItsAnswer) {
  e2e::Nginx nginx("quillary.conf");
  e2e::Service service(behindProxy);
  e2e::Connection client("127.0.0.1", nginx.Port(), "127.0.0.2");
  for (int i = 0; i < 150; ++i) {
    ASSERT_EQ(exchange(client, "GET", "/api/health").status, 200) << i;
  }
  auto refused = multipartRequest(client, "POST", "/api/post",
                                  {{"name", "refused"}, {"content", std::string(16000000, 'x')}});
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "Limit exceeded");
}

TEST(NginxTest, TheAccessLogShowsTheClientThatNginxForwarded) {
  e2e::Nginx nginx("quillary.conf");
  e2e::Service service(behindProxy);
  {
    e2e::Connection client("127.0.0.1", nginx.Port(), "127.0.0.2");
    EXPECT_EQ(exchange(client, "GET", "/api/health").status, 200);
    EXPECT_EQ(exchange(client, "GET", "/first-page").status, 200);
  }
  {
    e2e::Connection outerProxy("127.0.0.1", nginx.Port());
    EXPECT_EQ(
        exchange(outerProxy, "GET", "/second-page", {{"X-Forwarded-For", "203.0.113.7"}}).status,
        200);
  }
  std::string log = service.WaitForStdout(3);
  EXPECT_TRUE(loggedFrom(log, "127.0.0.2", "/api/health")) << log;
  EXPECT_TRUE(loggedFrom(log, "127.0.0.2", "/first-page")) << log;
  EXPECT_TRUE(loggedFrom(log, "203.0.113.7", "/second-page")) << log;
  EXPECT_EQ(log.find(" 127.0.0.1 |"), std::string::npos) << log;
}

TEST(NginxTest, ClientsAreCountedApartAndAForgedForwardedForCannotEscapeItsCounter) {
  e2e::Nginx nginx("quillary.conf");
  e2e::Service service(behindProxy);
  e2e::Connection outerProxy("127.0.0.1", nginx.Port());
  const e2e::Headers first = {{"X-Forwarded-For", "203.0.113.7"}};
  const e2e::Headers second = {{"X-Forwarded-For", "203.0.113.8"}};
  for (int i = 0; i < 150; ++i) {
    ASSERT_EQ(exchange(outerProxy, "GET", "/api/health", first).status, 200) << i;
  }
  auto refused = exchange(outerProxy, "GET", "/api/health", first);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "Limit exceeded");
  EXPECT_EQ(exchange(outerProxy, "GET", "/api/health", second).Header("X-Ratelimit-Remaining"),
            "149");

  // Whatever the client at 127.0.0.2 claims, nginx appends its real address,
  // and that is the one the service counts: also when it names the exhausted
  // client above, the loopback proxy, or a fresh address each time.
  e2e::Connection forger("127.0.0.1", nginx.Port(), "127.0.0.2");
  const std::vector<std::string> claims = {"203.0.113.7", "127.0.0.1", "203.0.113.7, 127.0.0.1",
                                           "junk"};
  for (int i = 0; i < 150; ++i) {
    std::string claim = i < 4 ? claims[i] : "198.51.100." + std::to_string(i);
    auto answer = exchange(forger, "GET", "/api/health",
                           {{"X-Forwarded-For", claim}, {"X-Real-IP", "198.51.100.1"}});
    ASSERT_EQ(answer.status, 200) << claim;
    ASSERT_EQ(answer.Header("X-Ratelimit-Remaining"), std::to_string(149 - i)) << claim;
  }
  EXPECT_EQ(exchange(forger, "GET", "/api/health", {{"X-Forwarded-For", "198.51.100.250"}}).status,
            429);
}

// The migration run is for operators on the instance's own port: the public
// sites answer 404 themselves, whatever the spelling of its path.
TEST(NginxTest, ThePublicSitesDoNotPassTheMigrationRunOn) {
  e2e::Service service(behindProxy);
  for (const auto& [site, paths] :
       {std::pair<std::string, std::vector<std::string>>{
            "quillary.conf", {"/api/test", "/api//test", "/api/%74est"}},
        {"quillary-prefix.conf", {"/notes/api/test", "/notes/api/%74est"}}}) {
    e2e::Nginx nginx(site);
    e2e::Connection client("127.0.0.1", nginx.Port(), "127.0.0.2");
    for (const std::string& path : paths) {
      auto answer = exchange(client, "POST", path);
      EXPECT_EQ(answer.status, 404) << site << " " << path << ": " << answer.body;
      EXPECT_EQ(answer.body.find("null"), std::string::npos) << site << " " << path;
    }
  }
  EXPECT_EQ(service.Stdout().find("/api/test"), std::string::npos) << "no request reached it";
}

TEST(NginxTest, UnderAPrefixRedirectsPagesAndStaticFilesKeepThePrefix) {
  e2e::Sql("DELETE FROM quillary.t_posts");
  e2e::Nginx nginx("quillary-prefix.conf");
  e2e::Service service(behindProxy);
  e2e::Connection client("127.0.0.1", nginx.Port(), "127.0.0.2");

  auto bare = exchange(client, "GET", "/notes");
  EXPECT_EQ(bare.status, 301);
  EXPECT_TRUE(bare.Header("Location")
                  .value_or("")
                  .ends_with(":" + std::to_string(nginx.Port()) + "/notes/"))
      << bare.Header("Location").value_or("");
  auto home = exchange(client, "GET", "/notes/");
  EXPECT_EQ(home.status, 200);
  EXPECT_NE(home.body.find("data-page=\"HomePage\""), std::string::npos);
  auto style = exchange(client, "GET", "/notes/static/quillary.css");
  EXPECT_EQ(style.status, 200);
  EXPECT_EQ(style.Header("Content-Type"), "text/css; charset=utf-8");

  // The service's trailing-slash redirects put the prefix in front.
  EXPECT_EQ(exchange(client, "GET", "/notes/a-post/?x=1").Header("Location"), "/notes/a-post?x=1");
  auto repeat = exchange(client, "POST", "/notes/api/post/");
  EXPECT_EQ(repeat.status, 307);
  EXPECT_EQ(repeat.Header("Location"), "/notes/api/post");

  // nginx decodes the path to take the prefix off and encodes it again.
  const std::string name = "a?b%c d+e#f\xc3\xa9";
  EXPECT_EQ(multipartRequest(client, "POST", "/notes/api/post",
                             {{"name", name}, {"content", "under the prefix"}})
                .status,
            200);
  auto page = exchange(client, "GET", "/notes/a%3Fb%25c%20d+e%23f%C3%A9");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(name), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("under the prefix</textarea>"), std::string::npos);
}

}  // namespace
