// The install under a prefix (scripts/install.sh), the service run from it,
// an upgrade over it, and the systemd unit that it writes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "harness.h"

namespace {

namespace fs = std::filesystem;

// Passes the prefix as a single argument with no shell in between, so blanks or semicolons in it
// reach the script unchanged.
e2e::CommandResult install(const std::string& prefix) {
  return e2e::Run({e2e::SourceDir() + "/scripts/install.sh", prefix});
}

// A command's standard output and error together, and its exit status.
e2e::CommandResult runMerged(const std::vector<std::string>& args) {
  // Run captures standard output only, hence the redirection in a shell. The command follows as
  // positional parameters, so "$@" hands on each argument unsplit. The last "sh" merely fills $0:
  // without it the command's own name would land there and be missing from "$@".
  std::vector<std::string> shell = {"sh", "-c", "\"$@\" 2>&1", "sh"};
  shell.insert(shell.end(), args.begin(), args.end());
  return e2e::Run(shell);
}

// Gives each test a completed install in a fresh temporary directory. Fields are initialized in
// the order of their declaration, so dir must stay ahead of prefix, and prefix ahead of app and
// unit.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(install(prefix).status, 0); }

  e2e::TempDir dir;
  // Neither srv nor notes exists before the first install, so the script has to create the missing
  // parents too.
  const fs::path prefix = fs::path(dir.Path()) / "srv" / "notes";
  const fs::path app = prefix / "app";
  const fs::path unit = prefix / "lib/systemd/system/quillary.service";
};

TEST_F(InstallTest, TheServiceRunsFromTheInstalledWorkingDirectory) {
  // Both options replace defaults of the harness, which would run the build's own binary from the
  // source tree's src.
  e2e::Service service({.binary = prefix / "bin/quillary", .workdir = app});
  auto home = e2e::Get("/");
  EXPECT_EQ(home.status, 200);
  EXPECT_NE(home.body.find("data-page=\"HomePage\""), std::string::npos);
  auto style = e2e::Get("/static/quillary.css");
  EXPECT_EQ(style.status, 200);
  EXPECT_EQ(style.body, e2e::ReadFile(e2e::SourceDir() + "/src/static/quillary.css"));
  EXPECT_EQ(e2e::Get("/api/health").status, 200);

  // The migration run finds ../db/migrations_sqlite and creates main.db beside the pages.
  auto migrated = e2e::Request("POST", "/api/test");
  EXPECT_EQ(migrated.status, 200) << service.Stderr();
  EXPECT_EQ(migrated.body, "null");
  EXPECT_TRUE(fs::is_regular_file(app / "main.db"));
}

TEST_F(InstallTest, InstallingAgainReplacesTheInstallAndLeavesMainDbAlone) {
  using namespace std::string_literals;
  // The s suffix takes the length from the literal, so the NUL and the text behind it are kept.
  // Built from a plain char pointer, the string would end after "SQLite format 3".
  const std::string database = "SQLite format 3\0 the operator's posts"s;
  e2e::WriteFile(app / "main.db", database);
  e2e::WriteFile(app / "main.db-journal", "a journal");
  // The style and the binary have to be overwritten, while the three files named gone have to
  // disappear, so copying the new files over the old tree would not be enough.
  e2e::WriteFile(app / "static/quillary.css", "/* an older style */");
  e2e::WriteFile(app / "static/gone.js", "removed since");
  e2e::WriteFile(app / "templates/pages/gone.html", "removed since");
  e2e::WriteFile(prefix / "db/migrations_sqlite/9_gone.up.sql", "SELECT 1;");
  e2e::WriteFile(prefix / "bin/quillary", "an older build");

  ASSERT_EQ(install(prefix).status, 0);
  EXPECT_EQ(e2e::ReadFile(app / "main.db"), database);
  EXPECT_EQ(e2e::ReadFile(app / "main.db-journal"), "a journal");
  EXPECT_EQ(e2e::ReadFile(app / "static/quillary.css"),
            e2e::ReadFile(e2e::SourceDir() + "/src/static/quillary.css"));
  for (const fs::path& gone : {app / "static/gone.js", app / "templates/pages/gone.html",
                               prefix / "db/migrations_sqlite/9_gone.up.sql"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  // Compared inside EXPECT_TRUE so that a mismatch does not print two whole binaries, as EXPECT_EQ
  // would.
  EXPECT_TRUE(e2e::ReadFile(prefix / "bin/quillary") == e2e::ReadFile(QUILLARY_BINARY));
  EXPECT_EQ(::access((prefix / "bin/quillary").c_str(), X_OK), 0);
  EXPECT_EQ(e2e::ReadFile(prefix / "db/mysql/schema.sql"),
            e2e::ReadFile(e2e::SourceDir() + "/db/mysql/schema.sql"));
  // Only the install's own entries: no copies left half-way.
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(app)) entries.push_back(entry.path().filename());
  // The directory iterator gives its entries in no particular order.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries,
            (std::vector<std::string>{"main.db", "main.db-journal", "static", "templates"}));
}

