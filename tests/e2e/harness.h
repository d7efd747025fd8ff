#pragma once

// Drives the real executable in end-to-end tests: starts build/quillary in a
// working directory with a chosen environment, talks HTTP/1.1 to it over real
// sockets, and reaches the test's MariaDB server.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../support/http_response.h"

namespace e2e {

using testsupport::Response;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The source tree's root, for src/, db/ and scripts/.
std::string SourceDir();

// A file's bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Writes a file with its bytes, making the directories it needs.
void WriteFile(const std::filesystem::path& path, const std::string& text);

struct ServiceOptions {
  std::string binary;                      // default: the build's executable
  std::string workdir;                     // default: <source>/src
  std::map<std::string, std::string> env;  // set on top of the test's own environment
  std::vector<std::string> unset;          // removed from it
  bool waitUntilListening = true;
  std::uint64_t openFiles = 0;  // the process's descriptor limit, when not 0
};

// The service as a child process. Its standard output and error go to files.
class Service {
 public:
  explicit Service(ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the standard output holds at least `lines` lines, and returns it.
  std::string WaitForStdout(std::size_t lines,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits for the process to end by itself; returns its exit status, or nullopt on time-out.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool Running();
  pid_t Pid() const { return pid_; }
  // Sends `signal` to the running process.
  void Signal(int signal);

  // The process's resident memory in bytes, now and at its peak since the last
  // ResetPeakMemory (or its start), from /proc.
  std::uint64_t ResidentBytes() const;
  std::uint64_t PeakResidentBytes() const;
  void ResetPeakMemory() const;

 private:
  pid_t pid_ = -1;
  bool listening_ = false;
  std::string outPath_;
  std::string errPath_;
};

// One client connection, from the local address `source` when it is given.
class Connection {
 public:
  explicit Connection(const std::string& host = "127.0.0.1", int port = 8080,
                      const std::string& source = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Send(const std::string& bytes);
  // Reads one whole answer; fails the test and returns an empty answer on time-out.
  Response Read(bool headRequest = false);
  // Whether the server has closed the connection (reads until end or time-out).
  bool ClosedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(2));
  // The local address as "host:port".
  std::string LocalAddress() const;

 private:
  int fd_ = -1;
  std::string pending_;
};

// The operators' port that a test opens by giving the service
// {"METRICS_ADDRESS", kMetricsAddress}, and a GET on it.
inline constexpr int kMetricsPort = 9464;
inline const std::string kMetricsAddress = "127.0.0.1:" + std::to_string(kMetricsPort);
Response OperatorGet(const std::string& path);

// The value of one series ("name{labels}" exactly as scraped). A series the
// scrape lacks fails the test and reads as NaN, which equals no figure. (A
// double, not an optional: clang-tidy's optional-access analysis of test
// bodies with a dozen comparisons of optionals may run for minutes.)
double Figure(const std::string& scrape, const std::string& series);

// Waits until the service holds at least `jobs` jobs in its blocking pool,
// running or queued (a write waiting on MariaDB is one): the requests that
// make them have arrived and are in progress. Needs the operators' port.
bool WaitForBlockingJobs(int jobs, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Builds a request with Host and, when there is a body, Content-Length.
std::string RawRequest(const std::string& method, const std::string& target,
                       const Headers& headers = {}, const std::string& body = {});

// One request on a connection of its own.
Response Request(const std::string& method, const std::string& target, const Headers& headers = {},
                 const std::string& body = {});
Response Get(const std::string& target, const Headers& headers = {});
Response PostForm(const std::string& target, const std::string& urlEncodedBody,
                  const Headers& headers = {});

// A multipart/form-data body and its Content-Type.
struct Multipart {
  std::string contentType;
  std::string body;
};
struct Part {
  std::string name;
  std::string value;
  std::optional<std::string> filename;
};
Multipart MultipartBody(const std::vector<Part>& parts);

// Percent-encodes a form component ("+" for a blank).
std::string FormEncode(const std::string& text);

// Runs a command; returns its exit status (-1 when it did not exit) and its standard output.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult Run(const std::vector<std::string>& args);

// Runs SQL as the test server's administrator; returns the output (tab-separated rows).
std::string Sql(const std::string& statement);
void StopMariaDb();
void StartMariaDb();

// Stops the test's MariaDB server with SIGSTOP, as a hung machine would, for
// its lifetime or until Resume(): the server keeps its sockets but answers nothing.
class PausedMariaDb {
 public:
  PausedMariaDb();
  ~PausedMariaDb() { Resume(); }
  PausedMariaDb(const PausedMariaDb&) = delete;
  PausedMariaDb& operator=(const PausedMariaDb&) = delete;
  void Resume();

 private:
  pid_t pid_ = -1;
};

// A fresh temporary directory, removed by the caller's TempDir destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Debian's nginx on a spare port of 127.0.0.1 in front of the service,
// configured from the site file deploy/nginx/`site` by tests/e2e/nginx.sh.
class Nginx {
 public:
  explicit Nginx(const std::string& site);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  int Port() const { return port_; }

 private:
  TempDir dir_;
  int port_;
};

}  // namespace e2e
