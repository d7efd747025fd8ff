/*
 * Exercises static file serving by sending requests through a router to a directory of small
 * files. The fixture builds that directory anew for each test and gives the files one fixed
 * modification time, so that answers to dated requests can be predicted. The tests then cover
 * paths and redirects, headers, conditional requests, byte ranges and a shortage of descriptors. A
 * last test calls the range parser directly, without files or router.
 */
#include "web/content/static_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "../../support/fake_connection.h"

namespace web {
namespace {

namespace fs = std::filesystem;
using testsupport::Serve;
using testsupport::TestRequest;

// 2023-11-14 22:13:20 UTC, the modification time of every fixture file.
constexpr std::time_t kModified = 1700000000;
// This is kModified in the form HTTP headers use and must be changed together with it. The two
// times below lie one second to either side, the smallest step such a date can express.
constexpr std::string_view kModifiedText = "Tue, 14 Nov 2023 22:13:20 GMT";
constexpr std::string_view kEarlier = "Tue, 14 Nov 2023 22:13:19 GMT";
constexpr std::string_view kLater = "Tue, 14 Nov 2023 22:13:21 GMT";

constexpr std::string_view kPng = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR";

// A directory "static" under a fresh temporary directory, mounted at /static,
// with a file beside it that no request may reach.
class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "static-files-XXXXXX").string();
    // mkdtemp replaces the X characters inside the string itself, so base_ may be set only after
    // this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    root_ = base_ / "static";
    write(base_ / "secret.txt", "outside");
    // The name x exists both beside and inside the mounted directory with different contents, so
    // the body of an answer tells which of the two was reached.
    write(base_ / "x", "outside");
    write(root_ / "x", "inside");
    write(root_ / "hello.txt", "hello, world\n");
    write(root_ / "digits.txt", "0123456789");
    write(root_ / "style.css", "p {}");
    write(root_ / "IMAGE.PNG", std::string(kPng));
    write(root_ / "page.unknownext", "  <!DOCTYPE html><p>hi");
    write(root_ / "pixel", std::string(kPng));
    write(root_ / "notes.xyz", "just words\n");
    write(root_ / "blob.dat", std::string("\x01\x02\x03", 3));
    write(root_ / "a b.txt", "blank");
    fs::create_directories(root_ / "empty");
    write(root_ / "site" / "index.html", "<h1>site</h1>");
    // Only the directory's path is handed over here; files that a test writes later are found as
    // well.
    MountStatic(router_, "/static", root_.string());
  }
  void TearDown() override { fs::remove_all(base_); }

  void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    // Sets access and modification time to the whole second. This must follow the write above,
    // whose stream is already closed, because writing would move the modification time again.
    timespec times[2] = {{kModified, 0}, {kModified, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // Sends one request through the router, so the path is decoded and matched as the router does it
  // before the file handler runs.
  testsupport::Response get(std::string target, std::vector<http::HeaderField> headers = {},
                            std::string method = "GET") {
    TestRequest request;
    request.method = std::move(method);
    request.target = std::move(target);
    request.headers = std::move(headers);
    return Serve(router_, request);
  }

  fs::path base_;
  fs::path root_;
  Router router_;
};

// An empty location means that the header must be absent. An empty contentType means the same for
// answers other than 200; for a 200 it leaves the type unchecked.
struct PathCase {
  std::string target;
  int status;
  std::optional<std::string> location;
  std::optional<std::string> contentType;
  std::string body;
};

TEST_F(StaticFilesTest, AnswersEachKindOfPath) {
  const std::string kListing = "<pre>\n</pre>\n";
  const std::string kHtml = "text/html; charset=utf-8";
  // Redirects are relative to the requested path: "/static/hello.txt/" answers "../hello.txt",
  // which leads back to "/static/hello.txt". A blank stays encoded as %20 in the Location. A path
  // with too many ".." stops at the root, so "/static/../x" gives the inner x, and secret.txt is
  // looked for inside the root, where it does not exist.
  const std::vector<PathCase> cases = {
      {"/static/hello.txt", 200, {}, "text/plain; charset=utf-8", "hello, world\n"},
      {"/static/a%20b.txt", 200, {}, "text/plain; charset=utf-8", "blank"},
      {"/static/missing.txt", 404, {}, {}, ""},
      {"/static/empty/missing.txt", 404, {}, {}, ""},
      // Directories: redirect to the slash, then index.html or the empty listing.
      {"/static/empty", 301, "empty/", {}, ""},
      {"/static/empty/", 404, {}, kHtml, kListing},
      {"/static/", 404, {}, kHtml, kListing},
      {"/static/site", 301, "site/", {}, ""},
      {"/static/site/", 200, {}, kHtml, "<h1>site</h1>"},
      {"/static/site/index.html", 301, "./", {}, ""},
      {"/static/index.html", 404, {}, {}, ""},
      {"/static/hello.txt/", 301, "../hello.txt", {}, ""},
      {"/static/a%20b.txt/", 301, "../a%20b.txt", {}, ""},
      // Dot segments resolve against the root, never above it; the router
      // decodes %2e and %2f before the handler sees the path.
      {"/static/../x", 200, {}, {}, "inside"},
      {"/static/%2e%2e/x", 200, {}, {}, "inside"},
      {"/static/%2E%2E%2Fx", 200, {}, {}, "inside"},
      {"/static/..%2f..%2fsecret.txt", 404, {}, {}, ""},
      {"/static/empty/../../secret.txt", 404, {}, {}, ""},
      {"/static/./empty/.././/x", 200, {}, {}, "inside"},
      {"/static/x%00.txt", 404, {}, {}, ""},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.target);
    auto response = get(c.target);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.Header("Location"), c.location);
    if (c.contentType || c.status != 200) {
      EXPECT_EQ(response.Header("Content-Type"), c.contentType);
    }
    EXPECT_EQ(response.body, c.body);
  }
}

