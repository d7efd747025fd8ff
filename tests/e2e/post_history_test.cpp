// The history of a post: the texts that writes replaced, kept in the writing
// transaction, listed by the API and served by the raw view.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <thread>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

// Headers are taken by value, so the caller's list stays untouched when the Content-Type is added.
// That type has to come from the same MultipartBody as the body, because it names the boundary the
// body is split at.
e2e::Response writePost(const std::string& name, const std::string& content,
                        e2e::Headers headers = {}) {
  auto form = e2e::MultipartBody({{"name", name}, {"content", content}});
  headers.emplace_back("Content-Type", form.contentType);
  return e2e::Request("POST", "/api/post", headers, form.body);
}

// Strips every newline at the end, not just one, so a query without rows gives "" and a single
// value compares without its line end.
std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The kept texts of a name as the table holds them, oldest first, one a line.
std::string keptTexts(const std::string& name) {
  return trimmed(e2e::Sql("SELECT content FROM quillary.t_post_versions WHERE name = '" + name +
                          "' ORDER BY version"));
}

std::string sqlValue(const std::string& statement) { return trimmed(e2e::Sql(statement)); }

// The version numbers of a name, newest first, as the API lists them.
std::vector<std::string> listedVersions(const std::string& body) {
  // The numbers stay strings, in the order of the body, because the tests put them straight into
  // URLs and file names. A body without versions, such as "[]" or an error, gives an empty vector.
  std::vector<std::string> numbers;
  static const std::regex version(R"re("version":(\d+))re");
  // A default-constructed sregex_iterator is the end mark. Group 1 of each match holds the digits
  // alone.
  for (std::sregex_iterator it(body.begin(), body.end(), version), end; it != end; ++it) {
    numbers.push_back((*it)[1]);
  }
  return numbers;
}

e2e::Response listVersions(const std::string& name) {
  // Encoding matters for names such as "a b+c", whose space and plus would otherwise be read
  // differently in a query.
  return e2e::Get("/api/post/versions?name=" + e2e::FormEncode(name));
}

// Shared by the three places that report the missing table: standard error, the JSON error and the
// raw view. Each adds its own ending.
const std::string kMissingTable =
    "the table quillary.t_post_versions is missing: run db/mysql/schema.sql to add it";

class PostHistoryTest : public ::testing::Test {
 protected:
  PostHistoryTest() {
    e2e::Sql("DELETE FROM quillary.t_posts");
    e2e::Sql("DELETE FROM quillary.t_post_versions");
    e2e::Sql("DELETE FROM quillary.t_post_sessions");
  }
};

TEST_F(PostHistoryTest, AWriteKeepsTheTextItReplacesAndOnlyThat) {
  e2e::Service service;
  ASSERT_EQ(writePost("note", "first").status, 200);
  EXPECT_EQ(keptTexts("note"), "") << "a new post replaces nothing";
  // This write moves "first" to the history. The repeat below replaces nothing, so the kept texts
  // stay "first" and do not become "first\nsecond".
  ASSERT_EQ(writePost("note", "second").status, 200);
  ASSERT_EQ(writePost("note", "second").status, 200);  // the same text again
  EXPECT_EQ(keptTexts("note"), "first");

  // Writes that fail keep nothing: refused by their condition, or by the rules.
  auto refused = writePost("note", "lost", {{"If-Match", "\"0123\""}});
  EXPECT_EQ(refused.status, 412);
  // One byte more than the 16777200 that LongestTextsAreKeptByteForByte stores with success.
  EXPECT_EQ(writePost("note", std::string(16777201, 'x')).status, 400);
  EXPECT_EQ(keptTexts("note"), "first");

  // A conditional write keeps what it replaces like any other.
  std::string current = e2e::Get("/raw/note").Header("ETag").value_or("");
  // Stops here when the tag is missing, since the next write would otherwise go out with an empty
  // condition. The tag belongs to "second", the text about to be replaced.
  ASSERT_NE(current, "");
  ASSERT_EQ(writePost("note", "third", {{"If-Match", current}}).status, 200);
  EXPECT_EQ(keptTexts("note"), "first\nsecond");
  EXPECT_EQ(sqlValue("SELECT content FROM quillary.t_posts WHERE name = 'note'"), "third");
  // Each version has the tag, the size and the time of the text it holds.
  EXPECT_EQ(sqlValue("SELECT CONCAT(etag, ' ', bytes) FROM quillary.t_post_versions "
                     "WHERE name = 'note' ORDER BY version DESC LIMIT 1"),
            current + " 6");
  // Both rows must carry a time within the last minute, compared in UTC, the clock the column is
  // checked against throughout these tests.
  EXPECT_EQ(sqlValue("SELECT COUNT(*) FROM quillary.t_post_versions WHERE name = 'note' "
                     "AND replaced_at BETWEEN UTC_TIMESTAMP() - INTERVAL 1 MINUTE AND "
                     "UTC_TIMESTAMP()"),
            "2");
}

