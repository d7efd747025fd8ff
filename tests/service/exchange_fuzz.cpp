// The bytes a client sends on one connection, served in memory by the service's
// own routes behind its access log, recovery and rate limit: whatever arrives,
// and in whatever pieces, nothing may fault, and what goes out must be a
// sequence of well-formed HTTP/1.x answers, one to each request the routes
// served, followed at most by the server's own refusal of the next one.
//
// MySQL is an address that refuses connections, so the store's reads and
// writes fail at once; two posts are in the cache, so that their pages and raw
// texts are answered. Static files come from a temporary directory that the
// process works in.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/fd.h"
#include "controllers/post/cache.h"
#include "helper/helper_main.h"
#include "helper/helper_metrics.h"
#include "routes/routes.h"
#include "support/fake_connection.h"
#include "tmpl/template_set.h"
#include "web/exchange.h"
#include "web/http/buffer_budget.h"
#include "web/middleware/access_log.h"
#include "web/middleware/recovery.h"
#include "web/router.h"

namespace {

// What the middleware saw of one request: whether its answer has a body, in
// which version it is framed and the status it ended with.
struct Served {
  bool head = false;
  int version = 11;
  int status = 0;
};

struct Service {
  controllers::post::PostMap cache{helper::GetCacheMapLimit};
  controllers::post::PostStore store{cache, helper::StoreOperationCounts(), {}};
  web::Router router;
  web::HandlerSettings settings;
  std::unique_ptr<tmpl::Set> templates;
  std::vector<Served> served;  // for the input being run
  int reportFd = STDERR_FILENO;
  std::uint32_t clients = 0;  // peers given out so far
};

// Made once and kept to the end of the process, as the service keeps its router.
Service* service = nullptr;

void writeFile(const std::string& path, const std::string& text) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.Valid() || !base::WriteAll(fd.Get(), text)) std::abort();
}

// A working directory of its own, with a few static files: a small one, one
// long enough to go out from the file, an empty one and a folder's index.
void enterWorkDirectory() {
  char pattern[] = "/tmp/quillary-exchange-fuzz.XXXXXX";
  const char* top = ::mkdtemp(pattern);
  if (top == nullptr) std::abort();
  static const std::string removed = top;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(removed, ignored);
  });
  // Two levels down, so that the migration sources, looked for one level up,
  // are not found and no database file is written.
  std::string work = std::string(top) + "/work";
  if (::mkdir(work.c_str(), 0755) != 0 || ::chdir(work.c_str()) != 0) std::abort();
  if (::mkdir("static", 0755) != 0 || ::mkdir("static/docs", 0755) != 0) std::abort();
  writeFile("static/site.css", "body { margin: 0 }\n");
  std::string big;
  for (int i = 0; big.size() < (80 << 10); ++i) big += "line " + std::to_string(i) + "\n";
  writeFile("static/app.js", big);
  writeFile("static/empty.txt", "");
  writeFile("static/docs/index.html", "<!DOCTYPE html><title>docs</title>\n");
}

void cachePost(std::string name, std::string content) {
  auto post = std::make_shared<const controllers::post::Post>(
      controllers::post::Post{std::move(name), std::move(content)});
  controllers::post::PostKey key(post->Name);
  service->cache.SettleWrite(key, service->cache.TakeTicket(key), post,
                             controllers::post::WriteOutcome::Written);
}

// The first failed invariant ends the run with the answers that broke it.
[[noreturn]] void fail(std::string_view why, std::string_view out, std::string_view other = {}) {
  std::string report = "exchange_fuzz: " + std::string(why) + "\n--- answers sent:\n";
  report.append(out.substr(0, 8192));
  if (!other.empty()) report.append("\n--- and the other time:\n").append(other.substr(0, 8192));
  report += "\n---\n";
  (void)base::WriteAll(service->reportFd, report);
  std::abort();
}

bool isTokenChar(char c) {
  return base::IsLetter(c) || base::IsDigit(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A field value: visible bytes, blanks and bytes above ASCII, no control bytes.
bool isFieldValue(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7f) return false;
  }
  return true;
}

bool allDigits(std::string_view text, bool hex) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!(hex ? base::HexDigitValue(c) >= 0 : base::IsDigit(c))) return false;
  }
  return true;
}

