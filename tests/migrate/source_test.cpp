/*
 * Checks how migration files are recognised by name, how paths are cleaned and how a directory
 * becomes an ordered list of migrations. The name and path tests are plain tables of input and
 * expected result. The directory tests share a fixture that creates a fresh directory, fill it
 * with Add, then call DirectorySource::Open and compare either the grouped migrations or the exact
 * error text.
 */
#include "migrate/source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixture.h"
#include "migrate/os.h"

namespace migrate {
namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

TEST(ParseFileNameTest, ReadsTheFourParts) {
  struct Case {
    std::string name;
    uint64_t version;
    std::string title;
    Direction direction;
    std::string extension;
  };
  // The last direction word between dots decides, and the title runs from the first underscore up
  // to it: 5_a.up.b.down.sql is a down file titled a.up.b. Title and extension may be empty.
  const Case cases[] = {
      {"1_init.up.sql", 1, "init", Direction::kUp, "sql"},
      {"0001_init.down.sql", 1, "init", Direction::kDown, "sql"},
      {"5_a.up.b.down.sql", 5, "a.up.b", Direction::kDown, "sql"},
      {"6_a.down.b.up.", 6, "a.down.b", Direction::kUp, ""},
      {"7_.up.x.y", 7, "", Direction::kUp, "x.y"},
      {"8_a_b.up.up.sql", 8, "a_b.up", Direction::kUp, "sql"},
      {"18446744073709551615_max.up.sql", 18446744073709551615u, "max", Direction::kUp, "sql"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = ParseFileName(c.name);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->version, c.version);
    EXPECT_EQ(parsed->title, c.title);
    EXPECT_EQ(parsed->direction, c.direction);
    EXPECT_EQ(parsed->extension, c.extension);
  }
}

TEST(ParseFileNameTest, PassesOverOtherNames) {
  // Each name breaks the pattern somewhere: digits first, then an underscore, a lower-case
  // direction with a dot on both sides, and no newline in title or extension. The last number is
  // 2^64, one more than a uint64_t holds.
  for (const char* name :
       {"README.md", "1.up.sql", "1_x.UP.sql", "1_x.up", "1_xup.sql", "_x.up.sql", "a1_x.up.sql",
        "1-x.up.sql", "1_a\n.up.sql", "1_a.up.s\nql", "18446744073709551616_big.up.sql"}) {
    EXPECT_FALSE(ParseFileName(name)) << name;
  }
}

TEST(CleanFilePathTest, RemovesDotsAndRepeatedSlashes) {
  // A ".." at the root has nothing left to remove and is dropped, so the last case stays at "/"
  // after its second step up.
  const std::pair<std::string, std::string> cases[] = {
      {"/srv/app/src/../db/migrations_sqlite", "/srv/app/db/migrations_sqlite"},
      {"/a/./b//c/", "/a/b/c"},
      {"/../x", "/x"},
      {"/a/b/../../..", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanFilePath(in), out) << in;
}

class DirectorySourceTest : public ::testing::Test {
 protected:
  std::filesystem::path Dir() const { return temp_.Path() / "m"; }
  void Add(const std::string& name, const std::string& text = "") { WriteFile(Dir() / name, text); }
  void SetUp() override { std::filesystem::create_directory(Dir()); }

  TempDir temp_;
};

TEST_F(DirectorySourceTest, GroupsFilesByVersionInAscendingOrder) {
  // Sorted as text, 10 would come before 2; the expected order below is numeric.
  for (const char* name : {"10_ten.up.sql", "2_two.down.sql", "1_one.up.sql", "1_one.down.sql",
                           "5_a.up.b.down.sql", "README.md", "1.up.sql", "1_x.UP.sql"}) {
    Add(name);
  }
  // Directories named like migrations must not count: versions 3 and 4 are absent from the result.
  std::filesystem::create_directory(Dir() / "4_x.up.sql");
  std::filesystem::create_directory(Dir() / "3_x.down.sql");

  const auto source = DirectorySource::Open(Dir().string());
  ASSERT_TRUE(source) << source.error();
  struct Expected {
    int64_t version;
    std::string up, down;
  };
  const Expected expected[] = {{1, "1_one.up.sql", "1_one.down.sql"},
                               {2, "", "2_two.down.sql"},
                               {5, "", "5_a.up.b.down.sql"},
                               {10, "10_ten.up.sql", ""}};
  ASSERT_EQ(source->Migrations().size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(source->Migrations()[i].version, expected[i].version);
    EXPECT_EQ(source->Migrations()[i].up, expected[i].up);
    EXPECT_EQ(source->Migrations()[i].down, expected[i].down);
  }
  EXPECT_EQ(source->Find(2)->down, "2_two.down.sql");
  EXPECT_EQ(source->Find(3), nullptr);
}

TEST_F(DirectorySourceTest, RejectsASecondFileForOneVersionAndDirection) {
  // Files are taken in name order, not creation order, and the later one is reported: 01_a.up.sql
  // sorts before 1_a.up.sql, so the latter is the duplicate. Different titles, leading zeros or
  // extensions do not keep two files apart.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"1_a.up.sql", "1_b.up.sql"}, "duplicate migration file: 1_b.up.sql"},
      {{"1_a.up.sql", "01_a.up.sql"}, "duplicate migration file: 1_a.up.sql"},
      {{"2_a.down.sql", "2_a.down.txt", "2_a.up.sql"}, "duplicate migration file: 2_a.down.txt"},
  };
  for (const auto& [names, error] : cases) {
    std::filesystem::remove_all(Dir());
    std::filesystem::create_directory(Dir());
    for (const auto& name : names) Add(name);
    const auto source = DirectorySource::Open(Dir().string());
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error(), error);
  }
}

