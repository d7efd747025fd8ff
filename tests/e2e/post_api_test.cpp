/*
 * Drives the post API over HTTP against a running service and a MariaDB server, and checks the
 * answers, the stored rows, the cache and the memory used. Posts go in and come back through form
 * bodies, while SQL reads or changes the table without the service knowing. That difference is
 * what shows whether an answer came from the cache or from the table. Each test starts with an
 * empty table and its own service, because limits, addresses and login are set through the
 * environment at start.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using e2e::Part;

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char shifted right stays negative and would index
  // before the digits. 0xC3 gives 12 and 3, so "C3", in the upper case that HEX() also uses.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Hexadecimal digits need no escaping, so a name with quotes or zero bytes can stand in a
// statement: a'b becomes UNHEX('612762').
std::string sqlString(const std::string& bytes) { return "UNHEX('" + hex(bytes) + "')"; }

// The headers are taken by value, so the form's type can be added to the caller's own, such as a
// forwarded client address.
e2e::Response writePost(const std::string& name, const std::string& content,
                        e2e::Headers headers = {}) {
  auto form = e2e::MultipartBody({{"name", name}, {"content", content}});
  headers.emplace_back("Content-Type", form.contentType);
  return e2e::Request("POST", "/api/post", headers, form.body);
}

// A read is a GET that carries the name in a form body, as the service does not look for it in the
// query.
e2e::Response readPost(const std::string& name, e2e::Headers headers = {}) {
  auto form = e2e::MultipartBody({{"name", name}});
  headers.emplace_back("Content-Type", form.contentType);
  return e2e::Request("GET", "/api/post", headers, form.body);
}

// The table's content for a name, as hexadecimal digits; empty when there is no row.
std::string storedHex(const std::string& name) {
  // A row with an empty text also gives an empty result, so a test that expects one has to know by
  // other means whether the row exists.
  std::string out =
      e2e::Sql("SELECT HEX(content) FROM quillary.t_posts WHERE name = " + sqlString(name));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The error is put in as it stands, so this fits only messages that JSON need not escape.
std::string errorBody(const std::string& error) {
  return R"({"error":")" + error +
         R"(","message":"There has been an error processing your request"})";
}

class PostApiTest : public ::testing::Test {
 protected:
  PostApiTest() { e2e::Sql("DELETE FROM quillary.t_posts"); }
};

TEST_F(PostApiTest, WriteAndReadBack) {
  e2e::Service service;
  auto written = e2e::PostForm("/api/post", "name=hello&content=world");
  EXPECT_EQ(written.status, 200);
  EXPECT_EQ(written.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(written.body,
            R"({"link":"http://localhost:8080/hello","message":"Post succesfully created",)"
            R"("post":{"name":"hello","content":"world"}})");
  EXPECT_EQ(storedHex("hello"), hex("world"));

  auto read = readPost("hello");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, R"({"name":"hello","content":"world"})");

  auto replaced = writePost("hello", "<b>&</b>");
  EXPECT_EQ(replaced.status, 200);
  EXPECT_NE(replaced.body.find(R"("content":"\u003cb\u003e\u0026\u003c/b\u003e")"),
            std::string::npos);
  EXPECT_EQ(storedHex("hello"), hex("<b>&</b>"));
}

TEST_F(PostApiTest, FailuresAnswer400AndAreReportedOnStandardOutput) {
  e2e::Service service;
  struct FailureCase {
    std::string what;
    e2e::Response response;
    std::string error;
  };
  // The requests are sent while this list is built, in its order; the loop below only looks at the
  // answers. A JSON body counts as no fields at all, since only forms are read.
  const std::vector<FailureCase> cases = {
      {"no fields", e2e::Request("POST", "/api/post"),
       "the name of the post must contain at least 1 character"},
      {"JSON body",
       e2e::Request("POST", "/api/post", {{"Content-Type", "application/json"}},
                    R"({"name":"a","content":"b"})"),
       "the name of the post must contain at least 1 character"},
      {"name only in the query", e2e::Get("/api/post?name=hello"),
       "the name of the post must contain at least 1 character"},
      {"257-byte name", writePost(std::string(257, 'n'), "x"),
       "the name of the post must not exceed 256 characters"},
      {"unknown name", readPost("nobody-wrote-this"), "could not find the requested post"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    EXPECT_EQ(test.response.status, 400);
    EXPECT_EQ(test.response.body, errorBody(test.error));
  }
  std::string out = service.WaitForStdout(10);
  EXPECT_NE(out.find("Error the name of the post must not exceed 256 characters\n"),
            std::string::npos);
  EXPECT_NE(out.find("Error could not find the requested post\n"), std::string::npos);
}

TEST_F(PostApiTest, NameAndContentLimitsCountBytes) {
  e2e::Service service;
  const std::string ascii256(256, 'a');
  std::string multibyte;  // 128 two-byte characters: 256 bytes
  for (int i = 0; i < 128; ++i) multibyte += "\xc3\xa9";
  const std::string multibyte257 = multibyte + "x";  // fewer than 256 characters, 257 bytes

  // 256 ASCII letters and 128 characters of two bytes are both exactly at the limit. One more byte
  // makes 257 and is refused, although that is only 129 characters.
  EXPECT_EQ(writePost(ascii256, "x").status, 200);
  EXPECT_EQ(writePost(multibyte, "x").status, 200);
  EXPECT_EQ(writePost(multibyte257, "x").body,
            errorBody("the name of the post must not exceed 256 characters"));

  const std::string longest(16777200, 'c');
  auto stored = writePost("longest", longest);
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(e2e::Sql("SELECT LENGTH(content) FROM quillary.t_posts WHERE name = 'longest'"),
            "16777200\n");
  EXPECT_EQ(writePost("too-long", longest + "c").body,
            errorBody("provided content is too long, please do not exceed "));
  // The refused text must leave no row, not even a shortened one.
  EXPECT_EQ(storedHex("too-long"), "");
  // The check order: an empty name wins over an overlong text.
  EXPECT_EQ(writePost("", longest + "c").body,
            errorBody("the name of the post must contain at least 1 character"));
}

// A text of control bytes is answered as JSON six times its length; the answer
// must stream out rather than be held whole, for every write at once.
TEST_F(PostApiTest, EchoOfLongControlTextsStreamsWithinBoundedMemory) {
  constexpr std::size_t kTextBytes = 16777200;
  constexpr int kWriters = 4;
  e2e::Service service;
  // The first write makes the service do its one-time work, such as connecting, before memory is
  // measured, so that this does not count as growth.
  ASSERT_EQ(writePost("warm-up", "x").status, 200);
  // The peak is reset before the base is read, so the growth does not include what start-up or the
  // warm-up once used.
  service.ResetPeakMemory();
  const std::uint64_t before = service.ResidentBytes();

  const std::string text(kTextBytes, '\x01');
  std::vector<e2e::Response> answers(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // Each thread writes only to its own element of a vector that no longer grows, so no lock is
    // needed. The index is captured by value, because the loop changes it while threads run.
    writers.emplace_back([&, i] { answers[i] = writePost("control-" + std::to_string(i), text); });
  }
  // All answers must be complete before the peak is read and the vector is used.
  for (auto& writer : writers) writer.join();
  const std::uint64_t growth = service.PeakResidentBytes() - before;
  RecordProperty("peak_growth_mib", std::to_string(growth >> 20));

  for (int i = 0; i < kWriters; ++i) {
    SCOPED_TRACE(i);
    const e2e::Response& answer = answers[i];
    const std::string name = "control-" + std::to_string(i);
    const std::string head = R"({"link":"http://localhost:8080/)" + name +
                             R"(","message":"Post succesfully created","post":{"name":")" + name +
                             R"(","content":")";
    const std::string tail = R"("}})";
    const std::string escaped = "\\u0001";
    ASSERT_EQ(answer.status, 200);
    // Asserted first, so that the walk over the escapes below runs on an answer of the expected
    // length.
    ASSERT_EQ(answer.body.size(), head.size() + kTextBytes * escaped.size() + tail.size());
    // The length goes out ahead of the body, so the service has to work out the escaped size from
    // the text before it sends the first byte of it.
    EXPECT_EQ(answer.Header("Content-Length"), std::to_string(answer.body.size()));
    EXPECT_FALSE(answer.Has("Transfer-Encoding"));
    EXPECT_TRUE(answer.body.starts_with(head));
    EXPECT_TRUE(answer.body.ends_with(tail));
    // Mismatches are counted and checked once: a check for every escape would mean 16777200 of
    // them, and as many messages if the answer were wrong.
    std::size_t wrong = 0;
    for (std::size_t at = head.size(); at + tail.size() < answer.body.size(); at += escaped.size())
      wrong += answer.body.compare(at, escaped.size(), escaped) != 0;
    EXPECT_EQ(wrong, 0u);
  }
  // Holding one whole answer per write would take more than 4 x 96 MiB. The
  // texts themselves (form, store, cache) account for the rest.
  EXPECT_LT(growth, kTextBytes * kWriters * 6) << "growth: " << (growth >> 20) << " MiB";
}

// One write holds its text no more than about twice (the handler's copy, then
// the stored post and the caller's copy); the answer streams.
TEST_F(PostApiTest, OneEchoOfALongControlTextStaysUnderThreeTimesItsLength) {
  constexpr std::size_t kTextBytes = 16777200;
  e2e::Service service;
  ASSERT_EQ(writePost("warm-up", "x").status, 200);
  service.ResetPeakMemory();
  const std::uint64_t before = service.ResidentBytes();

  // With a single writer the bound can be tight: three times the text is 50331600 bytes, half of
  // the escaped answer, so an answer held whole would break it.
  auto answer = writePost("control-alone", std::string(kTextBytes, '\x01'));
  const std::uint64_t growth = service.PeakResidentBytes() - before;
  RecordProperty("peak_growth_mib", std::to_string(growth >> 20));
  ASSERT_EQ(answer.status, 200);
  EXPECT_LT(growth, kTextBytes * 3) << "growth: " << (growth >> 20) << " MiB";
}

TEST_F(PostApiTest, BytesThatAreNotUtf8RestByteForByte) {
  e2e::Service service;
  const std::string name = "bin\xff\xfe\x01 name";
  // The length is given because the text begins with a zero byte, which would end a C string at
  // once. It also holds a cut-off sequence (c3 before a bracket) and an encoded surrogate (ed a0
  // 80), neither of them valid UTF-8.
  const std::string content("\x00\x80\xc3(\xed\xa0\x80 \r\n tail\0", 16);
  EXPECT_EQ(writePost(name, content).status, 200);
  // Compared through SQL, not through the JSON answer, since JSON is Unicode text and cannot carry
  // such bytes unchanged.
  EXPECT_EQ(e2e::Sql("SELECT HEX(name) FROM quillary.t_posts"), hex(name) + "\n");
  EXPECT_EQ(storedHex(name), hex(content));
}

TEST_F(PostApiTest, LinksEscapeTheNameAsOnePathSegment) {
  struct LinkCase {
    std::string domainBase;
    std::string body;  // URL-encoded
    std::string link;
  };
  // The form is decoded first, so "a+b" and "a%20b" are the same name and get the same link. A
  // plus or slash in the name itself is escaped, which keeps the name one segment of the path. The
  // base is put before "/" and the name as it is, so its own trailing slash shows up twice.
  const std::vector<LinkCase> cases = {
      {"http://localhost:8080", "name=a+b&content=x", "http://localhost:8080/a%20b"},
      {"http://localhost:8080", "name=a%20b&content=x", "http://localhost:8080/a%20b"},
      {"http://localhost:8080", "name=a%2Bb&content=x", "http://localhost:8080/a%2Bb"},
      {"http://localhost:8080", "name=a%2Fb&content=x", "http://localhost:8080/a%2Fb"},
      {"https://notes.example/", "name=x-y_z.~&content=x", "https://notes.example//x-y_z.~"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.body);
    // The base address comes from the environment, so each case needs a service of its own.
    e2e::Service service({.env = {{"DOMAIN_BASE", test.domainBase}}});
    auto response = e2e::PostForm("/api/post", test.body);
    EXPECT_EQ(response.status, 200);
    EXPECT_NE(response.body.find(R"({"link":")" + test.link + R"(")"), std::string::npos)
        << response.body;
  }
}

TEST_F(PostApiTest, RepeatedFieldsTakeTheFirstValue) {
  e2e::Service service;
  auto response = e2e::PostForm("/api/post", "name=a&name=b&content=1&content=2");
  EXPECT_NE(response.body.find(R"("post":{"name":"a","content":"1"})"), std::string::npos);
}

// A part with a third value is sent as a file of that name; a part with two is a plain field.
e2e::Response writeParts(const std::vector<Part>& parts) {
  auto form = e2e::MultipartBody(parts);
  return e2e::Request("POST", "/api/post", {{"Content-Type", form.contentType}}, form.body);
}

// Holds for names and texts that need no escaping, and for a service with the default base
// address.
std::string createdBody(const std::string& name, const std::string& content) {
  return R"({"link":"http://localhost:8080/)" + name +
         R"(","message":"Post succesfully created","post":{"name":")" + name + R"(","content":")" +
         content + R"("}})";
}

// A text sent as a file, as curl's -F content=@file and a browser's Blob send
// it, is the post's text, byte for byte, up to the longest text allowed.
TEST_F(PostApiTest, ContentSentAsAFileIsStoredWhole) {
  constexpr std::size_t kLongest = 16777200;
  e2e::Service service;
  std::string text;
  text.reserve(kLongest + 1);
  // Every byte value, line ends, and what begins a delimiter line of the body.
  const std::string framing = std::string("\r\n\0\r\n--quillary-test-boundary\r\n\r\n", 33);
  // Each round adds 256 + 33 = 289 bytes, which does not divide the limit, so the last round goes
  // past it and the text is cut to the exact length afterwards.
  while (text.size() < kLongest) {
    for (int byte = 0; byte < 256; ++byte) text.push_back(static_cast<char>(byte));
    text += framing;
  }
  text.resize(kLongest);
  auto written = writeParts({{"name", "from-file"}, {"content", text, "notes.txt"}});
  ASSERT_EQ(written.status, 200);
  const auto raw = e2e::Get("/raw/from-file");
  // The size is compared on its own and the text only as true or false, so a failure does not
  // print 16 MiB of bytes.
  EXPECT_EQ(raw.body.size(), kLongest);
  EXPECT_TRUE(raw.body == text) << "the stored text differs from the file";

  // One byte more is refused as too long, never stored cut; the post stays as it was.
  for (std::size_t size : {kLongest + 1, kLongest + 5000000}) {
    SCOPED_TRACE(size);
    std::string longer = text;
    longer.resize(size, 'x');
    EXPECT_EQ(writeParts({{"name", "from-file"}, {"content", longer, "notes.txt"}}).body,
              errorBody("provided content is too long, please do not exceed "));
    EXPECT_TRUE(e2e::Get("/raw/from-file").body == text);
  }
  std::string out = service.WaitForStdout(2);
  EXPECT_NE(out.find("Error provided content is too long, please do not exceed \n"),
            std::string::npos);
}

// A file part is the text only where the form gives no content field; the
// field wins wherever it stands in the body.
TEST_F(PostApiTest, AContentFieldWinsOverAFileAndOtherFilesAreIgnored) {
  e2e::Service service;
  struct Case {
    std::vector<Part> parts;
    std::string content;
  };
  // Without a field the first file named "content" is taken. A file under another name gives
  // nothing, and a post without any text is still written, as an empty one.
  const std::vector<Case> cases = {
      {{{"name", "p"}, {"content", "field"}, {"content", "file", "a.txt"}}, "field"},
      {{{"name", "p"}, {"content", "file", "a.txt"}, {"content", "field"}}, "field"},
      {{{"content", "first file", "a.txt"}, {"name", "p"}, {"content", "second", "b.txt"}},
       "first file"},
      {{{"name", "p"}, {"text", "another name", "a.txt"}}, ""},
      {{{"name", "p"}, {"content", "", "empty.txt"}}, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.content);
    // Gives the row a text first, so that an expected empty text proves the write took place and
    // was not just a row left alone or never made.
    ASSERT_EQ(writePost("p", "before").status, 200);
    EXPECT_EQ(writeParts(test.parts).body, createdBody("p", test.content));
    EXPECT_EQ(storedHex("p"), hex(test.content));
  }
  // A file named content stands in for no other field: a name still comes from a field.
  EXPECT_EQ(writeParts({{"name", "n", "name.txt"}, {"content", "x"}}).body,
            errorBody("the name of the post must contain at least 1 character"));
}

// The commands a user types: a text file written with curl -F content=@file, and
// read back with -X GET -F name=..., since the query string is never read.
TEST_F(PostApiTest, CurlWritesAFileAndReadsItBack) {
  e2e::Service service;
  e2e::TempDir dir;
  const std::string path = dir.Path() + "/notes.txt";
  // Both kinds of line end, a tab and quotes: the table must hold them unchanged, while the answer
  // shows them as JSON escapes.
  const std::string text = "first line\r\nsecond line\n\ttabbed \"quoted\"\n";
  e2e::WriteFile(path, text);
  const std::string url = "http://127.0.0.1:8080/api/post";
  auto written = e2e::Run({"curl", "-sS", "-F", "name=notes", "-F", "content=@" + path, url});
  EXPECT_EQ(written.status, 0);
  EXPECT_NE(written.output.find(R"("post":{"name":"notes","content":"first line\r\nsecond )"
                                R"(line\n\ttabbed \"quoted\"\n"})"),
            std::string::npos)
      << written.output;
  EXPECT_EQ(storedHex("notes"), hex(text));

  // With -F alone curl would send a POST; -X GET changes the method and keeps the form in the
  // body.
  auto read = e2e::Run({"curl", "-sS", "-X", "GET", "-F", "name=notes", url});
  EXPECT_NE(read.output.find(R"({"name":"notes","content":"first line)"), std::string::npos)
      << read.output;
  auto byQuery = e2e::Run({"curl", "-sS", url + "?name=notes"});
  EXPECT_EQ(byQuery.output, errorBody("the name of the post must contain at least 1 character"));
}

TEST_F(PostApiTest, CacheHoldsUpToTheLimitPlusOneAndThenResets) {
  e2e::Service service({.env = {{"CACHE_MAP_LIMIT", "25"}}});
  // A write empties the cache only when it finds more entries than the limit. The 26th finds 25,
  // which is not more than 25, so all 26 posts stay.
  for (int i = 1; i <= 26; ++i) ASSERT_EQ(writePost("p" + std::to_string(i), "v1").status, 200);
  // The table changes behind the cache's back: cached names still show what was written.
  e2e::Sql("UPDATE quillary.t_posts SET content = 'v2'");
  // The table now says v2, so v1 can only have come from the cache.
  EXPECT_EQ(readPost("p1").body, R"({"name":"p1","content":"v1"})");
  EXPECT_EQ(readPost("p26").body, R"({"name":"p26","content":"v1"})");

  // The 27th write finds 26 entries, more than 25, and empties the cache first.
  ASSERT_EQ(writePost("p27", "v1").status, 200);
  e2e::Sql("UPDATE quillary.t_posts SET content = 'v3'");
  // p1 was dropped with the rest and is read from the table as v3. p27 went in after the cache was
  // emptied, so it still shows v1.
  EXPECT_EQ(readPost("p1").body, R"({"name":"p1","content":"v3"})");
  EXPECT_EQ(readPost("p27").body, R"({"name":"p27","content":"v1"})");
}

TEST_F(PostApiTest, LimitOfZeroKeepsOnlyTheLastPost) {
  e2e::Service service({.env = {{"CACHE_MAP_LIMIT", "0"}}});
  ASSERT_EQ(writePost("first", "v1").status, 200);
  // The first write finds 0 entries, not more than 0, and stays. This one finds 1, empties the
  // cache and then goes in alone. With the rows deleted, only the cache can still answer.
  ASSERT_EQ(writePost("second", "v1").status, 200);
  e2e::Sql("DELETE FROM quillary.t_posts");
  EXPECT_EQ(readPost("first").body, errorBody("could not find the requested post"));
  EXPECT_EQ(readPost("second").body, R"({"name":"second","content":"v1"})");
}

TEST_F(PostApiTest, CachedPostIsReadWhileTheServerIsDown) {
  e2e::Service service;
  ASSERT_EQ(writePost("kept", "in memory").status, 200);
  // All requests are made before anything is checked, and the server is started again in between,
  // so a failed check cannot leave it stopped for later tests.
  e2e::StopMariaDb();
  auto cached = readPost("kept");
  auto uncached = readPost("elsewhere");
  auto write = writePost("new", "text");
  e2e::StartMariaDb();
  EXPECT_EQ(cached.body, R"({"name":"kept","content":"in memory"})");
  EXPECT_EQ(uncached.status, 400);
  EXPECT_EQ(write.status, 400);
  // The failed write left nothing behind in the cache.
  EXPECT_EQ(readPost("new").body, errorBody("could not find the requested post"));
}

TEST_F(PostApiTest, ConcurrentWritersLeaveTheCacheAgreeingWithTheTable) {
  // Each writer and the reader are clients of their own for the rate limit.
  e2e::Service service({.env = {{"TRUSTED_PROXIES", "127.0.0.1"}}});
  auto client = [](int n) {
    return e2e::Headers{{"X-Forwarded-For", "192.0.2." + std::to_string(n)}};
  };
  const std::vector<std::string> names = {"a", "b", "c", "d"};
  constexpr int kWriters = 16;
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    {
      // The threads are joined when this block ends, so every write of the round is finished
      // before the table is read.
      std::vector<std::jthread> writers;
      for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
          // Writer and round are both in the text, such as "w3-12", so a value left over from
          // another writer or an earlier round cannot pass for the right one. Each name is written
          // 16 times per round, at about the same time.
          std::string content = "w" + std::to_string(w) + "-" + std::to_string(round);
          for (const auto& name : names) {
            EXPECT_EQ(writePost(name, content, client(w + 1)).status, 200);
          }
        });
      }
    }
    // Every name is served from the cache; it must show what the table holds.
    std::string rows = e2e::Sql("SELECT name, content FROM quillary.t_posts ORDER BY name");
    std::string served;
    for (const auto& name : names) {
      std::string body = readPost(name, client(kWriters + 1)).body;
      // The text starts 11 characters on, the length of "content":" with its quotes and colon, and
      // ends at the next quote, since these texts hold none.
      std::string content = body.substr(body.find("\"content\":\"") + 11);
      // Built in the form that the SQL client prints: name, tab, text, newline. The names are
      // listed in the order of the query's ORDER BY.
      served += name + "\t" + content.substr(0, content.find('"')) + "\n";
    }
    // Stops at the first round that differs, before later writes cover up the state that was
    // wrong.
    ASSERT_EQ(served, rows) << "after round " << round;
  }
}

TEST_F(PostApiTest, StalledServerGetsEveryRequestAnErrorInsteadOfAHang) {
  e2e::Service service;
  // More requests than the process opens MySQL connections: the later ones
  // wait for a connection and then time out in their turn.
  constexpr int kRequests = 72;
  std::vector<e2e::Response> answers(kRequests);
  {
    e2e::PausedMariaDb paused;
    // Declared after the pause, so destroyed before it: the threads are joined while the server
    // still stands still.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kRequests; ++i) {
      clients.emplace_back([&answers, i] {
        std::string name = "stalled" + std::to_string(i);
        // Even numbers write and odd ones read, 36 of each. No name was written before, so the
        // reads cannot be answered from the cache.
        answers[i] = i % 2 == 0 ? writePost(name, "text") : readPost(name);
      });
    }
  }  // every client has its answer (or gave up) before the server resumes
  // Reads and writes must all fail with the same text, the one for a server that takes the
  // connection but never sends its first packet.
  const std::string timedOut =
      "Lost connection to server at 'handshake: reading initial communication packet', "
      "system error: 110";
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, errorBody(timedOut));
  }
  // The same reason is reported on both outputs, on standard output behind the word "Error".
  EXPECT_NE(service.Stderr().find(timedOut), std::string::npos);
  EXPECT_NE(service.Stdout().find("Error " + timedOut + "\n"), std::string::npos);

  // With the server back, the store is too.
  EXPECT_EQ(writePost("after", "resumed").status, 200);
  EXPECT_EQ(storedHex("after"), hex("resumed"));
}

TEST_F(PostApiTest, FailedWriteIsNotCached) {
  // The slash in the database name makes the connection string invalid, so the write fails
  // whatever state the server is in.
  e2e::Service service({.env = {{"MYSQL_DATABASE", "a/b"}}});
  const std::string dsnError = "invalid DSN: did you forget to escape a param value?";
  EXPECT_EQ(writePost("slash", "text").body, errorBody(dsnError));
  // A cached post would be returned here without touching the connection string, so the same error
  // shows that the write left nothing in the cache.
  EXPECT_EQ(readPost("slash").body, errorBody(dsnError));
  EXPECT_NE(service.Stderr().find("Erorr " + dsnError + "\n"), std::string::npos);
}

TEST_F(PostApiTest, RefusedLoginIsReported) {
  e2e::Service service({.env = {{"MYSQL_PASSWORD", "not-the-password"}}});
  auto response = writePost("x", "y");
  EXPECT_EQ(response.status, 400);
  // The server's own message is passed on, with its number. It names the user, and the checks
  // below make sure that the password shows up neither in the answer nor in either output.
  EXPECT_NE(response.body.find("Error 1045: Access denied for user"), std::string::npos)
      << response.body;
  EXPECT_EQ(response.body.find("not-the-password"), std::string::npos);
  EXPECT_EQ(service.Stderr().find("not-the-password"), std::string::npos);
  EXPECT_EQ(service.Stdout().find("not-the-password"), std::string::npos);
}

TEST_F(PostApiTest, HealthAndListTouchNoDatabase) {
  // Nothing listens on port 1, so any use of the database fails at once. The refused write
  // confirms that, and the two other answers therefore come without a database.
  e2e::Service service({.env = {{"MYSQL_URL", "127.0.0.1:1"}}});
  EXPECT_EQ(e2e::Get("/api/health").body, R"({"message":"Healthy"})");
  ASSERT_EQ(writePost("listed?", "no").status, 400);
  EXPECT_EQ(e2e::Get("/api/posts").body, "[]");
}

}  // namespace