TEST_F(StaticFilesTest, FileCarriesItsHeaders) {
  auto response = get("/static/hello.txt");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("Last-Modified"), kModifiedText);
  EXPECT_EQ(response.Header("Accept-Ranges"), "bytes");
  // "hello, world" and its newline make 13 bytes.
  EXPECT_EQ(response.Header("Content-Length"), "13");
}

TEST_F(StaticFilesTest, HeadSendsTheHeadersAlone) {
  TestRequest request;
  request.method = "HEAD";
  request.target = "/static/hello.txt";
  std::string raw = testsupport::ServeRaw(router_, request);
  // The raw bytes must stop at the blank line that ends the headers. This is checked before
  // parsing, on the answer as sent, so that a body sent by mistake cannot be hidden by the
  // response parser.
  ASSERT_TRUE(raw.ends_with("\r\n\r\n")) << raw;
  auto response = Serve(router_, request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("Content-Length"), "13");
  EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.Header("Last-Modified"), kModifiedText);
}

TEST_F(StaticFilesTest, ServesWhatIsOnDiskAtEachRequest) {
  // Asking first, while the file is missing, shows that a 404 is not remembered for the request
  // that follows.
  EXPECT_EQ(get("/static/later.txt").status, 404);
  write(root_ / "later.txt", "new");
  EXPECT_EQ(get("/static/later.txt").body, "new");
}

TEST_F(StaticFilesTest, ContentTypeFromExtensionOrContent) {
  // A known extension decides without regard to case, as for IMAGE.PNG. Otherwise the content
  // does: "pixel" has no extension but starts like a PNG, page.unknownext is HTML after two
  // blanks, and the control bytes in blob.dat make it binary.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/static/style.css", "text/css; charset=utf-8"},
      {"/static/IMAGE.PNG", "image/png"},
      {"/static/page.unknownext", "text/html; charset=utf-8"},
      {"/static/pixel", "image/png"},
      {"/static/notes.xyz", "text/plain; charset=utf-8"},
      {"/static/blob.dat", "application/octet-stream"},
  };
  for (const auto& [target, type] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(get(target).Header("Content-Type"), type);
  }
}

struct ConditionalCase {
  std::string name;
  std::vector<http::HeaderField> headers;
  int status;
};