TEST_F(PostHistoryTest, RetentionByCount) {
  // Six writes replace "1" to "5", and "6" stays the current text. With a limit of 3 the two
  // oldest go, which leaves "3", "4" and "5".
  e2e::Service service({.env = {{"HISTORY_VERSIONS", "3"}}});
  for (const std::string text : {"1", "2", "3", "4", "5", "6"}) {
    ASSERT_EQ(writePost("counted", text).status, 200);
  }
  ASSERT_EQ(writePost("other", "a").status, 200);
  ASSERT_EQ(writePost("other", "b").status, 200);
  EXPECT_EQ(keptTexts("counted"), "3\n4\n5");
  EXPECT_EQ(keptTexts("other"), "a") << "the rules apply to each name alone";

  // Versions above the count, as a lower setting leaves them, are not shown.
  e2e::Sql(
      "INSERT INTO quillary.t_post_versions (name, content, etag, bytes, replaced_at) "
      "SELECT 'counted', 'extra', '\"x\"', 5, UTC_TIMESTAMP()");
  // The insert went past the service, so no write trimmed the rows: the table now holds four for
  // this name, while the list must still stop at three.
  auto listed = listVersions("counted");
  EXPECT_EQ(listedVersions(listed.body).size(), 3u) << listed.body;
}

