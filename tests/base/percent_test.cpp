/*
 * Runs each text through both decoders from one table, where nullopt marks input that must be
 * refused whole.
 */
#include "base/percent.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace base {
namespace {

TEST(PercentDecode, PathAndQueryDifferOnlyInThePlus) {
  struct Case {
    std::string text;
    std::optional<std::string> path;
    std::optional<std::string> query;
  };
  // A bare plus is a blank only in a query, while %2B is a plus in both. The row with %00 gives
  // its length, since a plain literal would end at the zero byte.
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"a%2Fb%2fc", "a/b/c", "a/b/c"},
      {"%00%ff", std::string("\0\xff", 2), std::string("\0\xff", 2)},
      {"a+b%2B", "a+b+", "a b+"},
      {"", "", ""},
      {"%", std::nullopt, std::nullopt},
      {"%4", std::nullopt, std::nullopt},
      {"ab%4", std::nullopt, std::nullopt},
      {"%g0", std::nullopt, std::nullopt},
      {"%0g", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentDecode(c.text), c.path) << c.text;
    EXPECT_EQ(PercentDecodeQuery(c.text), c.query) << c.text;
  }
}

}  // namespace
}  // namespace base
