/*
 * Fetches the home page, post pages and static files from a running service and checks the status,
 * headers and markup a browser would get. Posts go in through the API with writePost; shownPost
 * then cuts the title, the hidden name field and the editor text out of a page and undoes their
 * escaping, so that the tests compare plain text with plain text. PagesTest empties the posts
 * table before its tests, while the template and static file tests leave the table alone. The
 * helpers that make requests take no service as an argument, so a test must start its Service
 * first and keep it alive until its last request.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "harness.h"

namespace {

namespace fs = std::filesystem;

e2e::Response writePost(const std::string& name, const std::string& content) {
  auto form = e2e::MultipartBody({{"name", name}, {"content", content}});
  return e2e::Request("POST", "/api/post", {{"Content-Type", form.contentType}}, form.body);
}

// Turns the character references a page may use back into text.
std::string decodeHtml(const std::string& html) {
  std::string out;
  for (std::size_t i = 0; i < html.size(); ++i) {
    if (html[i] != '&') {
      out.push_back(html[i]);
      continue;
    }
    // Without a closing semicolon the entity stays empty, matches no case below and ends in the
    // test failure, so a bare ampersand in a page does not pass unnoticed.
    std::size_t end = html.find(';', i);
    std::string entity = end == std::string::npos ? "" : html.substr(i + 1, end - i - 1);
    static const std::pair<const char*, char> named[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    bool done = false;
    for (const auto& [key, c] : named) {
      if (entity == key) {
        out.push_back(c);
        done = true;
      }
    }
    if (!done && entity.size() > 1 && entity[0] == '#') {
      bool hexadecimal = entity[1] == 'x' || entity[1] == 'X';
      // For "&#39;" the entity is "#39" and "39" is read as decimal; for "&#x27;" the entity is
      // "#x27" and "27" is read as hexadecimal. Both give 39, the apostrophe. The result is a
      // single char, which fits references to ASCII characters.
      out.push_back(static_cast<char>(
          std::stoi(entity.substr(hexadecimal ? 2 : 1), nullptr, hexadecimal ? 16 : 10)));
      done = true;
    }
    if (!done) {
      ADD_FAILURE() << "unexpected character reference in: " << html;
      return out;
    }
    // Moves to the semicolon; the loop's own increment then steps past it.
    i = end;
  }
  return out;
}

// The raw markup between the start tag that begins with `openTag` and `closeTag`.
std::string element(const std::string& page, const std::string& openTag,
                    const std::string& closeTag) {
  std::size_t start = page.find(openTag);
  // The placeholder repeats the tag's "<", so a page without a textarea or heading also fails the
  // markup checks in shownPost.
  if (start == std::string::npos) return "(no " + openTag + ")";
  start = page.find('>', start) + 1;
  return page.substr(start, page.find(closeTag, start) - start);
}

// The raw value of the first attribute `name="..."` after `anchor`.
std::string attribute(const std::string& page, const std::string& anchor, const std::string& name) {
  std::size_t at = page.find(anchor);
  if (at == std::string::npos) return "(no " + anchor + ")";
  // The search runs on from the anchor and does not stop at the end of its tag. The added 2 skips
  // the equals sign and the opening quote: for data-state the value begins 12 characters after the
  // match.
  at = page.find(name + "=\"", at) + name.size() + 2;
  return page.substr(at, page.find('"', at) - at);
}

struct ShownPost {
  std::string title;
  std::string nameField;
  std::string content;
};

// What a browser shows of a post page; the leading newline of a textarea is
// dropped by HTML parsers.
ShownPost shownPost(const std::string& page) {
  // The check for "<" has to come before decoding: a stored "<script>" may reach the page only as
  // references, and after decoding the two could not be told apart.
  std::string textarea = element(page, "<textarea", "</textarea>");
  EXPECT_EQ(textarea.find('<'), std::string::npos) << "markup inside the editor: " << textarea;
  // Only one newline goes. A stored text that itself begins with a raw newline therefore compares
  // equal only if the page puts another one in front of it.
  if (!textarea.empty() && textarea[0] == '\n') textarea.erase(0, 1);
  std::string title = element(page, "<h1", "</h1>");
  EXPECT_EQ(title.find('<'), std::string::npos) << "markup inside the heading: " << title;
  return {decodeHtml(title), decodeHtml(attribute(page, "type=\"hidden\"", "value")),
          decodeHtml(textarea)};
}

// Pages for invalid names and unreadable posts are also expected to pass this: they differ from a
// found post in data-state, not in the status.
void expectHtml(const e2e::Response& response) {
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("Content-Type"), "text/html; charset=utf-8");
}

class PagesTest : public ::testing::Test {
 protected:
  PagesTest() { e2e::Sql("DELETE FROM quillary.t_posts"); }
};

TEST_F(PagesTest, HomePageShowsTheDomainBase) {
  struct Case {
    std::optional<std::string> domainBase;
    std::string shown;
  };
  for (const auto& [domainBase, shown] :
       std::vector<Case>{{std::nullopt, "http://localhost:8080"},
                         {"https://posts.example.org", "https://posts.example.org"}}) {
    e2e::ServiceOptions options;
    // An absent value is passed as a variable to unset, not just left out, so that the default
    // address is tested whatever the environment of the test run holds.
    if (domainBase)
      options.env["DOMAIN_BASE"] = *domainBase;
    else
      options.unset.push_back("DOMAIN_BASE");
    e2e::Service service(options);
    auto home = e2e::Get("/");
    expectHtml(home);
    EXPECT_NE(home.body.find(R"(data-page="HomePage")"), std::string::npos) << home.body;
    EXPECT_NE(home.body.find("curl " + shown + "/api/health"), std::string::npos) << home.body;
    EXPECT_NE(home.body.find("-F name=hello -F content='Hello, world' " + shown + "/api/post"),
              std::string::npos);
  }
}

TEST_F(PagesTest, PostPagesShowTheNameFromThePathAndTheStoredText) {
  // Unset so that data-domain-base below has the default address as its known value.
  e2e::Service service({.unset = {"DOMAIN_BASE"}});
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"stored", "first line\nsecond line"},
           {"a b", "with a blank"},
           {"a+b", "with a plus"},
           {"api", "not the API"},
           {"static", "not the static files"},
           {"<&", "\n<script>alert(1)</script> & &amp; \"q\" '"},
       }) {
    ASSERT_EQ(writePost(name, content).status, 200) << name;
  }

  struct Case {
    std::string path;
    std::string name;
    std::string content;
    std::string state;
  };
  // One character over the limit of 256 that the page's message names.
  const std::string longName(257, 'n');
  // The paths show how a name is read: "%20" becomes a blank, but a plus stays a plus, unlike in a
  // form body. "api" and "static" are ordinary post names when nothing follows them.
  const std::vector<Case> cases = {
      {"/stored", "stored", "first line\nsecond line", "found"},
      {"/never-written", "never-written", "", "new"},
      {"/" + longName, longName, "", "invalid"},
      {"/a%20b", "a b", "with a blank", "found"},
      {"/a+b", "a+b", "with a plus", "found"},
      {"/api", "api", "not the API", "found"},
      {"/static", "static", "not the static files", "found"},
      {"/%3C&", "<&", "\n<script>alert(1)</script> & &amp; \"q\" '", "found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto page = e2e::Get(c.path);
    expectHtml(page);
    // The editor must never start from a copy the browser kept.
    EXPECT_EQ(page.Header("Cache-Control"), "no-cache");
    auto shown = shownPost(page.body);
    EXPECT_EQ(shown.title, c.name);
    EXPECT_EQ(shown.nameField, c.name);
    EXPECT_EQ(shown.content, c.content);
    EXPECT_EQ(decodeHtml(attribute(page.body, "<form", "data-domain-base")),
              "http://localhost:8080");
    EXPECT_EQ(attribute(page.body, "<form", "data-state"), c.state);
    // Only a stored post has a version to save against.
    std::string version = decodeHtml(attribute(page.body, "<form", "data-version"));
    if (c.state == "found") {
      // An ETag contains double quotes, which is why the attribute is decoded first. The header is
      // optional, so a raw view without an ETag fails the comparison too.
      EXPECT_EQ(version, e2e::Get("/raw" + c.path).Header("ETag"));
    } else {
      EXPECT_EQ(version, "");
    }
  }
  EXPECT_NE(e2e::Get("/" + longName)
                .body.find("This name cannot hold a post: the name of the post must not "
                           "exceed 256 characters."),
            std::string::npos);
  // shownPost looks only at the editor, the heading and the name field; this searches the whole
  // raw page for the stored script. Including "alert" keeps script tags of the page itself from
  // matching.
  EXPECT_EQ(e2e::Get("/%3C&").body.find("<script>alert"), std::string::npos);
}

TEST_F(PagesTest, PagesAreForGetOnly) {
  e2e::Service service;
  // No post named "stored" exists here, yet a GET of such a name answers 200 with state "new", so
  // the 404 comes from the method.
  for (const std::string path : {"/", "/stored"}) {
    EXPECT_EQ(e2e::Request("HEAD", path).status, 404) << path;
  }
}

// Brings the database back however the test ends, so later tests have it.
struct DatabaseOutage {
  DatabaseOutage() { e2e::StopMariaDb(); }
  ~DatabaseOutage() { e2e::StartMariaDb(); }
};

TEST_F(PagesTest, CachedPostIsShownWhileTheDatabaseIsDown) {
  e2e::Service service;
  ASSERT_EQ(writePost("cached", "kept in memory").status, 200);
  // Comes after the write, which alone must have filled the cache, as no read lies between. Being
  // declared after the service, it is destroyed first, so the database is back before the service
  // goes.
  DatabaseOutage outage;
  auto cached = e2e::Get("/cached");
  expectHtml(cached);
  EXPECT_EQ(shownPost(cached.body).content, "kept in memory");

  EXPECT_EQ(attribute(cached.body, "<form", "data-state"), "found");

  // Not an empty post: the page says that it could not be read, and the
  // reason goes to standard error only.
  auto unreachable = e2e::Get("/not-cached");
  expectHtml(unreachable);
  EXPECT_EQ(shownPost(unreachable.body).content, "");
  EXPECT_EQ(attribute(unreachable.body, "<form", "data-state"), "unavailable");
  EXPECT_NE(unreachable.body.find("This post could not be loaded"), std::string::npos);
  // More such reads within 10 s add no line: one, time-stamped, tells them all.
  for (int i = 0; i < 20; ++i) expectHtml(e2e::Get("/not-cached-" + std::to_string(i)));
  std::string errors = service.Stderr();
  const std::regex failure(R"((^|\n)\d{4}/\d\d/\d\d - \d\d:\d\d:\d\d Error ([^\n]+)\n)");
  EXPECT_EQ(std::distance(std::sregex_iterator(errors.begin(), errors.end(), failure),
                          std::sregex_iterator()),
            1)
      << errors;
  EXPECT_EQ(errors.find("(and "), std::string::npos) << errors;
  // The match refers into errors, so that string must stay unchanged while line is in use. Group 2
  // is the reason that follows "Error".
  std::smatch line;
  ASSERT_TRUE(std::regex_search(errors, line, failure)) << errors;
  std::string reason = line[2];
  EXPECT_EQ(unreachable.body.find(reason), std::string::npos) << "the page shows: " << reason;
}

// Both templates lie directly in templates, where the pattern does not find them; it wants them in
// a subdirectory, as the next two tests have them.
TEST(PageTemplatesTest, StartUpStopsWithoutTemplatesOneLevelDown) {
  e2e::TempDir dir;
  e2e::WriteFile(fs::path(dir.Path()) / "templates" / "index.html", "<p>{{.title}}</p>");
  e2e::WriteFile(fs::path(dir.Path()) / "templates" / "page.html", "<p>{{.title}}</p>");
  fs::create_directories(fs::path(dir.Path()) / "static");
  // The process is expected to exit before it listens, so the test must not wait for the port.
  e2e::Service service({.workdir = dir.Path(), .waitUntilListening = false});
  EXPECT_EQ(service.WaitForExit(), 2);
  EXPECT_NE(service.Stderr().find("`templates/**/*.html`"), std::string::npos) << service.Stderr();
}

TEST(PageTemplatesTest, StartUpStopsOnATemplateThatDoesNotParse) {
  e2e::TempDir dir;
  e2e::WriteFile(fs::path(dir.Path()) / "templates" / "pages" / "good.html", "<p>{{.title}}</p>\n");
  // The stray {{end}} stands on the third line, which is the line number the error must give. The
  // valid file beside it does not rescue the start.
  e2e::WriteFile(fs::path(dir.Path()) / "templates" / "pages" / "bad.html", "<p>\n</p>\n{{end}}\n");
  fs::create_directories(fs::path(dir.Path()) / "static");
  e2e::Service service({.workdir = dir.Path(), .waitUntilListening = false});
  EXPECT_EQ(service.WaitForExit(), 2);
  EXPECT_NE(service.Stderr().find("bad.html:3: "), std::string::npos) << service.Stderr();
}

// A template missing from a set that otherwise loads does not stop the start; it shows only when a
// page needs it. The home page works from a directory named "x", so the subdirectory's name does
// not matter.
TEST(PageTemplatesTest, MissingPageTemplateAnswers500) {
  e2e::TempDir dir;
  e2e::WriteFile(fs::path(dir.Path()) / "templates" / "x" / "index.html", "<p>{{.title}}</p>");
  fs::create_directories(fs::path(dir.Path()) / "static");
  e2e::Service service({.workdir = dir.Path()});
  auto home = e2e::Get("/");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.body, "<p>HomePage</p>");

  auto post = e2e::Get("/abc");
  EXPECT_EQ(post.status, 500);
  EXPECT_EQ(post.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(post.body, "");
}

std::string readSource(const std::string& relative) {
  return e2e::ReadFile(e2e::SourceDir() + "/" + relative);
}

TEST(StaticFilesTest, FilesOfTheStaticDirectoryAreServedWithTheirType) {
  e2e::Service service;
  for (const auto& [file, type] : std::vector<std::pair<std::string, std::string>>{
           {"quillary.css", "text/css; charset=utf-8"},
           {"editor/main.js", "text/javascript; charset=utf-8"},
           {"favicon.svg", "image/svg+xml"},
       }) {
    auto response = e2e::Get("/static/" + file);
    EXPECT_EQ(response.status, 200) << file;
    EXPECT_EQ(response.Header("Content-Type"), type) << file;
    // The service runs without a working directory of its own here, and the bytes it sends must
    // equal those in the source tree.
    EXPECT_EQ(response.body, readSource("src/static/" + file)) << file;
  }

  // A path below "/static/" is never taken as a post name: a missing file gives a bare 404, not
  // the page of a new post.
  auto missing = e2e::Get("/static/missing.css");
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.Has("Content-Type"));
  EXPECT_EQ(missing.body, "");
}

}  // namespace