TEST_F(StaticFilesTest, ConditionalRequests) {
  const std::string modified(kModifiedText), earlier(kEarlier), later(kLater);
  // The date is compared inclusively: a file changed exactly at the given time counts as not
  // modified since. Tag headers take precedence over dates, so an If-None-Match that does not
  // match gives 200 even where the later date alone would give 304, and If-Match with a star gives
  // 200 where the earlier date alone would give 412.
  const std::vector<ConditionalCase> cases = {
      {"not modified since that time", {{"If-Modified-Since", modified}}, 304},
      {"not modified since later", {{"If-Modified-Since", later}}, 304},
      {"modified since earlier", {{"If-Modified-Since", earlier}}, 200},
      {"modified since, asctime form", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304},
      {"unreadable date is ignored", {{"If-Modified-Since", "yesterday"}}, 200},
      {"changed after the given time", {{"If-Unmodified-Since", earlier}}, 412},
      {"unchanged since that time", {{"If-Unmodified-Since", modified}}, 200},
      {"If-None-Match outweighs the date",
       {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", later}},
       200},
      {"If-None-Match star", {{"If-None-Match", "*"}}, 304},
      {"If-Match of an unknown tag", {{"If-Match", "\"abc\""}}, 412},
      {"If-Match star", {{"If-Match", "*"}, {"If-Unmodified-Since", earlier}}, 200},
  };
  for (const ConditionalCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = get("/static/hello.txt", c.headers);
    EXPECT_EQ(response.status, c.status);
    // Answers 304 and 412 carry neither a body nor a type that would describe one.
    if (c.status != 200) {
      EXPECT_EQ(response.body, "");
      EXPECT_FALSE(response.Has("Content-Type"));
    }
  }
}

TEST_F(StaticFilesTest, SingleRange) {
  auto response = get("/static/digits.txt", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(response.status, 206);
  // Both ends of a range are inclusive, so 2-4 is three bytes; the number after the slash is the
  // size of the whole file.
  EXPECT_EQ(response.Header("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.body, "234");

  // A leading minus counts from the end: the last three of ten bytes are those at 7 to 9.
  EXPECT_EQ(get("/static/digits.txt", {{"Range", "bytes=-3"}}).body, "789");
  EXPECT_EQ(get("/static/digits.txt", {{"Range", "bytes=8-"}}).body, "89");
  // An end beyond the file is clipped to the last byte, 9, and the answer reports the clipped
  // range.
  EXPECT_EQ(get("/static/digits.txt", {{"Range", "bytes=7-100"}}).Header("Content-Range"),
            "bytes 7-9/10");
}

// Splits a multipart/byteranges body into (Content-Range, data) pairs.
std::vector<std::pair<std::string, std::string>> parseByteranges(const std::string& body,
                                                                 const std::string& boundary) {
  std::vector<std::pair<std::string, std::string>> parts;
  const std::string delimiter = "--" + boundary;
  std::size_t at = body.find(delimiter);
  while (at != std::string::npos) {
    at += delimiter.size();
    // A delimiter followed directly by two dashes is the closing one, so no part comes after it.
    if (body.compare(at, 2, "--") == 0) break;
    std::size_t headEnd = body.find("\r\n\r\n", at);
    if (headEnd == std::string::npos) break;
    std::string head = body.substr(at, headEnd - at);
    // The line break in front of a delimiter belongs to the delimiter and not to the data, so it
    // is part of the search text.
    std::size_t next = body.find("\r\n" + delimiter, headEnd);
    if (next == std::string::npos) break;
    std::string range;
    if (std::size_t p = head.find("Content-Range: "); p != std::string::npos) {
      // 15 is the length of "Content-Range: "; the value runs from there to the end of its line.
      range = head.substr(p + 15, head.find("\r\n", p) - p - 15);
    }
    parts.emplace_back(range, body.substr(headEnd + 4, next - headEnd - 4));
    // Skips the line break so that the next round starts exactly at the delimiter, as the first
    // round does.
    at = next + 2;
  }
  return parts;
}

TEST_F(StaticFilesTest, MultipleRanges) {
  // The blank after the comma is allowed, and -1 means the last byte, which comes back as 9-9.
  auto response = get("/static/digits.txt", {{"Range", "bytes=0-1, 5-6,-1"}});
  ASSERT_EQ(response.status, 206);
  // With several ranges each part states its own range, so the answer as a whole has none.
  EXPECT_FALSE(response.Has("Content-Range"));
  std::string type = response.Header("Content-Type").value_or("");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  std::string boundary = type.substr(prefix.size());
  ASSERT_FALSE(boundary.empty());
  EXPECT_EQ(response.Header("Content-Length"), std::to_string(response.body.size()));
  // The boundary is chosen by the server, so it is taken from the header and then looked for in
  // the body.
  EXPECT_TRUE(response.body.ends_with("\r\n--" + boundary + "--\r\n"));
  EXPECT_THAT(response.body, ::testing::HasSubstr("Content-Type: text/plain; charset=utf-8"));
  using Part = std::pair<std::string, std::string>;
  EXPECT_THAT(parseByteranges(response.body, boundary),
              ::testing::ElementsAre(Part{"bytes 0-1/10", "01"}, Part{"bytes 5-6/10", "56"},
                                     Part{"bytes 9-9/10", "9"}));
}

TEST_F(StaticFilesTest, RangesThatCannotBeHonoured) {
  // Offsets run from 0 to 9 in this file, so a range starting at 10 has no byte to give. The 416
  // answer tells the client the real size.
  auto unsatisfiable = get("/static/digits.txt", {{"Range", "bytes=10-20"}});
  EXPECT_EQ(unsatisfiable.status, 416);
  EXPECT_EQ(unsatisfiable.Header("Content-Range"), "bytes */10");
  EXPECT_EQ(unsatisfiable.body, "");

  // A Range header that cannot be parsed is ignored and the whole file is sent with 200, unlike
  // the well-formed but unreachable range above.
  for (std::string bad : {"bytes=5-2", "items=0-1", "bytes=a-b", "bytes=1", "bytes="}) {
    SCOPED_TRACE(bad);
    auto response = get("/static/digits.txt", {{"Range", bad}});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "0123456789");
  }
  // Overlaps adding up to more than the file get the file itself.
  EXPECT_EQ(get("/static/digits.txt", {{"Range", "bytes=0-,0-,0-"}}).status, 200);
}

TEST_F(StaticFilesTest, IfRangeHonoursTheRangeOnlyForTheSameDate) {
  const std::string modified(kModifiedText), earlier(kEarlier);
  // The range is honoured if the date equals the modification time. An earlier date means that the
  // client's copy is out of date, so it gets the whole file, as it does for a tag that does not
  // match.
  EXPECT_EQ(get("/static/digits.txt", {{"Range", "bytes=0-0"}, {"If-Range", modified}}).status,
            206);
  EXPECT_EQ(get("/static/digits.txt", {{"Range", "bytes=0-0"}, {"If-Range", earlier}}).status, 200);
  EXPECT_EQ(get("/static/digits.txt", {{"Range", "bytes=0-0"}, {"If-Range", "\"tag\""}}).status,
            200);
}

// Lowers the process's descriptor limit so that only `spare` more descriptors
// can be opened, for as long as it lives.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int spare) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    // dup returns the lowest free descriptor number, which is closed again at once so that it can
    // be given out later.
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit lowered = saved_;
    // The limit bounds descriptor numbers, not how many are open: every new number must be below
    // it. With 5 as the lowest free number and one spare, the limit is 6 and only number 5 can
    // still be opened.
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree) + static_cast<rlim_t>(spare);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  // Only the soft limit was lowered, so the process may raise it back to the saved value without
  // special rights.
  ~DescriptorLimit() { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved_), 0); }
  // A copy would restore the limit a second time, possibly while another object still needs it
  // lowered.
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// Without descriptors the server cannot tell whether a file exists: it answers
// 503, and 404 only when the name does not open for a reason of its own.
TEST_F(StaticFilesTest, RunningOutOfDescriptorsIsNotNotFound) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checks that come with it probe memory through a
  // pipe, and the test leaves the process no descriptor for one.
  GTEST_SKIP() << "needs descriptors that the sanitizer runtime would take";
