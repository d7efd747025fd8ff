/*
 * Starts the service as a child process, exchanges raw HTTP bytes with it over loopback sockets,
 * and runs helper scripts for the MariaDB and nginx servers around it. A test usually builds a
 * Service first, whose constructor returns once port 8080 accepts; requests then go through
 * RawRequest, Connection::Send and Connection::Read. The fixed port is shared by all tests, so the
 * constructor checks that it is free and the destructor waits until it is free again. Trouble is
 * reported as non-fatal gtest failures, so a helper still returns some value and the test body
 * goes on. The script helpers all go through Run, which passes arguments without a shell.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Probes with a real TCP connection that is closed at once, so the listening process sees a client
// that sends nothing.
bool portAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Binds with port 0, which makes the kernel choose a free port, and reads the choice back with
// getsockname. The socket is closed before returning so that the caller's server can bind the port
// itself.
int sparePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot find a spare local port: " << std::strerror(errno);
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// A failing command fails the test but does not stop it; the output is returned either way. `args`
// must hold at least the program.
std::string runChecked(const std::vector<std::string>& args) {
  CommandResult result = Run(args);
  EXPECT_EQ(result.status, 0) << "command failed: " << args[0];
  return result.output;
}

std::string mariadbDatadir() {
  const char* datadir = std::getenv("QUILLARY_TEST_MARIADB_DATADIR");
  if (!datadir)
    ADD_FAILURE() << "QUILLARY_TEST_MARIADB_DATADIR is not set; run the tests with scripts/test.sh";
  return datadir ? datadir : "";
}

// A "VmRSS:   1234 kB" line of /proc/PID/status, in bytes; 0 when it cannot be read.
std::uint64_t statusBytes(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon must follow the name directly, so a field whose name merely begins with `field`
    // does not match.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      // strtoull skips the blanks before the number and stops at " kB": "VmRSS:   1234 kB" gives
      // 1234 * 1024 = 1263616.
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
    }
  }
  ADD_FAILURE() << "no " << field << " in the status of process " << pid;
  return 0;
}

}  // namespace

std::string SourceDir() { return QUILLARY_SOURCE_DIR; }

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete when the function returns.
  std::ofstream(path, std::ios::binary) << text;
}

// Forks and executes the command with its standard output on a pipe; standard error stays the
// test's own. A pipe that cannot be made gives the default result, status -1 with no output.
CommandResult Run(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    // The pointers refer to the strings in `args`, which live on in the child's copy of memory;
    // execvp needs the closing null.
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    // _exit leaves out the exit handlers and buffered output that the child copied from the test
    // process. The caller sees status 127 when the command could not be started.
    _exit(127);
  }
  ::close(out[1]);
  CommandResult result;
  char buffer[4096];
  ssize_t n;
  // Reading comes before waitpid: a child that fills the pipe would otherwise block while the
  // parent waits for it. The loop ends when every copy of the write end is closed, which is why
  // the parent has closed its own.
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
    result.output.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A command ended by a signal keeps the status -1.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

Service::Service(ServiceOptions options) {
  if (options.binary.empty()) options.binary = QUILLARY_BINARY;
  if (options.workdir.empty()) options.workdir = SourceDir() + "/src";
  // mkstemp replaces the X's in place, so these must be writable arrays; the paths are copied only
  // afterwards.
  char outTemplate[] = "/tmp/quillary-stdout.XXXXXX";
  char errTemplate[] = "/tmp/quillary-stderr.XXXXXX";
  int outFd = ::mkstemp(outTemplate);
  int errFd = ::mkstemp(errTemplate);
  outPath_ = outTemplate;
  errPath_ = errTemplate;

  // A process already on the port would answer the probe below in place of the child.
  if (options.waitUntilListening) {
    EXPECT_FALSE(portAccepts(8080)) << "port 8080 is already in use";
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, 0);
    // Each failing step has an exit status of its own: 126 for the directory, 125 for the
    // descriptor limit, 127 for the executable. As the directory changes first, a relative
    // `binary` is looked up from `workdir`.
    if (::chdir(options.workdir.c_str()) != 0) _exit(126);
    if (options.openFiles > 0) {
      // Soft and hard limit are both lowered, in the child only, so the test keeps its own
      // descriptors.
      rlimit limit{options.openFiles, options.openFiles};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
    }
    // Removal comes before setting, so a name in both `unset` and `env` ends up set.
    for (const auto& name : options.unset) ::unsetenv(name.c_str());
    for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
    const char* argv[] = {options.binary.c_str(), nullptr};
    ::execv(argv[0], const_cast<char**>(argv));
    _exit(127);
  }
  ::close(outFd);
  ::close(errFd);
  // `listening_` stays false here, so the destructor does not wait for a port this process may
  // never have opened.
  if (!options.waitUntilListening) return;
  listening_ = true;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (portAccepts(8080)) return;
    // A child that has already ended cannot start listening, so its standard error is reported at
    // once rather than after 15 seconds.
    if (!Running()) break;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "the service did not start listening; stderr:\n" << Stderr();
}

Service::~Service() {
  // Running() reaps a child that ended by itself; one still alive is killed and then waited for,
  // so that no zombie is left.
  if (pid_ > 0 && Running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Wait until the port is free again for the next test.
  for (int i = 0; listening_ && i < 250 && portAccepts(8080); ++i)
    std::this_thread::sleep_for(20ms);
  std::filesystem::remove(outPath_);
  std::filesystem::remove(errPath_);
}

std::string Service::Stdout() const { return ReadFile(outPath_); }
std::string Service::Stderr() const { return ReadFile(errPath_); }

// Counts newlines, so an unfinished last line does not count. The output is read at least once,
// and on time-out whatever is there is returned without failing the test.
std::string Service::WaitForStdout(std::size_t lines, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string text;
  do {
    text = Stdout();
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return text;
}

// Polls without blocking. waitpid hands out an exit status only once, so the call that reaps the
// child keeps it in `pid_` as a negative number: exit status 3 is the wait status 768, stored as
// -769. Later calls return false at the first check.
bool Service::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    pid_ = -status - 1;  // remember that it ended, and how
    return false;
  }
  return done == 0;
}

// The check keeps kill from getting the negative `pid_` of an ended process, which it would take
// for a process group.
void Service::Signal(int signal) {
  if (Running()) ::kill(pid_, signal);
}

// A process ended by a signal also gives nullopt, just as a time-out does.
std::optional<int> Service::WaitForExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  if (pid_ >= 0) return std::nullopt;
  // Undoes the encoding made in Running(): -769 becomes 768, whose exit status is 3.
  int status = -(pid_ + 1);
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

// Both figures need a live process: once Running() has reaped it, `pid_` no longer names a /proc
// entry and the lookup fails the test.
std::uint64_t Service::ResidentBytes() const { return statusBytes(pid_, "VmRSS"); }
std::uint64_t Service::PeakResidentBytes() const { return statusBytes(pid_, "VmHWM"); }

void Service::ResetPeakMemory() const {
  // Writing 5 sets the peak back to the resident size of the moment.
  std::ofstream clear("/proc/" + std::to_string(pid_) + "/clear_refs");
  // The flush makes the kernel take or refuse the write now, so the check below sees the outcome.
  clear << "5" << std::flush;
  EXPECT_TRUE(clear.good()) << "cannot reset the peak memory of process " << pid_;
}

// Uses the first address the name resolves to. With `source`, the socket is bound before
// connecting, with port 0 so that the kernel picks the local port; only IPv4 sources are parsed.
Connection::Connection(const std::string& host, int port, const std::string& source) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result) != 0) {
    ADD_FAILURE() << "cannot resolve " << host;
    return;
  }
  fd_ = ::socket(result->ai_family, SOCK_STREAM, 0);
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ADD_FAILURE() << "cannot bind to the local address " << source << ": "
                    << std::strerror(errno);
    }
  }
  if (::connect(fd_, result->ai_addr, result->ai_addrlen) != 0) {
    ADD_FAILURE() << "cannot connect to " << host << ":" << port << ": " << std::strerror(errno);
  }
  ::freeaddrinfo(result);
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::Send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the whole
    // test process. send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      ADD_FAILURE() << "send failed: " << std::strerror(errno);
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

Response Connection::Read(bool headRequest) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  bool atEnd = false;
  while (true) {
    // Parsing comes before receiving, because `pending_` may already hold bytes from an earlier
    // Read or from ClosedByPeer.
    if (auto response = testsupport::TakeResponse(pending_, headRequest, atEnd)) return *response;
    if (atEnd || std::chrono::steady_clock::now() > deadline) break;
    pollfd poll{fd_, POLLIN, 0};
    // Waiting in steps of a second lets the 30-second deadline be checked even when nothing
    // arrives.
    if (::poll(&poll, 1, 1000) <= 0) continue;
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      // Goes round once more, so that the bytes received are parsed with the knowledge that no
      // more will follow.
      atEnd = true;
      continue;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  ADD_FAILURE() << "no whole answer; received:\n" << pending_.substr(0, 2000);
  return {};
}

bool Connection::ClosedByPeer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd poll{fd_, POLLIN, 0};
    if (::poll(&poll, 1, 100) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // An orderly end and an error such as a reset both count as closed.
    if (n <= 0) return true;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  return false;
}

std::string Connection::LocalAddress() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  ::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, port, sizeof port,
                NI_NUMERICHOST | NI_NUMERICSERV);
  return std::string(host) + ":" + port;
}

Response OperatorGet(const std::string& path) {
  Connection connection("127.0.0.1", kMetricsPort);
  connection.Send(RawRequest("GET", path));
  return connection.Read();
}

double Figure(const std::string& scrape, const std::string& series) {
  std::istringstream lines(scrape);
  for (std::string line; std::getline(lines, line);) {
    // The blank after the name rules out longer names with the same beginning: "jobs" matches
    // "jobs 3" and yields 3, but not "jobs_total 3".
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  ADD_FAILURE() << "the scrape has no series " << series;
  return std::numeric_limits<double>::quiet_NaN();
}

// Polls the metrics page over a new connection each round and adds running and queued jobs: 4 busy
// and 2 queued satisfy `jobs` = 6. A missing series reads as NaN, which makes the comparison
// false. A time-out returns false and leaves the verdict to the caller.
bool WaitForBlockingJobs(int jobs, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    std::string scrape = OperatorGet("/metrics").body;
    if (Figure(scrape, "quillary_blocking_threads_busy") +
            Figure(scrape, "quillary_blocking_queue_length") >=
        jobs) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::string RawRequest(const std::string& method, const std::string& target, const Headers& headers,
                       const std::string& body) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost:8080\r\n";
  // A caller's own Content-Length or Transfer-Encoding, in any letter case, suppresses the
  // computed length, so a test can announce a length that differs from the body or send chunks.
  // The body is appended as given, so chunks must already be framed.
  bool hasLength = false;
  for (const auto& [name, value] : headers) {
    request += name + ": " + value + "\r\n";
    if (::strcasecmp(name.c_str(), "Content-Length") == 0 ||
        ::strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
      hasLength = true;
    }
  }
  if (!body.empty() && !hasLength)
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n";
  request += body;
  return request;
}

Response Request(const std::string& method, const std::string& target, const Headers& headers,
                 const std::string& body) {
  Connection connection;
  connection.Send(RawRequest(method, target, headers, body));
  // An answer to HEAD may announce a length but carries no body, so the reader has to know the
  // method.
  return connection.Read(method == "HEAD");
}

Response Get(const std::string& target, const Headers& headers) {
  return Request("GET", target, headers);
}

// The body must already be encoded, for instance with FormEncode. The Content-Type is added after
// the caller's headers without replacing one of theirs.
Response PostForm(const std::string& target, const std::string& urlEncodedBody,
                  const Headers& headers) {
  Headers all = headers;
  all.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return Request("POST", target, all, urlEncodedBody);
}

// Names, file names and values are inserted unescaped, so they must not contain the boundary line,
// nor a quote in the names. A file name that is present but empty is still written.
Multipart MultipartBody(const std::vector<Part>& parts) {
  const std::string boundary = "quillary-test-boundary-7f3a9c";
  Multipart multipart;
  multipart.contentType = "multipart/form-data; boundary=" + boundary;
  for (const auto& part : parts) {
    multipart.body +=
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.filename) multipart.body += "; filename=\"" + *part.filename + "\"";
    multipart.body += "\r\n\r\n" + part.value + "\r\n";
  }
  multipart.body += "--" + boundary + "--\r\n";
  return multipart;
}

std::string FormEncode(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because isalnum is undefined for negative values and the shift
  // below must give an index from 0 to 15.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High half first: '&' is 0x26, giving the digits 2 and 6, so "%26".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The statement travels as a single argument, so it needs no shell quoting for this call.
std::string Sql(const std::string& statement) {
  return runChecked({SourceDir() + "/scripts/mariadb.sh", "sql", mariadbDatadir(), statement});
}

void StopMariaDb() { runChecked({SourceDir() + "/scripts/mariadb.sh", "stop", mariadbDatadir()}); }

void StartMariaDb() {
  const char* port = std::getenv("QUILLARY_TEST_MARIADB_PORT");
  runChecked(
      {SourceDir() + "/scripts/mariadb.sh", "start", mariadbDatadir(), port ? port : "33307"});
}

PausedMariaDb::PausedMariaDb() {
  std::ifstream pidFile(mariadbDatadir() + "/mariadb.pid");
  // kill runs only after a process id was read. On failure `pid_` becomes -1, which turns Resume()
  // into a no-op; kill with -1 would signal every process it may reach.
  if (!(pidFile >> pid_) || ::kill(pid_, SIGSTOP) != 0) {
    ADD_FAILURE() << "cannot stop the test's MariaDB server";
    pid_ = -1;
  }
}

// Forgetting the id makes a second call harmless, as when the destructor follows an explicit
// Resume().
void PausedMariaDb::Resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
  pid_ = -1;
}

TempDir::TempDir() {
  char pattern[] = "/tmp/quillary-test.XXXXXX";
  path_ = ::mkdtemp(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

Nginx::Nginx(const std::string& site) : port_(sparePort()) {
  runChecked(
      {SourceDir() + "/tests/e2e/nginx.sh", "start", dir_.Path(), std::to_string(port_), site});
}

// Runs before the member `dir_` is destroyed, so the stop script still finds the directory it was
// started with.
Nginx::~Nginx() { runChecked({SourceDir() + "/tests/e2e/nginx.sh", "stop", dir_.Path()}); }

}  // namespace e2e
