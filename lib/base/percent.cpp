/*
 * Turns percent-escaped text back into bytes in one left-to-right scan; the two public functions
 * differ only in whether "+" becomes a blank.
 */
#include "base/percent.h"

#include "base/ascii.h"

namespace base {
namespace {

std::optional<std::string> decode(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must be there: "%4" fails as 0 + 2 >= 2, while "%41" passes and gives 4 * 16 +
      // 1 = 65, "A".
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexDigitValue(text[i + 1]);
      int lo = HexDigitValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text) { return decode(text, false); }

std::optional<std::string> PercentDecodeQuery(std::string_view text) { return decode(text, true); }

}  // namespace base
