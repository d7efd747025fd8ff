/*
 * Feeds request bodies held in strings to form::ReadForm and checks which fields come back, and
 * tests form::ParseContentDisposition by itself. Small builders turn names and values into parts
 * and parts into a multipart body. A body reader then hands the bytes out whole, in small pieces
 * or with an error at the end, and the tests look at the form through Value and Fields. Bad
 * url-encoded pieces and parts that are no fields are skipped one by one. A body that breaks off,
 * exceeds its limit or has broken framing gives an empty form, even when complete fields came
 * first.
 */
#include "web/form/form.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "net/error.h"
#include "web/form/multipart.h"

namespace web {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Hands out the body in pieces whose sizes cycle through `sizes`, so that
// delimiters and line ends fall across reads.
class ChunkedBody : public http::BodyReader {
 public:
  // Empty `sizes` leave the size of a read to the caller. A 0 among them would make Read return 0
  // before the end, which is also its answer at the end.
  ChunkedBody(std::string body, std::vector<std::size_t> sizes)
      : body_(std::move(body)), sizes_(std::move(sizes)) {}
  std::size_t Read(char* data, std::size_t size) override {
    // `next_` counts reads, not bytes: with {1, 7, 4096} the reads bring at most 1, 7, 4096, 1, 7
    // bytes and so on, and a read cut short by the caller's buffer still uses up its entry.
    std::size_t want = sizes_.empty() ? size : sizes_[next_++ % sizes_.size()];
    std::size_t n = std::min({size, want, body_.size() - offset_});
    std::memcpy(data, body_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::string body_;
  std::vector<std::size_t> sizes_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
};

// Gives `prefix`, then fails as a dropped connection does.
class FailingBody : public http::BodyReader {
 public:
  explicit FailingBody(std::string prefix) : prefix_(std::move(prefix)) {}
  std::size_t Read(char* data, std::size_t size) override {
    // The check stands before the copy, so the whole prefix is delivered first. The error then
    // comes on the next read, where an ordinary body would return 0.
    if (offset_ == prefix_.size()) throw net::NetError("read", ECONNRESET);
    std::size_t n = std::min(size, prefix_.size() - offset_);
    std::memcpy(data, prefix_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::string prefix_;
  std::size_t offset_ = 0;
};

constexpr std::string_view kUrlEncoded = "application/x-www-form-urlencoded";
// The boundary is the default of multipart(), so bodies built there match this type without a
// further argument.
constexpr std::string_view kMultipart = "multipart/form-data; boundary=xYzZY";

struct Part {
  std::string headers;  // complete header lines, each ending in CRLF
  std::string body;
};

// The name is put between the quotes unescaped. A name with a quote or a backslash needs its
// header written out by hand, as the framing test does.
Part field(std::string name, std::string value) {
  return {"Content-Disposition: form-data; name=\"" + name + "\"\r\n", std::move(value)};
}

Part file(std::string name, std::string fileName, std::string value) {
  return {"Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + fileName +
              "\"\r\nContent-Type: application/octet-stream\r\n",
          std::move(value)};
}

std::string multipart(const std::vector<Part>& parts, std::string_view boundary = "xYzZY") {
  std::string out;
  for (const Part& part : parts) {
    out.append("--").append(boundary).append("\r\n");
    // The CRLF after the part's body belongs to the delimiter that follows, not to the body. A
    // part without headers still gets the empty line that ends its header block.
    out.append(part.headers).append("\r\n").append(part.body).append("\r\n");
  }
  out.append("--").append(boundary).append("--\r\n");
  return out;
}

form::Form read(std::string_view method, std::string_view contentType, std::string body,
                const form::FormLimits& limits = {}) {
  // The reader is gone once the form is returned, so the checks on the result rely on the form not
  // needing the body any more.
  ChunkedBody reader(std::move(body), {});
  return form::ReadForm(method, contentType, reader, limits);
}

TEST(UrlEncodedFormTest, DecodesPieces) {
  struct Case {
    std::string body;
    Fields fields;
  };
  // Pieces are split at '&' and then at their first '=', so "a=1=2" gives "1=2". A piece is
  // dropped whole when its name or value has a broken escape or when it holds a ';': "a=1;b=2"
  // yields neither a nor b. Empty pieces vanish, but "=v" stays as a field with an empty name, and
  // "flag" gets an empty value.
  const std::vector<Case> cases = {
      {"name=hello&content=world", {{"name", "hello"}, {"content", "world"}}},
      {"name=a+b%20c&x%2By=%e2%82%AC", {{"name", "a b c"}, {"x+y", "\xe2\x82\xac"}}},
      {"a+b=1", {{"a b", "1"}}},
      {"bad=%zz&ok=1&short=%4&ok2=%41", {{"ok", "1"}, {"ok2", "A"}}},
      {"%zz=1&ok=1", {{"ok", "1"}}},
      {"a=1;b=2&c=3&d;=4", {{"c", "3"}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"flag&a=1", {{"flag", ""}, {"a", "1"}}},
      {"a=1=2&=v", {{"a", "1=2"}, {"", "v"}}},
      {"", {}},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(read("POST", kUrlEncoded, test.body).Fields(), test.fields) << test.body;
  }
}

TEST(UrlEncodedFormTest, FirstValueOfRepeatedNameWins) {
  // Value hides the second "name", while Fields still lists both in the order of the body.
  form::Form form = read("POST", kUrlEncoded, "name=a&other=x&name=b");
  EXPECT_EQ(form.Value("name"), "a");
  EXPECT_EQ(form.Value("missing"), "");
  EXPECT_THAT(form.Fields(), ElementsAre(Pair("name", "a"), Pair("other", "x"), Pair("name", "b")));
}

TEST(UrlEncodedFormTest, EscapesAndPiecesCutByReadsDecodeTheSame) {
  // With reads of one byte every escape is cut: '%', '2' and '0' arrive separately. The pieces to
  // be dropped (bad, a;b, the empty one, short) stand between good ones, so that a wrong restart
  // after a drop would show in the next field.
  const std::string body = "name=a+b%20c&x%2By=%e2%82%AC&bad=%zz&a;b=1&&flag&short=%4&t=%41";
  const Fields fields = {{"name", "a b c"}, {"x+y", "\xe2\x82\xac"}, {"flag", ""}, {"t", "A"}};
  for (const std::vector<std::size_t>& sizes : {std::vector<std::size_t>{1}, {2}, {3, 1}}) {
    ChunkedBody reader(body, sizes);
    EXPECT_EQ(form::ReadForm("POST", kUrlEncoded, reader).Fields(), fields) << sizes[0];
  }
}

// Names and values of many lengths, around every step of how a form keeps them.
// Failures compare without printing: the fields are long.
TEST(FormTest, FieldsOfEveryLengthComeBackWhole) {
  // Neighbouring lengths lie on both sides of 8, 16, 128 and 16384, and 70000 does not fit in 16
  // bits.
  const std::vector<std::size_t> sizes = {0, 1, 7, 8, 15, 16, 127, 128, 16383, 16384, 70000};
  // Names of one length differ in their letter.
  auto name = [&](std::size_t i, std::size_t j) {
    // For one i the eleven values of j give eleven different letters, so Value cannot find a wrong
    // name of the same length. For example, name(9, 10) is 16384 times 'f', since (9 * 11 + 10) %
    // 26 is 5.
    return std::string(sizes[i], static_cast<char>('a' + (i * sizes.size() + j) % 26));
  };
  auto value = [&](std::size_t i, std::size_t j) {
    return std::string(sizes[j], static_cast<char>('A' + (i * sizes.size() + j) % 26));
  };
  Fields fields;
  std::string urlBody;
  std::vector<Part> parts;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    for (std::size_t j = 0; j < sizes.size(); ++j) {
      fields.emplace_back(name(i, j), value(i, j));
      // The '&' after the last pair leaves an empty piece, which adds no field. All 121 pairs come
      // to 2,267,760 bytes, so the default limit for url-encoded bodies must be at least that for
      // this test to pass.
      urlBody += name(i, j) + "=" + value(i, j) + "&";
      if (i > 0) parts.push_back(field(name(i, j), value(i, j)));
    }
  }
  const form::Form urlForm = read("POST", kUrlEncoded, urlBody);
  EXPECT_TRUE(urlForm.Fields() == fields);
  EXPECT_TRUE(urlForm.Value(name(9, 10)) == value(9, 10));
  EXPECT_TRUE(urlForm.Value(name(10, 1)) == value(10, 1));

  // Multipart fields need a name, so the first row is left out.
  const form::Form multipartForm = read("POST", kMultipart, multipart(parts));
  // The first sizes.size() entries are the row i == 0, whose names are empty.
  EXPECT_TRUE(multipartForm.Fields() == Fields(fields.begin() + sizes.size(), fields.end()));
  EXPECT_TRUE(multipartForm.Value(name(10, 10)) == value(10, 10));
}

TEST(UrlEncodedFormTest, BodyOfTheLimitIsReadAndOneByteMoreIsNot) {
  const std::size_t limit = form::FormLimits{}.urlEncodedBody;
  // This prefix is 15 bytes long, so a body filled up to the limit leaves limit - 15 bytes for the
  // content.
  std::string body = "name=n&content=";
  body.resize(limit, 'c');
  form::Form whole = read("POST", kUrlEncoded, body);
  EXPECT_EQ(whole.Value("name"), "n");
  EXPECT_EQ(whole.Value("content").size(), limit - 15);

  body.push_back('c');
  // The body is refused as a whole, not cut at the limit: "name" is lost too, although it stands
  // at the very front.
  EXPECT_THAT(read("POST", kUrlEncoded, body).Fields(), IsEmpty());
}

TEST(FormTest, MethodAndMediaTypeChooseTheReading) {
  const std::string urlBody = "name=hello";
  const std::string multipartBody = multipart({field("name", "hello")});
  struct Case {
    std::string method;
    std::string contentType;
    std::string body;
    std::string name;
  };
  // The method matters for url-encoded bodies, which are read for POST but not for GET or PUT.
  // Multipart bodies are read for GET and DELETE as well. Media type and parameter names match in
  // any case, and the boundary may be quoted, but a missing, empty or different boundary gives no
  // fields.
  const std::vector<Case> cases = {
      {"POST", "application/x-www-form-urlencoded", urlBody, "hello"},
      {"POST", "Application/X-WWW-Form-URLEncoded ; charset=UTF-8", urlBody, "hello"},
      {"GET", "application/x-www-form-urlencoded", urlBody, ""},
      {"PUT", "application/x-www-form-urlencoded", urlBody, ""},
      {"POST", "application/json", R"({"name":"hello"})", ""},
      {"POST", "", urlBody, ""},
      {"POST", "text/plain", urlBody, ""},
      {"POST", "multipart/form-data; boundary=xYzZY", multipartBody, "hello"},
      {"GET", "multipart/form-data; boundary=xYzZY", multipartBody, "hello"},
      {"DELETE", "Multipart/Form-Data;charset=utf-8; BOUNDARY=\"xYzZY\"", multipartBody, "hello"},
      {"POST", "multipart/form-data", multipartBody, ""},
      {"POST", "multipart/form-data; boundary=", multipartBody, ""},
      {"POST", "multipart/form-data; boundary=\"\"", multipartBody, ""},
      {"POST", "multipart/mixed; boundary=xYzZY", multipartBody, ""},
      {"POST", "multipart/form-data; boundary=other", multipartBody, ""},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(read(test.method, test.contentType, test.body).Value("name"), test.name)
        << test.method << " " << test.contentType;
  }
}

TEST(FormTest, FailingBodyYieldsNoFields) {
  // The error must not escape from ReadForm, and "name=hello" must not survive it, though that
  // pair had arrived complete.
  FailingBody urlBody("name=hello&content=wor");
  EXPECT_THAT(form::ReadForm("POST", kUrlEncoded, urlBody).Fields(), IsEmpty());

  std::string body = multipart({field("name", "hello"), field("content", "world")});
  // The closing line "--xYzZY--" with its CRLF is 11 bytes, so cutting 10 leaves a single dash of
  // it: both parts have come in full and just the end is missing.
  FailingBody multipartBody(body.substr(0, body.size() - 10));
  EXPECT_THAT(form::ReadForm("POST", kMultipart, multipartBody).Fields(), IsEmpty());
}

// One body that exercises the framing, read with pieces of many sizes.
class MultipartFramingTest : public ::testing::TestWithParam<std::vector<std::size_t>> {};

TEST_P(MultipartFramingTest, ReadsFieldsAcrossReadEdges) {
  // The content holds three near misses of a delimiter: the boundary with a letter after it, with
  // "-x" after it, and a boundary cut short. It ends in two CRLFs of its own; the third one before
  // the delimiter is framing and must not reach the value. The "empty" part has nothing between
  // its header block and that CRLF.
  const std::string body =
      "This preamble is skipped.\r\n--xYzZY\r\n"
      "Content-Disposition: form-data; name=\"name\"\r\n\r\nhello\r\n"
      "--xYzZY  \t\r\n"                                            // blanks after a delimiter
      "content-disposition: Form-Data;\r\n\tname=\"content\"\r\n"  // folded, lower case
      "CONTENT-TYPE: text/plain\r\n\r\n"
      "line one\r\n--xYzZYX not a delimiter\r\n--xYzZY-x neither\r\n\r\n--xY\r\n\r\n"
      "\r\n--xYzZY\r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
      "\r\n--xYzZY\r\n"
      "Content-Disposition: form-data; name=\"na\\\"me\\\\\"\r\n\r\nescaped"
      "\r\n--xYzZY--\r\nThis epilogue is skipped, --xYzZY even this.";
  ChunkedBody reader(body, GetParam());
  form::Form form = form::ReadForm("POST", kMultipart, reader);
  EXPECT_THAT(form.Fields(),
              ElementsAre(Pair("name", "hello"),
                          Pair("content",
                               "line one\r\n--xYzZYX not a delimiter\r\n--xYzZY-x neither\r\n\r\n"
                               "--xY\r\n\r\n"),
                          Pair("empty", ""), Pair("na\"me\\", "escaped")));
}

// Pieces of one byte cut every delimiter and line end, while 4096 is more than the whole body. The
// last, empty list lets the caller's buffer decide.
INSTANTIATE_TEST_SUITE_P(ChunkSizes, MultipartFramingTest,
                         ::testing::Values(std::vector<std::size_t>{1}, std::vector<std::size_t>{7},
                                           std::vector<std::size_t>{4096},
                                           std::vector<std::size_t>{1, 7, 4096, 3, 2},
                                           std::vector<std::size_t>{}));

TEST(MultipartFormTest, OnlyNamedFormDataPartsWithoutFileNameAreFields) {
  // An empty filename counts as none, so "plain" is a field, whereas filename* alone makes "ext" a
  // file. The unclosed quote costs just its own part; a header line without a colon, by contrast,
  // spoils the whole body in the malformed cases below.
  std::string body = multipart({
      field("name", "first"),
      file("content", "notes.txt", "file text"),
      {"Content-Disposition: form-data; name=\"ext\"; filename*=UTF-8''r%C3%A9sum%C3%A9.txt\r\n",
       "file text"},
      {"Content-Disposition: form-data; name=\"plain\"; filename=\"\"\r\n", "kept"},
      {"Content-Disposition: form-data; filename=\"a.txt\"\r\n", "no name"},
      {"Content-Disposition: form-data; name=\"\"\r\n", "empty name"},
      {"Content-Disposition: attachment; name=\"other\"\r\n", "not form-data"},
      {"Content-Type: text/plain\r\n", "no disposition"},
      {"", "no headers at all"},
      {"Content-Disposition: form-data; name=\"unclosed\r\n", "bad disposition"},
      field("name", "second"),
  });
  form::Form form = read("POST", kMultipart, body);
  EXPECT_EQ(form.Value("content"), "");
  EXPECT_EQ(form.Value("name"), "first");
  EXPECT_THAT(form.Fields(),
              ElementsAre(Pair("name", "first"), Pair("plain", "kept"), Pair("name", "second")));
}

TEST(MultipartFormTest, MalformedBodyYieldsNoFields) {
  const std::string good =
      "--xYzZY\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nhello\r\n";
  // Most of these start with a complete field, so an empty result shows that a later fault voids
  // what was already read.
  const std::vector<std::string> bodies = {
      "",
      "no delimiter anywhere",
      good,                                                // no closing delimiter
      good + "--xYzZY",                                    // ends after a delimiter
      good + "--xYzZY\r\nContent-Disposition: form-data",  // ends inside headers
      good + "--xYzZY\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nvalue",
      good + "--xYzZY\r\nNo colon here\r\n\r\nvalue\r\n--xYzZY--\r\n",
      good + "--xYzZY\r\n continued without a header\r\n\r\nx\r\n--xYzZY--\r\n",
      good + "--xYzZY  junk\r\n\r\nx\r\n--xYzZY--\r\n",  // blanks, then more on the line
      good + "--xYzZY\rx\r\n\r\nx\r\n--xYzZY--\r\n",
  };
  for (const std::string& body : bodies) {
    EXPECT_THAT(read("POST", kMultipart, body).Fields(), IsEmpty()) << body;
  }
  // The CRLF after the closing delimiter may be missing, but the two dashes may not.
  EXPECT_EQ(read("POST", kMultipart, good + "--xYzZY--").Value("name"), "hello");
  EXPECT_THAT(read("POST", kMultipart, "--xYzZY--\r\n").Fields(), IsEmpty());
}

// What a named part is charged against the form's limit: its header block, the
// empty line that ends it included, and its body while that is counted.
std::size_t headerCharge(const Part& part) { return part.headers.size() + 2; }

// The part, with a body that makes it charged `total` bytes in all.
Part chargedAt(Part part, std::size_t total) {
  // `total` must be at least the header charge, or the unsigned subtraction wraps round to a huge
  // length. For field("a", "") the headers take 42 bytes and the charge is 44, so a total of 1000
  // gives a body of 956.
  part.body.assign(total - headerCharge(part), 'x');
  return part;
}

TEST(MultipartFormTest, PartsInMemoryShareOneLimitWithTheirHeaders) {
  // Fields and counted parts share 1000 + 500 = 1500 bytes; the cases below sit on that sum or
  // just past it.
  const form::FormLimits limits{
      .urlEncodedBody = 100, .multipartMemory = 1000, .multipartFieldSlack = 500};
  // One byte more than multipartMemory, so this body is too long whatever else has been read. Its
  // headers still cost 102 bytes.
  const Part uncounted = file("f", "f.bin", std::string(1001, 'f'));
  // This body would fit in 1000 bytes alone, but not after a part that has already taken 700.
  const Part becomesUncounted = file("g", "g.bin", std::string(600, 'g'));
  // The header block comes to 1412 bytes with its empty line: it fits in an untouched 1500, but
  // not in the 1399 left after a field of 101.
  const Part skipped = {"X-Note: " + std::string(1400, 'x') + "\r\n", "no disposition"};
  struct Case {
    std::vector<Part> parts;
    bool read;
  };
  // In the case with becomesUncounted the sum is 700 + 102 + 698 = 1500, which fits only if the
  // 600 body bytes are no longer charged once the part has outgrown the memory. In the case of the
  // long name, 1043 bytes of headers and 500 of value make 1543.
  const std::vector<Case> cases = {
      {{chargedAt(field("a", ""), 1000), chargedAt(field("b", ""), 500)}, true},
      {{chargedAt(field("a", ""), 1000), chargedAt(field("b", ""), 501)}, false},
      {{chargedAt(field("a", ""), 1501)}, false},
      // The name counts, not only the value.
      {{field(std::string(1000, 'n'), std::string(500, 'v'))}, false},
      // A file part in memory counts with the fields...
      {{chargedAt(file("f", "f.bin", ""), 800), chargedAt(field("a", ""), 700)}, true},
      {{chargedAt(file("f", "f.bin", ""), 800), chargedAt(field("a", ""), 701)}, false},
      // ...one past the memory limit for files with its headers only.
      {{uncounted, chargedAt(field("a", ""), 1500 - headerCharge(uncounted))}, true},
      {{uncounted, chargedAt(field("a", ""), 1501 - headerCharge(uncounted))}, false},
      {{chargedAt(file("f", "f.bin", ""), 700), becomesUncounted,
        chargedAt(field("a", ""), 800 - headerCharge(becomesUncounted))},
       true},
      // A part that is neither is not charged, but its headers must fit in what is left.
      {{skipped, chargedAt(field("a", ""), 1500)}, true},
      {{chargedAt(field("a", ""), 101), skipped}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    form::Form form = read("POST", kMultipart, multipart(cases[i].parts), limits);
    EXPECT_EQ(form.Fields().empty(), !cases[i].read) << "case " << i;
  }
}

TEST(MultipartFormTest, FilePartsPastEveryLimitAreReadThroughAndDropped) {
  const form::FormLimits limits{
      .urlEncodedBody = 100, .multipartMemory = 1024, .multipartFieldSlack = 1024};
  // Each file is larger than both limits together, 2048 bytes, and a field stands behind them, so
  // the reader has to find the delimiters inside text that it does not keep.
  const std::string body =
      multipart({field("before", "a"), file("content", "big.bin", std::string(100000, 'x')),
                 file("other", "big2.bin", std::string(5000, 'y')), field("name", "hello")});
  ChunkedBody reader(body, {1, 7, 4096});
  EXPECT_THAT(form::ReadForm("POST", kMultipart, reader, limits).Fields(),
              ElementsAre(Pair("before", "a"), Pair("name", "hello")));

  // A body that breaks off inside a dropped file part gives no fields either.
  FailingBody failing(body.substr(0, 50000));
  // The cut at 50000 falls inside big.bin, after the field "before" was complete.
  EXPECT_THAT(form::ReadForm("POST", kMultipart, failing, limits).Fields(), IsEmpty());
}

TEST(MultipartFormTest, ReadsALargeFieldWithTheDefaultLimits) {
  std::string content(16777200, 'c');
  // Different first and last bytes make a shifted copy of the long value unequal, which a run of
  // one letter would hide.
  content[0] = 'a';
  content.back() = 'z';
  ChunkedBody reader(multipart({field("name", "big"), field("content", content)}), {65536, 1000});
  form::Form form = form::ReadForm("POST", kMultipart, reader);
  EXPECT_EQ(form.Value("name"), "big");
  EXPECT_TRUE(form.Value("content") == content);
}

// The form as a handler that takes a file part named "content" for its text sees it.
form::Form readWithFile(std::string body, std::size_t maxBytes,
                        std::vector<std::size_t> sizes = {}) {
  ChunkedBody reader(std::move(body), std::move(sizes));
  // The limits stay at their defaults, so `maxBytes` alone decides how much of the file's text is
  // kept.
  return form::ReadForm("POST", kMultipart, reader, {},
                        form::FileAsField{.name = "content", .maxBytes = maxBytes});
}

TEST(MultipartFileAsFieldTest, AFilePartStandsInOnlyForAnAbsentField) {
  struct Case {
    std::vector<Part> parts;
    std::string content;
  };
  // The file's text shows up through Value when no field has the name; an empty field is still a
  // field and hides it. Names are compared with their case, and the part must be form-data. With
  // 10 bytes allowed, the 12 bytes "0123456789ab" come back as the first 10, and the field behind
  // them is still read.
  const std::vector<Case> cases = {
      {{field("name", "n"), file("content", "notes.txt", "file text")}, "file text"},
      {{file("content", "notes.txt", "")}, ""},
      // The field wins wherever it stands, even when it is empty.
      {{field("content", "field"), file("content", "a.txt", "file")}, "field"},
      {{file("content", "a.txt", "file"), field("content", "field")}, "field"},
      {{file("content", "a.txt", "file"), field("content", "")}, ""},
      // Of two file parts the first counts; one under another name never does.
      {{file("content", "a.txt", "first"), file("content", "b.txt", "second")}, "first"},
      {{file("text", "a.txt", "other name"), file("Content", "b.txt", "other case")}, ""},
      {{{"Content-Disposition: attachment; name=\"content\"; filename=\"a\"\r\n", "x"}}, ""},
      // At most maxBytes are kept: a caller tells a longer part by its length.
      {{file("content", "a.txt", "0123456789")}, "0123456789"},
      {{file("content", "a.txt", "0123456789ab"), field("name", "after")}, "0123456789"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const form::Form form = readWithFile(multipart(cases[i].parts), 10);
    EXPECT_EQ(form.Value("content"), cases[i].content) << "case " << i;
    // The file part is no field of its own.
    for (const auto& [name, value] : form.Fields()) EXPECT_NE(value, "file text");
  }
  // Value and Fields differ here on purpose: Value finds the cut text, while Fields lists just the
  // real field.
  const form::Form form = readWithFile(
      multipart({file("content", "a.txt", "long file text"), field("name", "after")}), 4);
  EXPECT_EQ(form.Value("content"), "long");
  EXPECT_THAT(form.Fields(), ElementsAre(Pair("name", "after")));
}

// The text is built with its length of 29, because a string made from the bare literal would end
// at the NUL. "--xYzZ" is one letter short of a delimiter and "--xYzZYX" one too long, so bytes
// held back as a possible delimiter must be given back to the text.
TEST(MultipartFileAsFieldTest, KeepsAnyBytesAcrossReadEdges) {
  // Bytes that look like framing, a NUL and bytes that are not UTF-8.
  const std::string text = std::string("a\r\nb\0c\xff\r\n--xYzZ\r\n--xYzZYX\r\n\r\n", 29);
  const std::string body = multipart({file("content", "t.bin", text), field("name", "n")});
  for (const std::vector<std::size_t>& sizes :
       {std::vector<std::size_t>{1}, {7}, {3, 1, 4096}, {}}) {
    const form::Form form = readWithFile(body, 1000, sizes);
    EXPECT_EQ(form.Value("content"), text) << sizes.size();
    EXPECT_EQ(form.Value("name"), "n");
  }
  // A body that breaks off or is malformed after the file part keeps nothing.
  FailingBody failing(body.substr(0, body.size() - 5));
  // Five bytes less end the body inside the closing delimiter, and the next read throws.
  EXPECT_EQ(form::ReadForm("POST", kMultipart, failing, {}, form::FileAsField{"content", 1000})
                .Value("content"),
            "");
  // Nine bytes less leave two dashes of the closing line. Here the body ends normally, with a read
  // of 0, and it is the missing delimiter that voids the form.
  EXPECT_EQ(readWithFile(body.substr(0, body.size() - 9), 1000).Value("content"), "");
}

TEST(MultipartFileAsFieldTest, AFileOfTheLargestTextIsKeptWholeAndALongerOneCut) {
  constexpr std::size_t kLargest = 16777200;
  std::string text(kLargest, 'c');
  text.front() = 'a';
  text.back() = 'z';
  const std::vector<std::size_t> sizes = {65536, 1000};
  // One byte more than the largest text is allowed, so that a result of kLargest + 1 bytes tells a
  // caller that the file was too long, while one of kLargest is complete.
  const form::Form whole = readWithFile(
      multipart({field("name", "big"), file("content", "big.txt", text)}), kLargest + 1, sizes);
  EXPECT_EQ(whole.Value("content").size(), kLargest);
  EXPECT_TRUE(whole.Value("content") == text);

  // The text is now 14 bytes over kLargest, of which one is kept and 13 are dropped.
  text += "past the limit";
  const form::Form cut = readWithFile(
      multipart({file("content", "big.txt", text), field("name", "big")}), kLargest + 1, sizes);
  EXPECT_EQ(cut.Value("content").size(), kLargest + 1);
  EXPECT_EQ(cut.Value("name"), "big");
}

TEST(ContentDispositionTest, ReadsNameAndFileName) {
  struct Case {
    std::string text;
    std::string type;
    std::string name;
    std::string fileName;
  };
  // The type comes back in lower case and parameter names match in any case. In quotes a backslash
  // stands for the character after it, so \x gives x. A filename* is percent-decoded, and an empty
  // one gives way to the plain filename. A missing name is no error: it stays empty.
  const std::vector<Case> cases = {
      {"form-data; name=\"a\"", "form-data", "a", ""},
      {"Form-Data;NAME=a ; FileName=\"x y.txt\"", "form-data", "a", "x y.txt"},
      {R"(form-data; name="q\"\\\x"; filename="c:\\dir\\f")", "form-data", "q\"\\x", "c:\\dir\\f"},
      {"form-data; name=a; filename*=UTF-8''%E2%82%AC.txt", "form-data", "a", "\xe2\x82\xac.txt"},
      {"form-data; name=a; filename*=UTF-8''; filename=\"b\"", "form-data", "a", "b"},
      {"attachment; filename=x", "attachment", "", "x"},
  };
  for (const Case& test : cases) {
    std::optional<form::ContentDisposition> parsed = form::ParseContentDisposition(test.text);
    // The test has to stop here on failure, since the lines below dereference the optional.
    ASSERT_TRUE(parsed) << test.text;
    EXPECT_EQ(parsed->type, test.type) << test.text;
    EXPECT_EQ(parsed->name, test.name) << test.text;
    EXPECT_EQ(parsed->fileName, test.fileName) << test.text;
  }
  // In order: no type at all, an empty type, a parameter without '=', an unclosed quote, a second
  // word after an unquoted value, and an empty parameter name.
  for (std::string_view bad : {"", "; name=a", "form-data; name", "form-data; name=\"a",
                               "form-data; name=a b", "form-data; =a"}) {
    EXPECT_FALSE(form::ParseContentDisposition(bad)) << bad;
  }
}

}  // namespace
}  // namespace web