// The head of one answer, read from `out` at `at`.
struct Head {
  int status = 0;
  int version = 11;
  std::vector<std::string_view> contentLengths;
  std::vector<std::string_view> transferCodings;
  int dates = 0;
  bool close = false;
};

Head readHead(std::string_view out, std::size_t& at) {
  std::size_t end = out.find("\r\n\r\n", at);
  if (end == std::string_view::npos) fail("an answer's head does not end in an empty line", out);
  std::string_view head = out.substr(at, end + 2 - at);
  at = end + 4;
  std::size_t lineEnd = head.find("\r\n");
  std::string_view statusLine = head.substr(0, lineEnd);
  Head parsed;
  if (statusLine.size() < 13 ||
      (!statusLine.starts_with("HTTP/1.1 ") && !statusLine.starts_with("HTTP/1.0 ")) ||
      !allDigits(statusLine.substr(9, 3), false) || statusLine[12] != ' ' ||
      !isFieldValue(statusLine)) {
    fail("malformed status line", out);
  }
  parsed.version = statusLine[7] == '0' ? 10 : 11;
  parsed.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
  for (std::size_t pos = lineEnd + 2; pos < head.size();) {
    std::size_t next = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, next - pos);
    pos = next + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) fail("header line without a name", out);
    std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!isTokenChar(c)) fail("header name with a byte outside a token", out);
    }
    if (line.substr(colon + 1, 1) != " ") fail("header value not after \": \"", out);
    std::string_view value = line.substr(colon + 2);
    if (!isFieldValue(value)) fail("header value with a control byte", out);
    if (base::EqualsIgnoreCase(name, "Content-Length")) parsed.contentLengths.push_back(value);
    if (base::EqualsIgnoreCase(name, "Transfer-Encoding")) parsed.transferCodings.push_back(value);
    if (base::EqualsIgnoreCase(name, "Date")) ++parsed.dates;
    if (base::EqualsIgnoreCase(name, "Connection") && base::EqualsIgnoreCase(value, "close")) {
      parsed.close = true;
    }
  }
  return parsed;
}

// Skips the body of an answer framed by `head`; false when it runs to the end.
bool skipBody(std::string_view out, std::size_t& at, const Head& head, bool bodyless) {
  if (head.contentLengths.size() > 1) fail("more than one Content-Length", out);
  if (head.transferCodings.size() > 1) fail("more than one Transfer-Encoding", out);
  if (!head.contentLengths.empty() && !head.transferCodings.empty()) {
    fail("both Content-Length and Transfer-Encoding", out);
  }
  bool noBodyStatus = head.status < 200 || head.status == 204 || head.status == 304;
  if (noBodyStatus && (!head.contentLengths.empty() || !head.transferCodings.empty())) {
    fail("an answer that has no body announces one", out);
  }
  if (bodyless) return true;
  if (!head.transferCodings.empty()) {
    if (head.transferCodings[0] != "chunked") fail("a transfer coding other than chunked", out);
    while (true) {
      std::size_t sizeEnd = out.find("\r\n", at);
      if (sizeEnd == std::string_view::npos) fail("a chunk size line does not end", out);
      std::string_view size = out.substr(at, sizeEnd - at);
      if (!allDigits(size, true) || size.size() > 8) fail("malformed chunk size", out);
      std::size_t length = std::strtoul(std::string(size).c_str(), nullptr, 16);
      at = sizeEnd + 2;
      if (length == 0) {
        if (out.substr(at, 2) != "\r\n") fail("the last chunk is not followed by CRLF", out);
        at += 2;
        return true;
      }
      if (out.size() - at < length + 2 || out.substr(at + length, 2) != "\r\n") {
        fail("a chunk is shorter than its size or not followed by CRLF", out);
      }
      at += length + 2;
    }
  }
  if (!head.contentLengths.empty()) {
    std::string_view length = head.contentLengths[0];
    if (!allDigits(length, false) || length.size() > 12) fail("malformed Content-Length", out);
    std::size_t size = std::strtoull(std::string(length).c_str(), nullptr, 10);
    if (out.size() - at < size) fail("fewer body bytes than the Content-Length", out);
    at += size;
    return true;
  }
  // Without either, the body ends with the connection: only in HTTP/1.0.
  if (head.version != 10 || !head.close) fail("a body without a length in HTTP/1.1", out);
  at = out.size();
  return false;
}

