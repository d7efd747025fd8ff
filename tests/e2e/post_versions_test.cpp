// The version of a post's text, as the raw view shows it and as a write with
// If-Match or If-None-Match is checked against.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "harness.h"

namespace {

// SHA-256("hello") begins 2cf24dba5fb0a30e26e83b2ac5b9e29e.
const std::string kHelloVersion = "\"2cf24dba5fb0a30e26e83b2ac5b9e29e\"";
// The body of every write refused with 412, whichever of the two headers caused it.
const std::string kChanged =
    R"({"error":"the post has been changed since that version","message":"There has been an error processing your request"})";

e2e::Response writePost(const std::string& name, const std::string& content,
                        e2e::Headers headers = {}) {
  auto form = e2e::MultipartBody({{"name", name}, {"content", content}});
  headers.emplace_back("Content-Type", form.contentType);
  return e2e::Request("POST", "/api/post", headers, form.body);
}

// A missing post and an empty one both give "", which the checks on "fresh" below rely on.
std::string stored(const std::string& name) {
  std::string out = e2e::Sql("SELECT content FROM quillary.t_posts WHERE name = '" + name + "'");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class PostVersionsTest : public ::testing::Test {
 protected:
  // Empties the posts alone. These tests look at current texts, so rows left in the history do not
  // matter to them.
  PostVersionsTest() { e2e::Sql("DELETE FROM quillary.t_posts"); }
};

TEST_F(PostVersionsTest, RawViewAnswersTheTextWithItsVersion) {
  e2e::Service service;
  auto written = writePost("hello", "hello");
  ASSERT_EQ(written.status, 200);
  // The write's own answer already carries the tag, so a client can make its next conditional
  // write without reading the post again.
  EXPECT_EQ(written.Header("ETag"), kHelloVersion);

  auto raw = e2e::Get("/raw/hello");
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(raw.Header("Content-Disposition"),
            "inline; filename=\"hello\"; filename*=UTF-8''hello");
  EXPECT_EQ(raw.Header("ETag"), kHelloVersion);
  EXPECT_EQ(raw.body, "hello");
  // A page route: the rate limiter does not count it.
  EXPECT_FALSE(raw.Has("X-Ratelimit-Limit"));

  // The page embeds the same version.
  EXPECT_NE(
      e2e::Get("/hello").body.find("data-version=\"&#34;2cf24dba5fb0a30e26e83b2ac5b9e29e&#34;\""),
      std::string::npos);

  auto head = e2e::Request("HEAD", "/raw/hello");
  EXPECT_EQ(head.status, 200);
  // HEAD reports the length and tag of the text, 5 bytes for "hello", but sends no body.
  EXPECT_EQ(head.Header("Content-Length"), "5");
  EXPECT_EQ(head.Header("ETag"), kHelloVersion);
  EXPECT_EQ(head.body, "");

  // Bytes come back exactly as stored: CR LF, a NUL, bytes that are not UTF-8.
  const std::string bytes = std::string("a\r\nb\0c\xff\n", 8);
  // The string was built with an explicit length of 8, since without it the text would end at the
  // NUL after "b".
  ASSERT_EQ(writePost("bytes", bytes).status, 200);
  EXPECT_EQ(e2e::Get("/raw/bytes").body, bytes);
  EXPECT_NE(e2e::Get("/raw/bytes").Header("ETag"), kHelloVersion);
}

TEST_F(PostVersionsTest, RawViewRevalidatesAndDownloads) {
  e2e::Service service;
  // Puts together what a header cannot carry as it is: letters outside ASCII, quotes and a
  // backslash.
  const std::string name = "Grüße \"x\"\\.txt";
  ASSERT_EQ(writePost(name, "hello").status, 200);
  const std::string path = "/raw/Gr%C3%BC%C3%9Fe%20%22x%22%5C.txt";

  // If-None-Match is compared weakly, so the W/ form matches too. One matching tag in a list is
  // enough, and * matches any existing post.
  for (const std::string& ifNoneMatch :
       {kHelloVersion, "W/" + kHelloVersion, "\"other\", " + kHelloVersion, std::string("*")}) {
    SCOPED_TRACE(ifNoneMatch);
    auto unchanged = e2e::Get(path, {{"If-None-Match", ifNoneMatch}});
    EXPECT_EQ(unchanged.status, 304);
    EXPECT_EQ(unchanged.Header("ETag"), kHelloVersion);
    EXPECT_EQ(unchanged.body, "");
  }
  EXPECT_EQ(e2e::Get(path, {{"If-None-Match", "\"other\""}}).status, 200);

  // The key alone decides, whatever its value or place in the query. The longer key "downloads"
  // further down must not count.
  for (const std::string query : {"?download", "?download=1", "?a=b&download"}) {
    auto download = e2e::Get(path + query);
    EXPECT_EQ(download.status, 200) << query;
    // The plain name gets one underscore for each byte it cannot show: ü and ß are two bytes each
    // in UTF-8, hence four in "Gr____e". The encoded name keeps the exact bytes.
    EXPECT_EQ(download.Header("Content-Disposition"),
              "attachment; filename=\"Gr____e _x__.txt\"; "
              "filename*=UTF-8''Gr%C3%BC%C3%9Fe%20%22x%22%5C.txt")
        << query;
  }
  EXPECT_EQ(e2e::Get(path + "?downloads").Header("Content-Disposition")->substr(0, 7), "inline;");
}

// A downloaded file opens as text: a name without an extension gets ".txt".
TEST_F(PostVersionsTest, DownloadOfANameWithoutExtensionIsATextFile) {
  e2e::Service service;
  struct Case {
    std::string name;
    std::string path;
    std::string plain;    // the plain file name shown inline
    std::string encoded;  // the exact one
    bool addsTxt;
  };
  // A dot alone does not make an extension: not at the start (".profile"), not at the end
  // ("end."), and not when a space follows later ("v1.2 draft"). Those names get ".txt" as well.
  const std::vector<Case> cases = {
      {"phone", "phone", "phone", "phone", true},
      {"notes.md", "notes.md", "notes.md", "notes.md", false},
      {"archive.tar.gz", "archive.tar.gz", "archive.tar.gz", "archive.tar.gz", false},
      {".profile", ".profile", ".profile", ".profile", true},
      {"end.", "end.", "end.", "end.", true},
      {"v1.2 draft", "v1.2%20draft", "v1.2 draft", "v1.2%20draft", true},
      {"caf\xc3\xa9", "caf%C3%A9", "caf__", "caf%C3%A9", true},
  };
  auto disposition = [](const std::string& type, const std::string& plain,
                        const std::string& encoded) {
    return type + "; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ASSERT_EQ(writePost(test.name, "text").status, 200);
    // The suffix has to go on both the plain and the encoded name, or clients would save different
    // files depending on which one they read.
    const std::string suffix = test.addsTxt ? ".txt" : "";
    EXPECT_EQ(e2e::Get("/raw/" + test.path + "?download").Header("Content-Disposition"),
              disposition("attachment", test.plain + suffix, test.encoded + suffix));
    // Shown inline, the name stays as it is.
    EXPECT_EQ(e2e::Get("/raw/" + test.path).Header("Content-Disposition"),
              disposition("inline", test.plain, test.encoded));
  }
}

TEST_F(PostVersionsTest, RawViewOfNoPost) {
  e2e::Service service;
  // A name of 257 characters is too long to exist, and the raw view treats it like any missing
  // post: 404 with an empty body, not 400.
  for (const std::string& path :
       {std::string("/raw/never-written"), "/raw/" + std::string(257, 'n')}) {
    auto missing = e2e::Get(path);
    EXPECT_EQ(missing.status, 404) << path;
    EXPECT_EQ(missing.body, "") << path;
  }
  // "/raw" alone is the page of the post named raw; deeper paths are not found.
  ASSERT_EQ(writePost("raw", "a post named raw").status, 200);
  auto page = e2e::Get("/raw");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<h1 id=\"post-name\">raw</h1>"), std::string::npos);
  EXPECT_EQ(e2e::Get("/raw/a/b").body, "404 page not found");
  // The trailing slash leads back to the page of the post named raw.
  EXPECT_EQ(e2e::Get("/raw/").Header("Location"), "/raw");
}