// Names are parsed as unsigned 64-bit numbers but versions are signed, which gives three ranges:
// up to 2^63 - 1 is accepted, 2^63 to 2^64 - 1 makes Open fail, and anything larger is ignored.
TEST_F(DirectorySourceTest, HandlesEverySignedVersionAndRefusesLargerOnes) {
  Add("9223372036854775807_last.up.sql");
  Add("0_first.up.sql");
  Add("99999999999999999999_ignored.up.sql");  // beyond 64 bits: not a migration file
  auto source = DirectorySource::Open(Dir().string());
  ASSERT_TRUE(source) << source.error();
  ASSERT_EQ(source->Migrations().size(), 2u);
  EXPECT_EQ(source->Migrations()[1].version, 9223372036854775807);

  Add("9223372036854775808_over.up.sql");
  source = DirectorySource::Open(Dir().string());
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error(), "migration file version out of range: 9223372036854775808_over.up.sql");
}

TEST_F(DirectorySourceTest, ReportsADirectoryThatCannotBeOpened) {
  const std::string base = temp_.Path().string();
  Add("file");
  // Relative paths and ".." parts come out absolute and clean.
  const std::string relative =
      std::filesystem::relative(temp_.Path() / "m" / ".." / "missing").string();
  const std::pair<std::string, std::string> cases[] = {
      {relative, "open " + base + "/missing/.: no such file or directory"},
      {(Dir() / "file").string(), "open " + base + "/m/file/.: not a directory"},
  };
  for (const auto& [path, error] : cases) {
    const auto source = DirectorySource::Open(path);
    ASSERT_FALSE(source) << path;
    EXPECT_EQ(source.error(), error);
  }
}

TEST_F(DirectorySourceTest, ReportsAnUnreadableDirectory) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  chmod(Dir().c_str(), 0);
  const auto source = DirectorySource::Open(Dir().string());
  // Permissions come back before the assertions, because a failed ASSERT returns at once and would
  // leave the directory unreadable.
  chmod(Dir().c_str(), 0755);
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error(), "open " + Dir().string() + "/.: permission denied");
}

}  // namespace
}  // namespace migrate
