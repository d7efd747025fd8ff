// The memory that hostile forms cost the service, read as its resident set
// from /proc. The bounds are generous: they hold with room to spare for a form
// reading that stays within a small multiple of the body, and fail by far for
// one that holds a large structure per field or a part's name uncounted.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <barrier>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

constexpr long kMiB = 1024L * 1024;

class FormMemoryTest : public ::testing::Test {
 protected:
  FormMemoryTest() {
    EXPECT_EQ(e2e::Get("/api/health").status, 200);
    rssBefore_ = static_cast<long>(service_.ResidentBytes());
  }

  // How far the peak resident set rose above the resident set at the start.
  long peakGrowth() const { return static_cast<long>(service_.PeakResidentBytes()) - rssBefore_; }

  e2e::Service service_;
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

// Sends a request over a socket of its own and reads until the service closes
// it. The service may stop reading at any point, so failed sends end quietly.
void sendUntilRefused(const std::string& head, const std::vector<std::string_view>& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8080);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  auto sendAll = [fd](std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  bool sent = sendAll(head);
  for (std::size_t i = 0; sent && i < body.size(); ++i) sent = sendAll(body[i]);
  char buffer[65536];
  pollfd poll{fd, POLLIN, 0};
  while (::poll(&poll, 1, 30000) > 0 && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(fd);
}

TEST_F(FormMemoryTest, HugePartNamesAreRefusedWithoutBeingHeld) {
  constexpr int kParts = 50;
  const std::string boundary = "form-memory-boundary";
  const std::string name(20 * kMiB, 'n');
  const std::string opening = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"";
  const std::string closing = "\"\r\n\r\nvalue\r\n";
  const std::string end = "--" + boundary + "--\r\n";
  std::vector<std::string_view> body;
  std::size_t length = end.size();
  for (int i = 0; i < kParts; ++i) {
    body.insert(body.end(), {opening, name, closing});
    length += opening.size() + name.size() + closing.size();
  }
  body.push_back(end);
  const std::string head =
      "POST /api/post HTTP/1.1\r\nHost: localhost:8080\r\n"
      "Content-Type: multipart/form-data; boundary=" +
      boundary + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";

  sendUntilRefused(head, body);

  EXPECT_TRUE(service_.Running());
  long growth = peakGrowth();
  std::cout << "peak growth for " << kParts << " parts with names of " << name.size()
            << " bytes: " << growth / kMiB << " MiB\n";
  EXPECT_LT(growth, 256 * kMiB);
}

// The peak growth of a fresh service for one write of the longest text, sent as
// a field or as a file part.
long peakGrowthOfOneWrite(const std::string& text, bool asFile) {
  e2e::Service service;
  auto warmUp = e2e::MultipartBody({{"name", "warm-up"}, {"content", "x"}});
  EXPECT_EQ(
      e2e::Request("POST", "/api/post", {{"Content-Type", warmUp.contentType}}, warmUp.body).status,
      200);
  auto form = e2e::MultipartBody(
      {{"name", "long"},
       {"content", text, asFile ? std::optional<std::string>("long.txt") : std::nullopt}});
  service.ResetPeakMemory();
  const long before = static_cast<long>(service.ResidentBytes());
  auto written = e2e::Request("POST", "/api/post", {{"Content-Type", form.contentType}}, form.body);
  EXPECT_EQ(written.status, 200);
  return static_cast<long>(service.PeakResidentBytes()) - before;
}

// The text of a file part is held as a field's is: the form keeps it once, no
// larger than the longest text and one byte, and no temporary copy is made.
TEST(FileFieldMemoryTest, ATextSentAsAFileCostsAtMostOneCopyMoreThanAsAField) {
  e2e::Sql("DELETE FROM quillary.t_posts");
  const std::string text(16777200, 't');
  const long asField = peakGrowthOfOneWrite(text, false);
  const long asFile = peakGrowthOfOneWrite(text, true);
  std::cout << "peak growth for a text of " << text.size() << " bytes: " << asField / kMiB
            << " MiB as a field, " << asFile / kMiB << " MiB as a file\n";
  EXPECT_LT(asFile, asField + static_cast<long>(text.size()));
}

}  // namespace
