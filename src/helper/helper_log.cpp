/*
 * Builds the service's access, error and recovery lines, as text or as JSON. The choice sits in
 * `formatInUse`: the two handler factories read it when they are called, ErrorLine reads it for
 * each line, so SetLogFormat has to run before the handlers are made. JSON lines go from a
 * web::JsonWriter through stringSink into a string, and each is flushed before its newline is
 * added. `formatInUse` is a plain variable without synchronization and must not change while
 * requests are being served.
 */
#include "helper/helper_log.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include "web/content/json.h"

namespace helper {
namespace {

LogFormat formatInUse = LogFormat::kText;

// Holds a reference to the string, which must therefore outlive both the sink and the writer on
// top of it.
class stringSink final : public web::JsonSink {
 public:
  explicit stringSink(std::string& out) : out_(out) {}
  void Write(std::string_view bytes) override { out_.append(bytes); }

 private:
  std::string& out_;
};

// Writes `value` as `width` decimal digits, zeros in front, ending at `end`.
void putDigits(char* end, std::uint64_t value, int width) {
  // Digits are stored from right to left, so 7 in width 3 becomes "007". A value with more digits
  // than `width` loses its leading ones.
  for (int i = 0; i < width; ++i, value /= 10) *--end = static_cast<char>('0' + value % 10);
}

// RFC 3339 in UTC to the millisecond: 2027-01-04T14:28:21.123Z. Computed from
// the calendar of std::chrono: gmtime_r would take the C library's time-zone
// lock for every line.
struct utcTime {
  explicit utcTime(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // Rounding down, not toward zero, keeps the time since midnight non-negative even for moments
    // before 1970.
    const auto millis = floor<milliseconds>(when);
    const auto day = floor<days>(millis);
    const year_month_day date{day};
    const hh_mm_ss clock{millis - day};
    // Each call names the offset just behind its field in `text` and fills backwards, so the
    // separators already there survive. Only years from 0 to 9999 fit the four digits.
    putDigits(text.data() + 4, static_cast<std::uint64_t>(static_cast<int>(date.year())), 4);
    putDigits(text.data() + 7, static_cast<unsigned>(date.month()), 2);
    putDigits(text.data() + 10, static_cast<unsigned>(date.day()), 2);
    putDigits(text.data() + 13, static_cast<std::uint64_t>(clock.hours().count()), 2);
    putDigits(text.data() + 16, static_cast<std::uint64_t>(clock.minutes().count()), 2);
    putDigits(text.data() + 19, static_cast<std::uint64_t>(clock.seconds().count()), 2);
    putDigits(text.data() + 23, static_cast<std::uint64_t>(clock.subseconds().count()), 3);
  }
  // The view points into this object, so it may be used only while the object lives; the callers
  // here finish with it inside the expression that creates the temporary.
  std::string_view View() const { return {text.data(), text.size()}; }

  std::array<char, 24> text{'0', '0', '0', '0', '-', '0', '0', '-', '0', '0', 'T', '0',
                            '0', ':', '0', '0', ':', '0', '0', '.', '0', '0', '0', 'Z'};
};

// A duration in seconds as a JSON number: whole seconds and up to nine
// decimals, trailing zeros left off ("0.000123", "2", "61.5").
void appendSeconds(std::string& out, std::chrono::nanoseconds duration) {
  // A negative duration is raised to 0 first; cast to unsigned as it is, it would become a huge
  // number.
  const auto count = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
  out += std::to_string(count / 1'000'000'000);
  std::uint64_t fraction = count % 1'000'000'000;
  // Besides leaving off the decimals, this return guarantees a digit other than zero below,
  // without which the trimming loop would run off the front of the array.
  if (fraction == 0) return;
  std::array<char, 9> digits{};
  // For 1,500,000 ns the digits are "001500000"; trimming leaves the first four, and the result is
  // "0.0015".
  putDigits(digits.data() + digits.size(), fraction, 9);
  std::size_t length = digits.size();
  while (digits[length - 1] == '0') --length;
  out += '.';
  out.append(digits.data(), length);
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
  w.String(utcTime(std::chrono::system_clock::now()).View());
  w.Key("level");
  w.String("error");
  w.Key("request_id");
  w.String(c.RequestId());
  w.Key("message");
  w.String(message);
  // `more` runs while the object is still open, so it must write complete key and value pairs and
  // leave the object for this function to close.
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
  // The format is fixed when the handler is made; a later SetLogFormat does not change a handler
  // that already exists.
  if (formatInUse == LogFormat::kJson)
    return web::AccessLogWith(AppendJsonAccessEntry, STDOUT_FILENO);
  return web::AccessLog(web::ShouldColor(STDOUT_FILENO), STDOUT_FILENO);
}

void AppendJsonAccessEntry(std::string& out, const web::AccessEntry& entry) {
  stringSink sink(out);
  web::JsonWriter w(sink);
  w.BeginObject();
  w.Key("time");
  w.String(utcTime(entry.finished).View());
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
  // The flush has moved the earlier fields into `out`, so this raw text lands right behind
  // "bytes". It bypasses the writer, hence the comma and the key spelled out by hand.
  out += ",\"duration\":";
  appendSeconds(out, entry.latency);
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
          // A broken connection is logged with the head of its request, any other failure with its
          // stack. `trace` is dereferenced without a test, so it must be set whenever
          // `brokenConnection` is false.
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
  // JSON ignores `textLine`; text ignores `message` and `heldBack`, so a caller who wants the
  // held-back count in a text line has to put it into `textLine`.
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
