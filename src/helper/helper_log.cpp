#include "helper/helper_log.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "web/content/json.h"

namespace helper {
namespace {

LogFormat formatInUse = LogFormat::kText;

class stringSink final : public web::JsonSink {
 public:
  explicit stringSink(std::string& out) : out_(out) {}
  void Write(std::string_view bytes) override { out_.append(bytes); }

 private:
  std::string& out_;
};

// RFC 3339 in UTC to the millisecond: 2027-01-04T14:28:21.123Z.
std::string utcTime(std::chrono::system_clock::time_point when) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  auto sinceEpoch = duration_cast<milliseconds>(when.time_since_epoch());
  std::time_t seconds = sinceEpoch.count() / 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  std::array<char, 64> text{};
  std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(sinceEpoch.count() % 1000));
  return text.data();
}

// A number of seconds with up to nine decimals, as JSON writes a number.
std::string secondsText(std::chrono::nanoseconds duration) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.9f", std::chrono::duration<double>(duration).count());
  std::string number = text.data();
  while (number.ends_with('0')) number.pop_back();
  if (number.ends_with('.')) number.pop_back();
  return number;
}

// {"time":…,"level":"error","request_id":…,"message":…, then what `more`
// writes, and a newline.
template <class More>
std::string jsonError(web::Context& c, std::string_view message, More more) {
  std::string line;
  stringSink sink(line);
  web::JsonWriter w(sink);
  w.BeginObject();
  w.Key("time");
  w.String(utcTime(std::chrono::system_clock::now()));
  w.Key("level");
  w.String("error");
  w.Key("request_id");
  w.String(c.RequestId());
  w.Key("message");
  w.String(message);
  more(w);
  w.EndObject();
  w.Flush();
  line += '\n';
  return line;
}

}  // namespace

void SetLogFormat(LogFormat format) { formatInUse = format; }

LogFormat GetLogFormatInUse() { return formatInUse; }

web::Handler AccessLogOnStdout() {
  if (formatInUse == LogFormat::kJson)
    return web::AccessLogWith(AppendJsonAccessEntry, STDOUT_FILENO);
  return web::AccessLog(web::ShouldColor(STDOUT_FILENO), STDOUT_FILENO);
}

void AppendJsonAccessEntry(std::string& out, const web::AccessEntry& entry) {
  stringSink sink(out);
  web::JsonWriter w(sink);
  w.BeginObject();
  w.Key("time");
  w.String(utcTime(entry.finished));
  w.Key("method");
  w.String(entry.method);
  w.Key("path");
  if (entry.query.empty()) {
    w.String(entry.path);
  } else {
    w.String(std::string(entry.path) + "?" + std::string(entry.query));
  }
  w.Key("status");
  w.Integer(static_cast<std::uint64_t>(entry.status));
  w.Key("bytes");
  w.Integer(entry.bytes);
  // The writer knows whole numbers only; the duration goes in as text.
  w.Flush();
  out += ",\"duration\":";
  out += secondsText(entry.latency);
  w.Key("client");
  w.String(entry.clientAddress);
  w.Key("request_id");
  w.String(entry.requestId);
  w.Key("user_agent");
  w.String(entry.userAgent);
  if (entry.errors != nullptr && !entry.errors->empty()) {
    w.Key("errors");
    web::WriteJson(w, *entry.errors);
  }
  w.EndObject();
  w.Flush();
  out += '\n';
}

web::Handler RecoveryOnStderr() {
  if (formatInUse == LogFormat::kText) return web::Recovery(STDERR_FILENO);
  return web::RecoveryWith(
      [](web::Context& c, const web::RecoveredFailure& failure) {
        return jsonError(c, failure.message, [&](web::JsonWriter& w) {
          if (failure.brokenConnection) {
            w.Key("request");
            w.String(web::FormatRequestHead(c.Req()));
          } else {
            w.Key("stack");
            w.String(boost::stacktrace::to_string(*failure.trace));
          }
        });
      },
      STDERR_FILENO);
}

std::string ErrorLine(web::Context& c, std::string_view textLine, std::string_view message,
                      std::uint64_t heldBack) {
  if (formatInUse == LogFormat::kJson) {
    return jsonError(c, message, [&](web::JsonWriter& w) {
      if (heldBack == 0) return;
      w.Key("held_back");
      w.Integer(heldBack);
    });
  }
  std::string line(textLine);
  line += '\n';
  return line;
}

}  // namespace helper
