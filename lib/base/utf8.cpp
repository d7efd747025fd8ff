/*
 * Reads one code point from the front of a byte string: the lead byte chooses the length, the
 * bytes after it are checked, and only then is the result written.
 */
#include "base/utf8.h"

namespace base {
namespace {

bool isContinuation(unsigned char byte, unsigned char lowest = 0x80, unsigned char highest = 0xbf) {
  return byte >= lowest && byte <= highest;
}

}  // namespace

std::size_t DecodeUtf8(std::string_view text, std::uint32_t& codePoint) {
  // Past the end this yields 0, which is no continuation byte, so a sequence cut short fails the
  // range checks without length tests of its own.
  auto at = [&](std::size_t i) -> unsigned char {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
  };
  if (text.empty()) return 0;
  unsigned char lead = at(0);
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  if (lead >= 0xc2 && lead <= 0xdf) {
    if (!isContinuation(at(1))) return 0;
    // For 0xc3 0xa9, 3 << 6 is 0xc0, and 0x29 added to it gives U+00E9.
    codePoint = (lead & 0x1fu) << 6 | (at(1) & 0x3fu);
    return 2;
  }
  if (lead >= 0xe0 && lead <= 0xef) {
    unsigned char lowest = lead == 0xe0 ? 0xa0 : 0x80;   // no overlong forms
    unsigned char highest = lead == 0xed ? 0x9f : 0xbf;  // no surrogates
    if (!isContinuation(at(1), lowest, highest) || !isContinuation(at(2))) return 0;
    codePoint = (lead & 0x0fu) << 12 | (at(1) & 0x3fu) << 6 | (at(2) & 0x3fu);
    return 3;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    unsigned char lowest = lead == 0xf0 ? 0x90 : 0x80;
    unsigned char highest = lead == 0xf4 ? 0x8f : 0xbf;  // nothing above U+10FFFF
    if (!isContinuation(at(1), lowest, highest) || !isContinuation(at(2)) ||
        !isContinuation(at(3))) {
      return 0;
    }
    codePoint =
        (lead & 0x07u) << 18 | (at(1) & 0x3fu) << 12 | (at(2) & 0x3fu) << 6 | (at(3) & 0x3fu);
    return 4;
  }
  return 0;
}

}  // namespace base