TEST_F(PostVersionsTest, RawViewOfAnUnavailableStoreAnswers503) {
  e2e::Service service;
  // The name was never written or read, so no earlier answer can stand in for the database.
  e2e::StopMariaDb();
  auto raw = e2e::Get("/raw/not-cached");
  // Started again before the checks, so that the database is back for later tests whatever they
  // find.
  e2e::StartMariaDb();
  EXPECT_EQ(raw.status, 503);
  EXPECT_EQ(raw.body, "");
  EXPECT_NE(service.Stderr().find("Error "), std::string::npos) << service.Stderr();
}

TEST_F(PostVersionsTest, IfMatchWritesOnlyOverTheVersionNamed) {
  e2e::Service service;
  ASSERT_EQ(writePost("note", "hello").status, 200);

  struct Case {
    std::string header;
    std::string value;
    int status;
  };
  // Each condition fails against the stored "hello": a tag that differs, a weak tag where If-Match
  // needs a strong one, and two that demand that no such version exists.
  const std::vector<Case> refused = {
      {"If-Match", "\"0123\"", 412},
      {"If-Match", "W/" + kHelloVersion, 412},  // compared strongly
      {"If-None-Match", "*", 412},
      {"If-None-Match", kHelloVersion, 412},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.header + ": " + c.value);
    auto answer = writePost("note", "lost", {{c.header, c.value}});
    EXPECT_EQ(answer.status, 412);
    EXPECT_EQ(answer.body, kChanged);
    // The refusal names the current version, so the client learns what it would be writing over.
    EXPECT_EQ(answer.Header("ETag"), kHelloVersion);
    EXPECT_EQ(stored("note"), "hello");
  }
  EXPECT_NE(service.Stdout().find("Error the post has been changed since that version\n"),
            std::string::npos);

  // One matching tag in the list is enough for If-Match.
  auto matched = writePost("note", "second", {{"If-Match", "\"0123\", " + kHelloVersion}});
  EXPECT_EQ(matched.status, 200);
  EXPECT_EQ(stored("note"), "second");
  auto second = matched.Header("ETag");
  ASSERT_TRUE(second);
  EXPECT_EQ(e2e::Get("/raw/note").Header("ETag"), second);
  // With If-Match, * accepts whatever version is there, but there must be one, as the write to
  // "fresh" shows next.
  EXPECT_EQ(writePost("note", "third", {{"If-Match", "*"}}).status, 200);

  // No post yet: If-Match fails, If-None-Match: * creates it.
  EXPECT_EQ(writePost("fresh", "x", {{"If-Match", "*"}}).status, 412);
  EXPECT_EQ(stored("fresh"), "");
  EXPECT_EQ(writePost("fresh", "x", {{"If-None-Match", "*"}}).status, 200);
  EXPECT_EQ(stored("fresh"), "x");

  // The name and text rules come first, as for any write.
  EXPECT_EQ(writePost("", "x", {{"If-Match", kHelloVersion}}).status, 400);
}