#endif
  struct Case {
    std::string target;
    int spare;
    int status;
  };
  // With nothing spare, an existing and a missing file must get the same answer, since neither can
  // be opened. One descriptor is enough for a plain file. For "/static/empty/" it is used up by
  // the directory, so whether an index.html exists stays unknown and the usual listing must not be
  // sent.
  const Case cases[] = {
      {"/static/hello.txt", 0, 503},
      {"/static/missing.txt", 0, 503},
      {"/static/site/", 0, 503},
      {"/static/hello.txt", 1, 200},
      // The directory opens; its index.html does not.
      {"/static/site/", 1, 503},
      {"/static/empty/", 1, 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " with " + std::to_string(c.spare) + " spare");
    testsupport::Response response;
    {
      // The limit covers the request alone and is lifted at the end of this block, so the checks
      // below run with descriptors available. The response is declared outside to outlive it.
      DescriptorLimit limit(c.spare);
      response = get(c.target);
    }
    EXPECT_EQ(response.status, c.status);
    if (c.status == 503) {
      EXPECT_EQ(response.body, "");
      EXPECT_EQ(response.Header("Content-Type"), std::nullopt);
    }
  }
  // With the limit lifted the same paths get their usual answers again, so the 503 was not kept.
  EXPECT_EQ(get("/static/missing.txt").status, 404);
  EXPECT_EQ(get("/static/site/").status, 200);
}

