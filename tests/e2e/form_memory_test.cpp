// The memory that hostile forms cost the service, read as its resident set
// from /proc. The bounds are generous: they hold with room to spare for a form
// reading that stays within a small multiple of the body, and fail by far for
// one that holds a large structure per field.

#include <gtest/gtest.h>
#include <unistd.h>

#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

constexpr long kMiB = 1024 * 1024;

// The running service: the child of this process whose command is "quillary".
pid_t servicePid() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // "pid (comm) state ppid ...": the command may hold blanks, so read past its ")".
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(quillary)") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid()) return std::stoi(entry.path().filename().string());
  }
  ADD_FAILURE() << "the service's process is not found";
  return -1;
}

// A field of /proc/<pid>/status in bytes, such as "VmRSS" or "VmHWM" (the peak).
long statusBytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1) * 1024;
  }
  ADD_FAILURE() << field << " is not in the status of " << pid;
  return 0;
}

class FormMemoryTest : public ::testing::Test {
 protected:
  FormMemoryTest() {
    EXPECT_EQ(e2e::Get("/api/health").status, 200);
    pid_ = servicePid();
    rssBefore_ = statusBytes(pid_, "VmRSS");
  }

  // How far the peak resident set rose above the resident set at the start.
  long peakGrowth() const { return statusBytes(pid_, "VmHWM") - rssBefore_; }

  e2e::Service service_;
  pid_t pid_ = -1;
  long rssBefore_ = 0;
};

TEST_F(FormMemoryTest, ManyTinyUrlEncodedFieldsCostLittleMoreThanTheirBodies) {
  constexpr int kRequests = 16;
  std::string body;
  for (std::size_t i = 0; i < 10 * kMiB / 2; ++i) body += "&a";
  const std::string request = e2e::RawRequest(
      "POST", "/api/post", {{"Content-Type", "application/x-www-form-urlencoded"}}, body);

  // Every body but its last byte is sent before any ends, so all forms are
  // being read at the same time.
  std::barrier allButLastByteSent(kRequests);
  std::vector<e2e::Response> responses(kRequests);
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&, i] {
      e2e::Connection connection;
      connection.Send(request.substr(0, request.size() - 1));
      allButLastByteSent.arrive_and_wait();
      connection.Send(request.substr(request.size() - 1));
      responses[i] = connection.Read();
    });
  }
  for (std::thread& client : clients) client.join();

  for (const e2e::Response& response : responses) {
    EXPECT_EQ(response.status, 400);
    EXPECT_NE(response.body.find("the name of the post must contain at least 1 character"),
              std::string::npos);
  }
  long growth = peakGrowth();
  std::cout << "peak growth for " << kRequests << " bodies of " << body.size()
            << " bytes: " << growth / kMiB << " MiB\n";
  EXPECT_LT(growth, 512 * kMiB);
}

}  // namespace
