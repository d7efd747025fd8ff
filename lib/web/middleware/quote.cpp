/*
 * Escapes arbitrary bytes into readable text for log lines. AppendEscaped() does the work in one
 * pass: ASCII bytes go through a switch, the rest is decoded as UTF-8 and checked by isPrintable()
 * against a sorted table. AppendQuoted() adds the quotes, and QuoteString() returns the result as
 * a new string.
 */
#include "web/middleware/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/ascii.h"
#include "base/utf8.h"

namespace web {
namespace {

// Code points from U+0080 up that are not printed as they are: controls, format
// characters, unassigned code points, private use, surrogates and separators.
// Sorted, inclusive ranges.
constexpr std::uint32_t kNonPrintable[][2] = {
#include "web/middleware/non_printable.inc"
};

bool isPrintable(std::uint32_t codePoint) {
  // Finds the first range that starts above the code point, so only the range before it can hold
  // the code point. With ranges 10-20 and 30-40, 25 finds 30-40, steps back to 10-20 and is
  // printable because it exceeds 20.
  auto after =
      std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), codePoint,
                       [](std::uint32_t value, const auto& range) { return value < range[0]; });
  if (after == std::begin(kNonPrintable)) return true;
  return codePoint > (*std::prev(after))[1];
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
  // Writes exactly `digits` digits, highest first and zeros included: 7 with two digits gives
  // "07".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += base::kLowerHexDigits[(value >> shift) & 0xf];
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  AppendEscaped(out, text);
  out += '"';
}

void AppendEscaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      switch (byte) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          // The backslash is doubled so that a literal "\n" in the input cannot be confused with
          // an escaped line break.
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            appendHex(out, byte, 2);
          } else {
            out += static_cast<char>(byte);
          }
      }
      ++i;
      continue;
    }
    std::uint32_t codePoint = 0;
    // Decoding starts afresh with each call, so text passed in pieces must be cut between
    // characters.
    std::size_t length = base::DecodeUtf8(text.substr(i), codePoint);
    if (length == 0) {
      out += "\\x";
      appendHex(out, byte, 2);
      // Moves on by a single byte, so valid text behind a broken sequence is still read as such.
      ++i;
    } else if (isPrintable(codePoint)) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += codePoint < 0x10000 ? "\\u" : "\\U";
      appendHex(out, codePoint, codePoint < 0x10000 ? 4 : 8);
      i += length;
    }
  }
}

std::string QuoteString(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

}  // namespace web
