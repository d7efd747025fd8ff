// Loading a template set from files on disk.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_util.h"

namespace tmpl {
namespace {

namespace fs = std::filesystem;
using testsupport::Render;

// Gives each test a fresh directory of its own, so files written by one test cannot match the
// pattern of another.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tmpl_load_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& rel, const std::string& text) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // test calls Set::Load.
    std::ofstream(p) << text;
  }
  std::string pattern() const { return (root_ / "templates/**/*.html").string(); }

  fs::path root_;
};

TEST_F(LoadTest, LoadsFilesExactlyOneLevelDownInByteOrder) {
  write("templates/top.html", "top");        // directly in templates/: not loaded
  write("templates/a/deep/x.html", "deep");  // two levels down: not loaded
  write("templates/a/notes.txt", "not html");
  write("templates/.hidden/h.html", "hidden {{.v}}");
  write("templates/B/page.html", "from B");  // "B" sorts before "a" and "b"
  write("templates/a/page.html", "from a");
  write("templates/b/page.html", "from b {{template \"part\"}}");
  write("templates/a/parts.html", "{{define \"part\"}}[part]{{end}}");
  auto set = Set::Load(pattern());
  ASSERT_TRUE(set) << set.error();
  EXPECT_TRUE(set->Contains("h.html"));
  EXPECT_TRUE(set->Contains("parts.html"));
  EXPECT_TRUE(set->Contains("part"));
  EXPECT_FALSE(set->Contains("top.html"));
  EXPECT_FALSE(set->Contains("x.html"));
  EXPECT_FALSE(set->Contains("notes.txt"));
  // Templates are named by file name without the directory, so the three page.html files compete
  // for one name. They load in the order B, a, b and the last one wins. Its call to "part" is met
  // by a file from another directory.
  EXPECT_EQ(Render(*set, "page.html", {}), "from b [part]");
  EXPECT_EQ(Render(*set, "h.html", {{"v", "<"}}), "hidden &lt;");
}

TEST_F(LoadTest, RelativePatternAgainstWorkingDirectory) {
  write("templates/pages/index.html", "<title>{{.title}}</title>");
  fs::path before = fs::current_path();
  fs::current_path(root_);
  auto set = Set::Load("templates/**/*.html");
  // The working directory belongs to the whole process. It is restored before the assertions,
  // since a failing ASSERT leaves the test at once and TearDown then removes the directory.
  fs::current_path(before);
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(Render(*set, "index.html", {{"title", "HomePage"}}), "<title>HomePage</title>");
}

TEST_F(LoadTest, NoMatchingFile) {
  write("templates/only_top.html", "x");
  auto set = Set::Load(pattern());
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "pattern matches no files: `" + pattern() + "`");
  // A missing base directory gives the same error as a directory without matches.
  set = Set::Load((root_ / "missing/**/*.html").string());
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(),
            "pattern matches no files: `" + (root_ / "missing/**/*.html").string() + "`");
}

TEST_F(LoadTest, UnreadableFileGivesTheSystemReason) {
  write("templates/a/ok.html", "ok");
  // A directory whose name fits the pattern is not skipped: it is taken for a file, and the
  // attempt to read it fails the whole load, although ok.html is fine.
  fs::create_directories(root_ / "templates/a/dir.html");
  auto set = Set::Load(pattern());
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), (root_ / "templates/a/dir.html").string() + ": Is a directory");
}

TEST_F(LoadTest, ParseErrorNamesFileAndLine) {
  write("templates/a/good.html", "fine");
  write("templates/b/page.html", "<p>\n{{if .x}}\n</p>\n{{end}}{{end}}");
  auto set = Set::Load(pattern());
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "page.html:4: unexpected {{end}}");
}

TEST_F(LoadTest, EscapingErrorNamesFileAndLine) {
  // Escaping is worked out while loading, so an action in a forbidden place is reported without
  // any data or rendering.
  write("templates/a/page.html", "<p>\n<!-- {{.x}} -->");
  auto set = Set::Load(pattern());
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "page.html:2: action inside an HTML comment");
}

}  // namespace
}  // namespace tmpl