TEST_F(StaticFilesTest, LargeFileIsSentWhole) {
  // The size is 1572871 bytes, 7 more than a multiple of 512 KiB, so copying in blocks of a power
  // of two ends with a short one.
  std::string content(3 * 512 * 1024 + 7, '\0');
  // The fixed seed gives the same bytes on every run, and the varied content reveals blocks that
  // are repeated or swapped.
  std::mt19937 random(7);
  for (char& c : content) c = static_cast<char>(random());
  write(root_ / "big.bin", content);
  auto response = get("/static/big.bin");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("Content-Length"), std::to_string(content.size()));
  // Comparing inside EXPECT_TRUE keeps a failure from printing both bodies of over a megabyte.
  EXPECT_TRUE(response.body == content);

  // The range starts at 1 MiB and has no end, so the last 524295 bytes are expected.
  auto tail = get("/static/big.bin", {{"Range", "bytes=1048576-"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_TRUE(tail.body == content.substr(1048576));
}

TEST(ByteRanges, ParsesClipsAndRejects) {
  using Ranges = std::vector<ByteRange>;
  struct Case {
    std::string header;
    std::uint64_t size;
    std::expected<Ranges, RangeError> expected;
  };
  const auto malformed = std::unexpected(RangeError::kMalformed);
  const auto unsatisfiable = std::unexpected(RangeError::kUnsatisfiable);
  // A parsed range is a start and a length: "2-4" becomes {2, 3}, and "6-" of 10 bytes becomes {6,
  // 4}. Ends and suffixes that are too large are clipped, even when the number overflows 64 bits.
  // A range starting past the end is dropped if another one remains, as in "10-,3-3"; if none
  // remains, the header is unsatisfiable. One malformed piece spoils the whole header, while empty
  // pieces between commas are skipped as long as a range is left.
  const std::vector<Case> cases = {
      {"bytes=0-0", 10, Ranges{{0, 1}}},
      {"Bytes= 2-4 ,, 6-", 10, Ranges{{2, 3}, {6, 4}}},
      {"bytes=-20", 10, Ranges{{0, 10}}},
      {"bytes=5-99999999999999999999999", 10, Ranges{{5, 5}}},
      {"bytes=10-,3-3", 10, Ranges{{3, 1}}},
      {"bytes=10-", 10, unsatisfiable},
      {"bytes=99999999999999999999999-", 10, unsatisfiable},
      {"bytes=-0", 10, unsatisfiable},
      {"bytes=0-", 0, unsatisfiable},
      {"bytes=3-2", 10, malformed},
      {"bytes=0-1,x", 10, malformed},
      {"bytes=1 - 2", 10, malformed},
      {"bytes=--1", 10, malformed},
      {"bytes=,", 10, malformed},
      {"0-1", 10, malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(ParseByteRanges(c.header, c.size), c.expected);
  }
}

}  // namespace
}  // namespace web
