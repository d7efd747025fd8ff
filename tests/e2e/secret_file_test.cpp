// Secrets from files: MYSQL_PASSWORD_FILE (and REDIS_URL_FILE), as a container
// secret or systemd's LoadCredential= hands them over.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "harness.h"

namespace {

// Starts the service with its secrets named by files and checks both a readable and an unreadable
// one. The first test copies the password of the test's own environment into a temporary file and
// takes a successful post through writePost as proof that it was accepted. The second points each
// setting at a missing path and expects exit status 2.
e2e::Response writePost(const std::string& name, const std::string& content) {
  e2e::Multipart form = e2e::MultipartBody({{"name", name}, {"content", content}});
  return e2e::Request("POST", "/api/post", {{"Content-Type", form.contentType}}, form.body);
}

TEST(SecretFileTest, ThePasswordComesFromTheFileWithoutItsLineBreak) {
  const char* password = std::getenv("MYSQL_PASSWORD");
  ASSERT_NE(password, nullptr);
  e2e::TempDir dir;
  const std::string file = dir.Path() + "/mysql_password";
  e2e::WriteFile(file, std::string(password) + "\n");
  // With the plain variable unset, the file is the only one of the two settings left to supply the
  // password.
  e2e::Service service({.env = {{"MYSQL_PASSWORD_FILE", file}}, .unset = {"MYSQL_PASSWORD"}});
  EXPECT_EQ(writePost("from-a-file", "x").status, 200);
}

TEST(SecretFileTest, AFileThatCannotBeReadStopsStartUp) {
  for (const char* setting : {"MYSQL_PASSWORD_FILE", "REDIS_URL_FILE"}) {
    SCOPED_TRACE(setting);
    e2e::Service service({.env = {{setting, "/nonexistent/secret"}},
                          .unset = {"MYSQL_PASSWORD", "REDIS_URL"},
                          .waitUntilListening = false});
    EXPECT_EQ(service.WaitForExit(), 2);
    EXPECT_TRUE(
        service.Stderr().starts_with(std::string(setting) + ": cannot read /nonexistent/secret: "))
        << service.Stderr();
  }
}

}  // namespace