// Checks that `out` holds one answer to each request, each perhaps after one
// "100 Continue", and then at most the server's refusal.
void checkAnswers(std::string_view out, const std::vector<Served>& served, bool keptOpen) {
  std::size_t at = 0;
  std::size_t answered = 0;
  bool continued = false;
  bool refused = false;
  while (at < out.size()) {
    if (refused) fail("bytes after the server's refusal", out);
    std::size_t start = at;
    Head head = readHead(out, at);
    if (head.status == 100) {
      if (out.substr(start, at - start) != "HTTP/1.1 100 Continue\r\n\r\n") {
        fail("malformed 100 Continue", out);
      }
      if (continued || answered == served.size()) fail("a 100 Continue no request waits for", out);
      continued = true;
      continue;
    }
    if (head.status < 200) fail("an interim answer other than 100", out);
    if (head.dates != 1) fail("an answer without exactly one Date", out);
    bool bodyless = false;
    // The router's own redirects (to the path with or without its trailing
    // slash) pass the middleware by; their bodies are empty or answer a GET.
    bool redirect = (head.status == 301 || head.status == 307) &&
                    (answered == served.size() || served[answered].status != head.status);
    if (redirect) {
      // Answers a request that no served entry stands for.
    } else if (answered < served.size()) {
      const Served& request = served[answered++];
      if (head.version != request.version) fail("an answer in another version", out);
      bodyless = request.head || head.status == 204 || head.status == 304;
    } else {
      if (continued) fail("a refusal after 100 Continue", out);
      if (head.status != 400 && head.status != 431 && head.status != 501) {
        fail("an answer that no served request asked for", out);
      }
      if (!head.close || head.version != 11 || head.contentLengths.empty()) {
        fail("a refusal that does not close the connection", out);
      }
      refused = true;
    }
    continued = false;
    bool ended = skipBody(out, at, head, bodyless);
    if ((head.close || !ended) && at < out.size()) {
      fail("bytes after an answer that closes the connection", out);
    }
    if (head.close && keptOpen) fail("the connection stays open after Connection: close", out);
  }
  if (answered != served.size()) fail("a served request without its answer", out);
}

// The piece size of each read, from the input's bytes, so that one input is
// always run the same way.
std::size_t pieceFor(std::uint32_t mix) {
  static constexpr std::size_t kPieces[] = {
      std::string::npos, std::string::npos, 1, 2, 3, 7, 64, 1000};
  return kPieces[mix % 8];
}

// A peer address that no input used before, IPv4 or IPv6.
std::string newClient(std::uint32_t mix) {
  std::uint32_t n = ++service->clients;
  char text[64];
  if ((mix >> 5) % 2 == 0) {
    std::snprintf(text, sizeof text, "10.%u.%u.%u:40000", (n >> 16) & 255, (n >> 8) & 255, n & 255);
  } else {
    std::snprintf(text, sizeof text, "[2001:db8::%x:%x]:40000", (n >> 16) & 0xffff, n & 0xffff);
  }
  return text;
}

// Serves `input` on one connection from `remote`, read in pieces of `piece`
// bytes; returns what went out and fills service->served.
std::string serve(const std::string& input, const std::string& remote, std::size_t piece,
                  bool& keptOpen) {
  service->served.clear();
  testsupport::StringWriter out;
  testsupport::StringTransport transport(input, remote, out, piece);
  web::ExchangeBudgets budgets{web::http::BufferBudget(64 << 20),
                               web::http::BufferBudget(64 << 20)};
  keptOpen = web::ServeExchanges(service->router, service->settings, transport, budgets);
  return std::move(out.sent);
}

// Whether the answers, which checkAnswers has read, are a refusal alone.
bool isRefusal(std::string_view answers) {
  for (std::string_view status : {"400 ", "431 ", "501 "}) {
    if (answers.starts_with("HTTP/1.1 " + std::string(status))) return true;
  }
  return false;
}

