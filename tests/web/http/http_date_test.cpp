/*
 * Checks that times are written in one form and read from three, all in GMT.
 */
#include "web/http/http_date.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace web {
namespace {

TEST(HttpDate, FormatsAndReadsTheThreeForms) {
  EXPECT_EQ(http::FormatHttpDate(1700000000), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(http::FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The first three rows spell the same second, with the year 94 read as 1994. Near misses are
  // refused, not adjusted: 31 Feb does not roll into March, nor 24:00:00 into the next day.
  const std::vector<std::pair<std::string, std::optional<std::time_t>>> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, time] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(http::ParseHttpDate(text), time);
  }
}

}  // namespace
}  // namespace web