TEST_F(PostHistoryTest, RetentionByAge) {
  // A name no longer written: its old versions go in the clean-up soon after the start.
  e2e::Sql(
      "INSERT INTO quillary.t_post_versions (name, content, etag, bytes, replaced_at) VALUES "
      "('idle', 'old', '\"x\"', 3, UTC_TIMESTAMP() - INTERVAL 31 DAY), "
      "('idle', 'recent', '\"y\"', 6, UTC_TIMESTAMP() - INTERVAL 29 DAY)");
  // The service starts after the rows are in place, so that its first clean-up finds them. No
  // HISTORY_DAYS is set here: 31 days must be too old and 29 days still kept.
  e2e::Service service;
  for (const std::string text : {"a", "b", "c"}) ASSERT_EQ(writePost("aged", text).status, 200);
  // Polls because the clean-up runs on its own time: up to 100 rounds of 50 ms, about 5 seconds.
  // The check after the loop then shows what the table really holds.
  for (int i = 0; i < 100 && keptTexts("idle") != "recent"; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(keptTexts("idle"), "recent");

  // The writing transaction removes the name's versions past the age.
  e2e::Sql(
      "UPDATE quillary.t_post_versions SET replaced_at = UTC_TIMESTAMP() - INTERVAL 40 DAY "
      "WHERE name = 'aged' AND content = 'a'");
  // The rows are now "a", aged, and "b". This has to be checked before the next write, which
  // deletes "a" and would hide whether the list filters by age itself.
  EXPECT_EQ(listedVersions(listVersions("aged").body).size(), 1u) << "an old version is not shown";
  ASSERT_EQ(writePost("aged", "d").status, 200);
  // Writing "d" replaced "c" and dropped the aged "a", in one step.
  EXPECT_EQ(keptTexts("aged"), "b\nc");
}

// More aged versions than one batch deletes, of many names: one round of the
// clean-up removes them all, and keeps the recent ones.
TEST_F(PostHistoryTest, OneCleanUpRoundRemovesEveryVersionPastTheAge) {
  e2e::Sql(
      "INSERT INTO quillary.t_post_versions (name, content, etag, bytes, replaced_at) "
      "SELECT CONCAT('aged-', seq MOD 97), 'old', '\"x\"', 3, UTC_TIMESTAMP() - INTERVAL 31 DAY "
      "FROM mysql.seq_1_to_1600");
  e2e::Sql(
      "INSERT INTO quillary.t_post_versions (name, content, etag, bytes, replaced_at) VALUES "
      "('aged-1', 'recent', '\"y\"', 6, UTC_TIMESTAMP() - INTERVAL 29 DAY)");
  e2e::Service service;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string left;
  while ((left = sqlValue("SELECT COUNT(*) FROM quillary.t_post_versions")) != "1" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(left, "1");
  EXPECT_EQ(keptTexts("aged-1"), "recent");
  EXPECT_EQ(service.Stderr(), "") << "the round failed";
}

TEST_F(PostHistoryTest, LongestTextsAreKeptByteForByte) {
  e2e::Service service;
  std::string longest(16777200, '\0');
  // 251 is prime, so the pattern runs through all values from 0 to 250 before it repeats, among
  // them NUL, quotes, newlines and bytes that are not valid UTF-8. A piece lost or moved by a
  // round power of two would show.
  for (std::size_t i = 0; i < longest.size(); ++i) longest[i] = static_cast<char>(i * 7 % 251);
  auto first = writePost("big", longest);
  ASSERT_EQ(first.status, 200);
  std::string second = longest;
  // The pattern ends in byte 3, so 'z' is a real change. Length and all other bytes stay equal,
  // and the write still has to count as a new text.
  second.back() = 'z';
  ASSERT_EQ(writePost("big", second).status, 200);

  auto listed = listVersions("big");
  ASSERT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find("\"bytes\":16777200"), std::string::npos) << listed.body;
  std::vector<std::string> numbers = listedVersions(listed.body);
  ASSERT_EQ(numbers.size(), 1u);
  auto raw = e2e::Get("/raw/big?version=" + numbers[0]);
  EXPECT_EQ(raw.status, 200);
  // The tag handed out when the text was written must still name it once it is history.
  EXPECT_EQ(raw.Header("ETag"), first.Header("ETag"));
  // Compared with == inside EXPECT_TRUE, so that a failure prints the short message and not two
  // bodies of 16 MB.
  EXPECT_TRUE(raw.body == longest) << "the version differs from the text it replaced";
}

TEST_F(PostHistoryTest, ConcurrentWritersKeepEveryReplacedTextInOrder) {
  // The 40 writes to come replace 40 texts, below the limit of 100, so retention removes none of
  // them.
  e2e::Service service({.env = {{"HISTORY_VERSIONS", "100"}}});
  ASSERT_EQ(writePost("shared", "start").status, 200);
  constexpr int kWrites = 20;
  // Each writer waits for an answer before it sends its next text. That is what fixes the order
  // within one writer, while the two may interleave freely.
  auto writer = [](char who) {
    for (int i = 0; i < kWrites; ++i) {
      auto written = writePost("shared", std::string(1, who) + std::to_string(i));
      EXPECT_EQ(written.status, 200) << written.body;
    }
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  a.join();
  b.join();

  // Each text but the last was replaced once and kept once; each writer's texts in its order.
  std::string kept = keptTexts("shared") + "\n" +
                     sqlValue("SELECT content FROM quillary.t_posts WHERE name = 'shared'");
  std::vector<std::string> order;
  // Splits at newlines. After the last piece `at` is one past the size, which ends the loop.
  for (std::size_t at = 0; at < kept.size();) {
    std::size_t end = kept.find('\n', at);
    if (end == std::string::npos) end = kept.size();
    order.push_back(kept.substr(at, end - at));
    at = end + 1;
  }
  // "start" and 2 * 20 writes make 41 texts. A lost version gives fewer and a doubled one more. It
  // is an ASSERT because the loop below reads the first character of each entry.
  ASSERT_EQ(order.size(), 2u * kWrites + 1) << kept;
  EXPECT_EQ(order.front(), "start");
  int next[2] = {0, 0};
  // Counts up separately for each writer: "a0", "b0", "a1" passes, while "a1" before "a0" fails.
  for (std::size_t i = 1; i < order.size(); ++i) {
    int who = order[i][0] == 'a' ? 0 : 1;
    EXPECT_EQ(order[i].substr(1), std::to_string(next[who]++)) << kept;
  }
}

// Writers of new names at once all succeed: keeping versions takes no lock on
// the gap where a missing post would be, on which they would deadlock. The
// database is held still until all of them wait on it.
TEST_F(PostHistoryTest, ConcurrentWritersOfNewNamesAllSucceed) {
  e2e::Service service({.env = {{"METRICS_ADDRESS", e2e::kMetricsAddress}}});
  // Long texts keep the writes' transactions open together for a while.
  const std::string text(1 << 20, 't');
  std::vector<std::unique_ptr<e2e::Connection>> writes;
  {
    e2e::PausedMariaDb paused;
    for (int i = 0; i < 16; ++i) {
      writes.push_back(std::make_unique<e2e::Connection>());
      writes.back()->Send(e2e::RawRequest("POST", "/api/post",
                                          {{"Content-Type", "application/x-www-form-urlencoded"}},
                                          "name=new" + std::to_string(i) + "&content=" + text));
    }
    ASSERT_TRUE(e2e::WaitForBlockingJobs(16));
  }
  for (auto& write : writes) EXPECT_EQ(write->Read().status, 200);
  EXPECT_EQ(sqlValue("SELECT COUNT(*) FROM quillary.t_posts"), "16");
}

TEST_F(PostHistoryTest, TheApiListsTheVersionsNewestFirst) {
  e2e::Service service;
  ASSERT_EQ(writePost("a b+c", "hello").status, 200);
  ASSERT_EQ(writePost("a b+c", "world!").status, 200);
  ASSERT_EQ(writePost("a b+c", "again").status, 200);

  auto listed = listVersions("a b+c");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(listed.Has("X-Ratelimit-Remaining"));
  const std::string at = R"re("replaced_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")re";
  // The whole body must match: first "world!" with 6 bytes, then "hello" with 5 bytes and its
  // known tag. The current text "again" must not appear. The tags' own quotes are escaped in the
  // JSON, hence the backslashes in the pattern.
  const std::regex shape(
      R"re(\[\{"version":\d+,"etag":"\\"[0-9a-f]{32}\\"","bytes":6,)re" + at +
      R"re(\},\{"version":\d+,"etag":"\\"2cf24dba5fb0a30e26e83b2ac5b9e29e\\"","bytes":5,)re" + at +
      R"re(\}\])re");
  EXPECT_TRUE(std::regex_match(listed.body, shape)) << listed.body;
  std::vector<std::string> numbers = listedVersions(listed.body);
  ASSERT_EQ(numbers.size(), 2u);
  // Compared as numbers, because as strings "9" would sort after "10".
  EXPECT_GT(std::stoull(numbers[0]), std::stoull(numbers[1]));

  // The name may come in the form body too, as a read of the post takes it.
  auto form = e2e::MultipartBody({{"name", "a b+c"}});
  auto byBody =
      e2e::Request("GET", "/api/post/versions", {{"Content-Type", form.contentType}}, form.body);
  EXPECT_EQ(byBody.body, listed.body);

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // A name without history is an empty list and no error, while a name that breaks the rules is
  // refused. 257 characters are one more than allowed.
  const std::vector<Case> cases = {
      {"/api/post/versions?name=never-written", 200, "[]"},
      {"/api/post/versions", 400,
       R"({"error":"the name of the post must contain at least 1 character","message":"There has been an error processing your request"})"},
      {"/api/post/versions?name=" + std::string(257, 'n'), 400,
       R"({"error":"the name of the post must not exceed 256 characters","message":"There has been an error processing your request"})"},
  };
  for (const Case& test : cases) {
    auto answer = e2e::Get(test.target);
    EXPECT_EQ(answer.status, test.status) << test.target;
    EXPECT_EQ(answer.body, test.body) << test.target;
  }
}

TEST_F(PostHistoryTest, TheRawViewServesAKeptVersion) {
  e2e::Service service;
  const std::string hello = "\"2cf24dba5fb0a30e26e83b2ac5b9e29e\"";
  for (const std::string name : {"phone", "notes.md"}) {
    ASSERT_EQ(writePost(name, "hello").status, 200);
    ASSERT_EQ(writePost(name, "later").status, 200);
  }
  std::vector<std::string> numbers = listedVersions(listVersions("notes.md").body);
  ASSERT_EQ(numbers.size(), 1u);
  const std::string n = numbers[0];
  const std::string path = "/raw/notes.md?version=" + n;

  auto raw = e2e::Get(path);
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body, "hello");
  EXPECT_EQ(raw.Header("ETag"), hello);
  EXPECT_EQ(raw.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(raw.Header("Content-Disposition"),
            "inline; filename=\"notes.md\"; filename*=UTF-8''notes.md");
  EXPECT_FALSE(raw.Has("X-Ratelimit-Limit"));
  EXPECT_EQ(e2e::Get("/raw/notes.md").body, "later") << "the current text stays as it is";

  auto head = e2e::Request("HEAD", path);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "5");
  EXPECT_EQ(head.Header("ETag"), hello);
  EXPECT_EQ(head.body, "");

  auto unchanged = e2e::Get(path, {{"If-None-Match", hello}});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_EQ(unchanged.body, "");

  EXPECT_EQ(e2e::Get(path + "&download").Header("Content-Disposition"),
            "attachment; filename=\"notes-v" + n + ".md\"; filename*=UTF-8''notes-v" + n + ".md");
  std::string phone = listedVersions(listVersions("phone").body).at(0);
  EXPECT_EQ(e2e::Get("/raw/phone?download&version=" + phone).Header("Content-Disposition"),
            "attachment; filename=\"phone-v" + phone + ".txt\"; filename*=UTF-8''phone-v" + phone +
                ".txt");

  // Versions that are not kept, or not of this name, and numbers that name none.
  for (const std::string& missing : std::vector<std::string>{
           "/raw/notes.md?version=" + phone, "/raw/notes.md?version=0", "/raw/notes.md?version=x",
           "/raw/notes.md?version=", "/raw/notes.md?version=" + n + "0",
           "/raw/notes.md?version=%zz", "/raw/notes.md?version=%" + n, "/raw/never?version=" + n}) {
    auto answer = e2e::Get(missing);
    EXPECT_EQ(answer.status, 404) << missing;
    EXPECT_EQ(answer.body, "") << missing;
  }
}

// An editing session's saves in a row keep one version: the text before its
// first save. Whatever another writer wrote is kept when a save replaces it,
// so a burst of autosaves never pushes it out of the history.
TEST_F(PostHistoryTest, ASessionsSavesInARowKeepOneVersionAndNeverPushOutAnotherWritersText) {
  e2e::Service service;
  auto save = [](const std::string& text, const std::string& session) {
    return writePost("shared", text, {{"X-Edit-Session", session}}).status;
  };
  ASSERT_EQ(writePost("shared", "theirs").status, 200);
  for (int i = 1; i <= 30; ++i) ASSERT_EQ(save("mine " + std::to_string(i), "tab-a"), 200);
  EXPECT_EQ(keptTexts("shared"), "theirs") << "30 saves of one session past the limit of 20";

  // Another session's save keeps the first one's text, and the first one's
  // next save keeps the other's; so does a write without a session.
  ASSERT_EQ(save("from tab b", "tab-b"), 200);
  ASSERT_EQ(save("mine 31", "tab-a"), 200);
  ASSERT_EQ(writePost("shared", "a script").status, 200);
  ASSERT_EQ(save("mine 32", "tab-a"), 200);
  EXPECT_EQ(keptTexts("shared"), "theirs\nmine 30\nfrom tab b\nmine 31\na script");

  // A session's text that sat for longer than five minutes is kept like another's.
  e2e::Sql(
      "UPDATE quillary.t_post_sessions SET written_at = UTC_TIMESTAMP() - INTERVAL 301 "
      "SECOND WHERE name = 'shared'");
  ASSERT_EQ(save("mine 33", "tab-a"), 200);
  EXPECT_EQ(keptTexts("shared"), "theirs\nmine 30\nfrom tab b\nmine 31\na script\nmine 32");

  // A session header that names none well counts as no session.
  for (const std::string& bad :
       std::vector<std::string>{"", "has blank", std::string(65, 'x'), "semi;colon"}) {
    SCOPED_TRACE(bad);
    std::string before = keptTexts("shared");
    std::string current = sqlValue("SELECT content FROM quillary.t_posts WHERE name = 'shared'");
    ASSERT_EQ(
        writePost("shared", "bad " + std::to_string(bad.size()) + bad, {{"X-Edit-Session", bad}})
            .status,
        200);
    ASSERT_EQ(
        writePost("shared", "again " + std::to_string(bad.size()) + bad, {{"X-Edit-Session", bad}})
            .status,
        200);
    EXPECT_EQ(keptTexts("shared"),
              before + "\n" + current + "\nbad " + std::to_string(bad.size()) + bad);
  }
}

// The table moved away, as on a database made before there was a history.
class WithoutTheTable : public PostHistoryTest {
 protected:
  // The base constructor has already run and emptied the table, which it could not do after the
  // renaming.
  WithoutTheTable() {
    e2e::Sql("RENAME TABLE quillary.t_post_versions TO quillary.t_post_versions_away");
  }
  // Runs after the test body, also when an ASSERT left it early, and after the body's service is
  // gone. Later tests need the table back under its own name.
  ~WithoutTheTable() override {
    e2e::Sql("RENAME TABLE quillary.t_post_versions_away TO quillary.t_post_versions");
  }
};

TEST_F(WithoutTheTable, WritesGoOnAndTheHistoryAnswers503) {
  e2e::Service service;
  for (const std::string text : {"one", "two", "three"}) {
    ASSERT_EQ(writePost("note", text).status, 200);
  }
  EXPECT_EQ(sqlValue("SELECT content FROM quillary.t_posts WHERE name = 'note'"), "three");
  // Read before any request for the history, so it holds what the start and the writes printed.
  // Three writes must leave the message just once.
  std::string err = service.Stderr();
  EXPECT_EQ(err, kMissingTable + "; writes keep no versions\n");

  auto listed = listVersions("note");
  EXPECT_EQ(listed.status, 503);
  EXPECT_EQ(listed.body, "{\"error\":\"" + kMissingTable +
                             "\",\"message\":\"There has been an error processing your request\"}");
  auto raw = e2e::Get("/raw/note?version=1");
  EXPECT_EQ(raw.status, 503);
  // The raw view answers in plain text with a line end, where the API wraps the same message in
  // JSON.
  EXPECT_EQ(raw.body, kMissingTable + "\n");
  EXPECT_EQ(e2e::Get("/raw/note").body, "three");
}

// With no versions to keep, the table is never touched: its absence goes unnoticed.
TEST_F(WithoutTheTable, NoVersionsKeptNeverTouchesTheTable) {
  e2e::Service service({.env = {{"HISTORY_VERSIONS", "0"}}});
  ASSERT_EQ(writePost("note", "one").status, 200);
  ASSERT_EQ(writePost("note", "two").status, 200);
  // A conditional write is tried as well, so that it too is shown to leave the table alone.
  auto ifMatch = e2e::Get("/raw/note").Header("ETag");
  ASSERT_EQ(writePost("note", "three", {{"If-Match", ifMatch.value_or("")}}).status, 200);
  // An empty list and a 404, not the 503 that a missing table gives when versions are kept.
  EXPECT_EQ(listVersions("note").body, "[]");
  EXPECT_EQ(e2e::Get("/raw/note?version=1").status, 404);
  std::this_thread::sleep_for(1500ms);  // past the clean-up's first round
  EXPECT_EQ(service.Stderr(), "");
}

// Kept connections serve every kind of operation as new ones do, each
// operation on a connection that the last one left; without them the server
// sees a connection for each operation.
TEST_F(PostHistoryTest, KeptConnectionsServeWritesAndReadsAsNewOnesDo) {
  constexpr int kWrites = 12;
  for (const std::string kept : {"0", "4"}) {
    for (const std::string versions : {"0", "20"}) {
      SCOPED_TRACE("MYSQL_IDLE_CONNECTIONS=" + kept + " HISTORY_VERSIONS=" + versions);
      e2e::Sql("DELETE FROM quillary.t_post_versions");
      e2e::Service service(
          {.env = {{"MYSQL_IDLE_CONNECTIONS", kept}, {"HISTORY_VERSIONS", versions}}});
      auto connections = [] {
        return std::stoi(
            sqlValue("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                     "WHERE VARIABLE_NAME = 'CONNECTIONS'"));
      };
      const int before = connections();
      for (int i = 0; i < kWrites; ++i) {
        ASSERT_EQ(writePost("kept", "text " + std::to_string(i)).status, 200);
        ASSERT_EQ(listVersions("kept").status, 200);
      }
      // Each of these queries connects once itself.
      const int opened = connections() - before - 1;
      EXPECT_EQ(sqlValue("SELECT content FROM quillary.t_posts WHERE name = 'kept'"),
                "text " + std::to_string(kWrites - 1));
      EXPECT_EQ(keptTexts("kept").empty(), versions == "0");
      if (kept == "0") {
        EXPECT_GE(opened, kWrites);
      } else {
        EXPECT_LE(opened, 4);
      }
      EXPECT_EQ(service.Stderr(), "");
    }
  }
}

// A plain TEST without the fixture: the service is expected to stop at its settings, so no tables
// need emptying.
TEST(HistorySettings, ValuesThatDoNotParseStopTheStart) {
  struct Case {
    std::string name;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"HISTORY_VERSIONS", "-1"}, {"HISTORY_VERSIONS", "1001"}, {"HISTORY_VERSIONS", "twenty"},
      {"HISTORY_DAYS", "36501"},  {"HISTORY_DAYS", "7 "},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name + "=" + test.value);
    // The service exits before it listens, so waiting for the port would not end well; the test
    // waits for the exit instead.
    e2e::Service service({.env = {{test.name, test.value}}, .waitUntilListening = false});
    EXPECT_EQ(service.WaitForExit(), 2);
    // The message quotes the value as given, so the trailing space in "7 " stays visible.
    EXPECT_NE(service.Stderr().find(test.name + ": \"" + test.value + "\""), std::string::npos)
        << service.Stderr();
  }
}

}  // namespace
