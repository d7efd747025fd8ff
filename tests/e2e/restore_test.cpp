// The backup and the restore that docs/production.md ("Backing up") gives,
// followed as written there but for the administrator's login (the test's
// servers let root in by their socket): a dump of the two tables, a fresh
// server that has neither the database nor the service's login, the schema,
// the login, the dump. The service on the new server then serves every post
// and every kept version byte for byte.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "harness.h"

namespace {

constexpr const char* kPassword = "restored-secret";

// The options that log in as the administrator of the server in `datadir`,
// where the documentation writes "-u root -p".
std::string rootLogin(const std::string& datadir) {
  return "--no-defaults --socket=" + datadir + "/mariadb.sock --user=$(id -un)";
}

// Runs a line of the shell; fails the test when it fails.
void shell(const std::string& line) {
  e2e::CommandResult result = e2e::Run({"bash", "-c", line + " 2>&1"});
  EXPECT_EQ(result.status, 0) << line << "\n" << result.output;
}

void write(const std::string& name, const std::string& content) {
  e2e::Multipart form = e2e::MultipartBody({{"name", name, {}}, {"content", content, {}}});
  ASSERT_EQ(
      e2e::Request("POST", "/api/post", {{"Content-Type", form.contentType}}, form.body).status,
      200);
}

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quillary-restore.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    e2e::Run({e2e::SourceDir() + "/scripts/mariadb.sh", "stop", fresh()});
    std::filesystem::remove_all(dir_);
  }
  std::string fresh() const { return dir_ + "/fresh"; }

  std::string dir_;
};

TEST_F(RestoreTest, TheDocumentedBackupRestoresEveryPostAndVersionByteForByte) {
  const std::string name = "restored \xc3\xbc";
  const std::string older("the older text\0with a zero byte", 31);
  const std::string newer = "the newer text \xff\xfe, bytes that are not UTF-8\r\n";
  const std::string target = "restored%20%C3%BC";
  std::string version;
  {
    e2e::Service service;
    write(name, older);
    write(name, newer);
    std::smatch number;
    std::string versions = e2e::Get("/api/post/versions?name=" + e2e::FormEncode(name)).body;
    ASSERT_TRUE(std::regex_search(versions, number, std::regex("\"version\":([0-9]+)")))
        << versions;
    version = number[1];
  }

  const char* datadir = std::getenv("QUILLARY_TEST_MARIADB_DATADIR");
  ASSERT_NE(datadir, nullptr);
  const std::string dump = dir_ + "/quillary-posts.sql";
  shell("mysqldump " + rootLogin(datadir) +
        " --single-transaction --hex-blob quillary t_posts t_post_versions > " + dump);

  const char* testPort = std::getenv("QUILLARY_TEST_MARIADB_PORT");
  const std::string port = std::to_string((testPort ? std::atoi(testPort) : 33307) + 11);
  shell(e2e::SourceDir() + "/scripts/mariadb.sh start-bare " + fresh() + " " + port);
  const std::string login = rootLogin(fresh());
  shell("mysql " + login + " < " + e2e::SourceDir() + "/db/mysql/schema.sql");
  shell("mysql " + login + " -e \"CREATE USER 'quillary'@'localhost' IDENTIFIED BY '" + kPassword +
        "'; GRANT ALL ON quillary.* TO 'quillary'@'localhost';\"");
  shell("mysql " + login + " quillary < " + dump);

  e2e::Service service({.env = {{"MYSQL_URL", "127.0.0.1:" + port},
                                {"MYSQL_USER", "quillary"},
                                {"MYSQL_PASSWORD", kPassword},
                                {"MYSQL_DATABASE", ""}}});
  EXPECT_EQ(e2e::Get("/raw/" + target).body, newer);
  EXPECT_EQ(e2e::Get("/raw/" + target + "?version=" + version).body, older);
  std::string versions = e2e::Get("/api/post/versions?name=" + e2e::FormEncode(name)).body;
  EXPECT_NE(versions.find("\"version\":" + version), std::string::npos) << versions;
}

}  // namespace
