/*
 * Checks that the decoder reads one sequence from the front of a text, giving its length and code
 * point, or 0 when no valid sequence stands there. The tables sit on the edges where the length
 * changes and just beyond them.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace base {
namespace {

TEST(DecodeUtf8, ValidSequencesAndTheirBounds) {
  struct Case {
    std::string text;
    std::size_t length;
    std::uint32_t codePoint;
  };
  // Each length is tried at its smallest and largest code point; 0xd7ff and 0xe000 border the
  // surrogates. For "\xc2\x80", 2 << 6 | 0 gives 0x80.
  const Case cases[] = {
      {std::string("\0", 1), 1, 0x0},
      {"\x7f", 1, 0x7f},
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7ff},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xed\x9f\xbf", 3, 0xd7ff},
      {"\xee\x80\x80", 3, 0xe000},
      {"\xef\xbf\xbf", 3, 0xffff},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      {"\xc3\xa9tc", 2, 0xe9},  // only the first sequence is read
  };
  for (const Case& c : cases) {
    // A value no case expects, so a decoder that leaves it unset fails the test.
    std::uint32_t codePoint = 0xffffffff;
    EXPECT_EQ(DecodeUtf8(c.text, codePoint), c.length) << c.text;
    EXPECT_EQ(codePoint, c.codePoint) << c.text;
  }
}

TEST(DecodeUtf8, InvalidSequencesGiveZero) {
  const std::string cases[] = {
      "",
      "\x80",              // a continuation byte first
      "\xc0\x80",          // overlong forms
      "\xc1\xbf",          //
      "\xe0\x9f\xbf",      //
      "\xf0\x8f\xbf\xbf",  //
      "\xed\xa0\x80",      // a surrogate
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xf5\x80\x80\x80",  //
      "\xc3",              // cut short
      "\xe2\x82",          //
      "\xf0\x9f\x98",      //
      "\xc3(",             // no continuation
      "\xff",
  };
  for (const std::string& text : cases) {
    std::uint32_t codePoint = 0;
    EXPECT_EQ(DecodeUtf8(text, codePoint), 0u) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace base