// The answers without what changes from one run to the next: the header lines
// that follow the clock and the random boundaries of multipart bodies.
std::string comparable(std::string out) {
  for (std::string_view name : {"\r\nDate: ", "\r\nX-Ratelimit-Reset: ", "\r\nRetry-After: "}) {
    for (std::size_t at = out.find(name); at != std::string::npos; at = out.find(name, at)) {
      std::size_t end = out.find("\r\n", at + 2);
      out.erase(at, (end == std::string::npos ? out.size() : end) - at);
    }
  }
  constexpr std::string_view kBoundary = "; boundary=";
  for (std::size_t at = out.find(kBoundary); at != std::string::npos;
       at = out.find(kBoundary, at + 1)) {
    std::size_t start = at + kBoundary.size();
    std::string boundary = out.substr(start, out.find("\r\n", start) - start);
    if (boundary.empty() || boundary == "b") continue;
    for (std::size_t use = out.find(boundary); use != std::string::npos;
         use = out.find(boundary, use + 1)) {
      out.replace(use, boundary.size(), "b");
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The store fails at once; the rate limit counts in a small table of its own.
  ::setenv("MYSQL_URL", "127.0.0.1:1", 1);
  ::setenv("MYSQL_USER", "fuzz", 1);
  ::setenv("MYSQL_PASSWORD", "fuzz", 1);
  ::setenv("MYSQL_DATABASE", "fuzz", 1);
  ::setenv("RATE_LIMIT_MEMORY", "64K", 1);
  ::unsetenv("REDIS_URL");
  auto templates = tmpl::Set::Load(QUILLARY_SOURCE_DIR "/src/templates/**/*.html");
  if (!templates) std::abort();
  enterWorkDirectory();

  service = new Service;
  // Kept before the libFuzzer options close the process's standard error.
  service->reportFd = ::dup(STDERR_FILENO);
  service->templates = std::make_unique<tmpl::Set>(std::move(*templates));
  service->settings.templates = service->templates.get();
  service->settings.clientAddressRule = *web::http::ClientAddressRule::Parse("127.0.0.1");
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  service->router.Use([](web::Context& c) {
    service->served.push_back({c.IsHead(), c.Req().version, 0});
    std::size_t at = service->served.size() - 1;
    c.Next();
    service->served[at].status = c.Status();
  });
  service->router.Use(web::AccessLog(false, devNull));
  service->router.Use(web::Recovery(devNull));
  if (!routes::RegisterRoutes(service->router, service->store)) std::abort();
  cachePost("hello", "Hello, world!\n");
  std::string notes;
  while (notes.size() < (70 << 10)) notes += "notes line\r\n";
  cachePost("notes.txt", notes);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::uint32_t mix = 2166136261u;
  for (char byte : input) mix = (mix ^ static_cast<std::uint8_t>(byte)) * 16777619u;
  const std::size_t piece = pieceFor(mix);
  // A peer trusted as a proxy, whose X-Forwarded-For names the client, or a
  // client of its own, new to the rate limit.
  const bool proxied = (mix >> 3) % 4 == 0;
  bool keptOpen = false;
  std::string sent = serve(input, proxied ? "127.0.0.1:40000" : newClient(mix), piece, keptOpen);
  checkAnswers(sent, service->served, keptOpen);
  // How the bytes arrive changes nothing in what goes out, for a client that
  // is equally new both times; but a head cut short, which in one piece is
  // refused at once, may in pieces still be waiting for its end when the
  // bytes run out.
  if (piece != std::string::npos && !proxied) {
    bool wholeKeptOpen = false;
    std::string whole = serve(input, newClient(mix), std::string::npos, wholeKeptOpen);
    checkAnswers(whole, service->served, wholeKeptOpen);
    std::string inPieces = comparable(sent);
    std::string inOne = comparable(whole);
    bool same = inOne == inPieces ||
                (inOne.starts_with(inPieces) && isRefusal(inOne.substr(inPieces.size())));
    if (!same || wholeKeptOpen != keptOpen) {
      fail("the answers differ when the bytes arrive in pieces of " + std::to_string(piece), sent,
           whole);
    }
  }
  return 0;
}