TEST_F(InstallTest, TheUnitRunsTheInstallAndPassesSystemdsChecks) {
  const std::string text = e2e::ReadFile(unit);
  // The newlines on both sides tie the match to a whole line: a longer path or a commented-out
  // setting does not pass.
  EXPECT_NE(text.find("\nExecStart=" + (prefix / "bin/quillary").string() + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nWorkingDirectory=" + app.string() + "\n"), std::string::npos);
  EXPECT_NE(text.find("\nReadWritePaths=" + app.string() + "\n"), std::string::npos);
  EXPECT_EQ(text.find("/opt/quillary"), std::string::npos);

  // The checks of the text stand before this, so they run even where the tool is missing; the skip
  // ends the test body here.
  if (e2e::Run({"sh", "-c", "command -v systemd-analyze"}).status != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed: the unit is not verified";
  }
  auto verified = runMerged({"systemd-analyze", "verify", unit});
  EXPECT_EQ(verified.status, 0) << verified.output;
  // A warning has to fail the test even if the exit status is 0.
  EXPECT_EQ(verified.output, "");
  // The threshold counts in tenths: 30 is an exposure of 3.0, "OK".
  auto security =
      runMerged({"systemd-analyze", "security", "--offline=true", "--threshold=30", unit});
  EXPECT_EQ(security.status, 0) << security.output;
  std::size_t overall = security.output.find("Overall exposure level");
  // Fatal, because substr below would throw for a start of npos. A missing newline after the
  // phrase does no harm: the length is then larger than the rest, and substr stops at the end of
  // the text.
  ASSERT_NE(overall, std::string::npos) << security.output;
  std::cout << security.output.substr(overall, security.output.find('\n', overall) - overall)
            << "\n";
}

TEST(InstallScriptTest, RefusesWhatItCannotInstall) {
  e2e::TempDir dir;
  struct RefusalCase {
    std::vector<std::string> args;
    int status;
  };
  // No argument or two must end with status 2; a single path holding a blank or a semicolon must
  // end with status 1.
  const std::vector<RefusalCase> cases = {
      {{}, 2},
      {{dir.Path() + "/a", dir.Path() + "/b"}, 2},
      {{dir.Path() + "/with blank"}, 1},
      {{dir.Path() + "/semi;colon"}, 1},
  };
  for (const auto& test : cases) {
    std::vector<std::string> command = {e2e::SourceDir() + "/scripts/install.sh"};
    command.insert(command.end(), test.args.begin(), test.args.end());
    // The size printed on failure counts the script itself: 1 means no argument, 3 means two, and
    // 2 means one of the single paths.
    EXPECT_EQ(e2e::Run(command).status, test.status) << command.size();
  }
  // A refusal has to come before anything is created, so not even an empty directory may remain.
  EXPECT_TRUE(fs::is_empty(dir.Path()));
}

}  // namespace
