/*
 * Handles protocol text byte by byte with fixed ASCII ranges, so the process locale has no
 * influence. The comparisons all come down to EqualsIgnoreCase, which folds both sides through the
 * one-character ToLower. The trimming functions differ only in the set they hand to trim, and
 * return views into the caller's text, valid only as long as it is.
 */
#include "base/ascii.h"

#include <array>
#include <charconv>

namespace base {
namespace {

std::string_view trim(std::string_view text, std::string_view dropped) {
  std::size_t first = text.find_first_not_of(dropped);
  // Text made up of dropped characters alone, or empty, ends here; below, a last kept character is
  // certain to exist.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(dropped) - first + 1);
}

}  // namespace

void AppendZeroPadded(std::string& out, int value, std::size_t width) {
  std::array<char, 12> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  (void)ec;  // 12 characters hold every int
  std::size_t length = static_cast<std::size_t>(end - digits.data());
  // Width is a minimum: 7 at width 2 gives "07", while 2026 stays whole.
  if (length < width) out.append(width - length, '0');
  out.append(digits.data(), length);
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool ContainsIgnoreCase(std::string_view text, std::string_view needle) {
  // Adding on the left avoids an unsigned underflow when the needle is longer than the text. An
  // empty needle matches at once, even in empty text.
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    if (EqualsIgnoreCase(text.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLower(c);
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view TrimBlanks(std::string_view text) { return trim(text, " \t"); }

std::string_view TrimSpace(std::string_view text) { return trim(text, " \t\n\v\f\r"); }

}  // namespace base
