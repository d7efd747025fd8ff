#include "web/middleware/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace web {
namespace {

TEST(QuoteString, Escapes) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"/", R"("/")"},
      {"/a b+c", R"("/a b+c")"},
      {"\"\\", R"("\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      {"caf\u00e9 \u4e2d \U0001f600 \u00b5 \ufffd",
       "\"caf\u00e9 \u4e2d \U0001f600 \u00b5 \ufffd\""},
      // Bytes that are not valid UTF-8 are escaped one by one.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc3(", R"("\xc3(")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong "/"
      {"\xe2\x82", R"("\xe2\x82")"},                  // cut short
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\x80", R"("\x80")"},
      // Valid but not printable.
      {"\u0085", R"("\u0085")"},  // control
      {"\u00a0", R"("\u00a0")"},  // no-break space
      {"\u00ad", R"("\u00ad")"},  // soft hyphen (format)
      {"\u0378", R"("\u0378")"},  // unassigned
      {"\u200b", R"("\u200b")"},  // zero width space (format)
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u3000", R"("\u3000")"},  // ideographic space
      {"\ue000", R"("\ue000")"},  // private use
      {"\ufeff", R"("\ufeff")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteString(c.text), c.expected) << c.expected;
}

}  // namespace
}  // namespace web