// Writers that start from the same version at once: exactly one gets through.
TEST_F(PostVersionsTest, RacingConditionalWritesLetExactlyOneThrough) {
  e2e::Service service;
  constexpr int kWriters = 8;
  struct Round {
    std::string name;
    e2e::Headers condition;
  };
  ASSERT_EQ(writePost("shared", "hello").status, 200);
  // One round replaces an existing text and the other creates a post. The names differ, so the
  // first round's result does not touch the second.
  for (const Round& round : {Round{"shared", {{"If-Match", kHelloVersion}}},
                             Round{"brand-new", {{"If-None-Match", "*"}}}}) {
    SCOPED_TRACE(round.name);
    // A starting gate: each thread counts itself in and spins until all eight are there, so that
    // the writes go out close together.
    std::atomic<int> ready = 0;
    std::vector<int> statuses(kWriters);
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      // i is captured by value, because the loop changes it while the threads run. Each thread
      // sets its own element of statuses, so no lock is needed.
      writers.emplace_back([&, i] {
        ++ready;
        while (ready < kWriters) std::this_thread::yield();
        statuses[i] = writePost(round.name, "writer " + std::to_string(i), round.condition).status;
      });
    }
    // The statuses may be read only after all threads have been joined.
    for (auto& writer : writers) writer.join();
    int winner = -1;
    for (int i = 0; i < kWriters; ++i) {
      if (statuses[i] == 200) {
        EXPECT_EQ(winner, -1) << "writers " << winner << " and " << i << " both got through";
        winner = i;
      } else {
        EXPECT_EQ(statuses[i], 412) << "writer " << i;
      }
    }
    ASSERT_NE(winner, -1);
    // The stored text must be that of the writer who got 200, which shows that its write took
    // effect and that no refused writer wrote over it.
    EXPECT_EQ(stored(round.name), "writer " + std::to_string(winner));
  }
}

}  // namespace
