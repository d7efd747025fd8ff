/*
 * Converts between time_t and the date texts of HTTP headers, in UTC. ParseHttpDate tries three
 * layouts in turn; for each, a DateReader eats the text from the front, and makeTime turns the
 * collected fields into a time or refuses them. FormatHttpDate writes the first of these layouts,
 * and CurrentHttpDate keeps its result per thread for as long as the second stays the same.
 */
#include "web/http/http_date.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <tuple>

#include "base/ascii.h"
#include "net/turn_clock.h"

namespace web::http {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// The position is the month as struct tm counts it, 0 for January, both when reading and when
// writing; kDays likewise starts at Sunday to suit tm_wday.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads a fixed-layout date field by field.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {}

  // Consumes the text only on a match, which lets name try one entry after another from the same
  // place.
  bool literal(std::string_view expected) {
    if (!text_.starts_with(expected)) return false;
    text_.remove_prefix(expected.size());
    return true;
  }
  // Exactly `width` digits; a leading blank stands for a zero when `padded`.
  std::optional<int> number(std::size_t width, bool padded = false) {
    if (text_.size() < width) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      char c = text_[i];
      // " 6" gives 6, but two blanks fail, since only the first character may be one.
      if (padded && i == 0 && c == ' ') continue;
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    text_.remove_prefix(width);
    return value;
  }
  template <std::size_t N>
  std::optional<int> name(const std::array<std::string_view, N>& names) {
    // The first match is the right one because no name in these tables begins another. Case must
    // match too.
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) return static_cast<int>(i);
    }
    return std::nullopt;
  }
  // "08:49:37"
  std::tuple<std::optional<int>, std::optional<int>, std::optional<int>> clock() {
    // A number that fails is not checked here: it stays empty in the result, and makeTime refuses
    // it. A missing colon empties all three.
    auto hour = number(2);
    if (!literal(":")) return {};
    auto minute = number(2);
    if (!literal(":")) return {};
    return {hour, minute, number(2)};
  }
  bool atEnd() const { return text_.empty(); }

 private:
  std::string_view text_;
};

std::optional<std::time_t> makeTime(std::optional<int> year, std::optional<int> month,
                                    std::optional<int> day, std::optional<int> hour,
                                    std::optional<int> minute, std::optional<int> second) {
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // No check for negative values is needed, as number reads digits only. A leap second, written as
  // 60, is refused.
  if (*day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  struct tm fields {};
  fields.tm_year = *year - 1900;
  fields.tm_mon = *month;
  fields.tm_mday = *day;
  fields.tm_hour = *hour;
  fields.tm_min = *minute;
  fields.tm_sec = *second;
  std::time_t time = ::timegm(&fields);
  // timegm rolls 31 Feb over into March; such a date is not a date.
  if (fields.tm_mday != *day || fields.tm_mon != *month) return std::nullopt;
  return time;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::time_t> parseImfFixdate(std::string_view text) {
  DateReader r(text);
  // The weekday must be a known name but is not compared with the date, so a wrong one still
  // parses.
  if (!r.name(kDays) || !r.literal(", ")) return std::nullopt;
  auto day = r.number(2);
  if (!r.literal(" ")) return std::nullopt;
  auto month = r.name(kMonths);
  if (!r.literal(" ")) return std::nullopt;
  auto year = r.number(4);
  if (!r.literal(" ")) return std::nullopt;
  auto [hour, minute, second] = r.clock();
  if (!r.literal(" GMT") || !r.atEnd()) return std::nullopt;
  return makeTime(year, month, day, hour, minute, second);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::time_t> parseRfc850(std::string_view text) {
  DateReader r(text);
  if (!r.name(kLongDays) || !r.literal(", ")) return std::nullopt;
  auto day = r.number(2);
  if (!r.literal("-")) return std::nullopt;
  auto month = r.name(kMonths);
  if (!r.literal("-")) return std::nullopt;
  auto year = r.number(2);
  if (!r.literal(" ")) return std::nullopt;
  auto [hour, minute, second] = r.clock();
  if (!r.literal(" GMT") || !r.atEnd()) return std::nullopt;
  // Two-digit years cover 1970 to 2069: 94 becomes 1994, 70 becomes 1970 and 69 becomes 2069.
  if (year) *year += *year < 70 ? 2000 : 1900;
  return makeTime(year, month, day, hour, minute, second);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::time_t> parseAsctime(std::string_view text) {
  DateReader r(text);
  if (!r.name(kDays) || !r.literal(" ")) return std::nullopt;
  auto month = r.name(kMonths);
  if (!r.literal(" ")) return std::nullopt;
  auto day = r.number(2, true);
  if (!r.literal(" ")) return std::nullopt;
  auto [hour, minute, second] = r.clock();
  if (!r.literal(" ")) return std::nullopt;
  // The year comes last in this layout and no zone follows it, so the text must end here.
  auto year = r.number(4);
  if (!r.atEnd()) return std::nullopt;
  return makeTime(year, month, day, hour, minute, second);
}

}  // namespace

std::string FormatHttpDate(std::time_t time) {
  struct tm fields {};
  ::gmtime_r(&time, &fields);
  // Put together by hand: a file's date is written for every answer that serves it.
  std::string text;
  // The exact length of a date such as "Sun, 06 Nov 1994 08:49:37 GMT", so the appends below need
  // not grow the string.
  text.reserve(29);
  text.append(kDays[static_cast<std::size_t>(fields.tm_wday)]).append(", ");
  base::AppendZeroPadded(text, fields.tm_mday, 2);
  text.append(" ").append(kMonths[static_cast<std::size_t>(fields.tm_mon)]).append(" ");
  base::AppendZeroPadded(text, fields.tm_year + 1900, 4);
  text += ' ';
  base::AppendZeroPadded(text, fields.tm_hour, 2);
  text += ':';
  base::AppendZeroPadded(text, fields.tm_min, 2);
  text += ':';
  base::AppendZeroPadded(text, fields.tm_sec, 2);
  text.append(" GMT");
  return text;
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  // The condition tests whether a time was found, not its value, so the epoch itself, 0, is
  // accepted. The character after the three-letter day (a comma, a letter or a blank) tells the
  // layouts apart, so no text fits two of them.
  if (auto time = parseImfFixdate(text)) return time;
  if (auto time = parseRfc850(text)) return time;
  return parseAsctime(text);
}

// The view points into the calling thread's buffer, which a later call on that thread overwrites
// once the second has changed. Copy the text to keep it longer or to hand it to another thread.
std::string_view CurrentHttpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::array<char, 32> cached{};
  thread_local std::size_t cachedSize = 0;
  // On an event loop, the answers of one turn share the second it woke in.
  std::time_t now = net::TurnSecond();
  // A negative turn second means there is none to share, so the system clock is asked.
  if (now < 0) now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != cachedSecond) {
    cachedSecond = now;
    std::string text = FormatHttpDate(now);
    cachedSize = std::min(text.size(), cached.size());
    std::copy_n(text.data(), cachedSize, cached.data());
  }
  return {cached.data(), cachedSize};
}

}  // namespace web::http
