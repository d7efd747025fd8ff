#include "redis/long_answers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redis/resp.h"

namespace {

const std::string kTooLong(redis::kLongestAnswer, 'x');

struct Case {
  const char* what;
  std::string bytes;
  std::string passed;
  std::uint64_t dropped;
};

TEST(LongAnswerFilter, PassesWholeAnswersAndDropsTheLongOnesFedWholeOrByteByByte) {
  const std::string message = "*3\r\n$7\r\nmessage\r\n$5\r\nnames\r\n$4\r\npost\r\n";
  const std::string nested = "*2\r\n*2\r\n:1\r\n$-1\r\n*0\r\n";
  const std::string lines = "+PONG\r\n-ERR no\r\n:42\r\n*-1\r\n$0\r\n\r\n";
  const std::string longMessage = "*3\r\n$7\r\nmessage\r\n$5\r\nnames\r\n$" +
                                  std::to_string(kTooLong.size()) + "\r\n" + kTooLong + "\r\n";
  const Case cases[] = {
      {"a message", message, message, 0},
      {"nested arrays, a nil and an empty one", nested, nested, 0},
      {"lines, a nil array and an empty string", lines, lines, 0},
      {"a long message between two short ones", message + longMessage + message, message + message,
       1},
      {"a long status line", "+" + kTooLong + "\r\n" + message, message, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    redis::LongAnswerFilter whole;
    auto passed = whole.Take(c.bytes);
    ASSERT_TRUE(passed) << passed.error();
    EXPECT_EQ(*passed, c.passed);
    EXPECT_EQ(whole.Dropped(), c.dropped);

    redis::LongAnswerFilter bytewise;
    std::string out;
    for (char byte : c.bytes) {
      auto some = bytewise.Take(std::string_view(&byte, 1));
      ASSERT_TRUE(some) << some.error();
      out += *some;
    }
    EXPECT_EQ(out, c.passed);
    EXPECT_EQ(bytewise.Dropped(), c.dropped);
  }
}

TEST(LongAnswerFilter, AnAnswerIsPassedOnlyOnceItIsWhole) {
  redis::LongAnswerFilter filter;
  EXPECT_EQ(filter.Take("*2\r\n$4\r\npo").value(), "");
  EXPECT_EQ(filter.Take("st\r\n:1").value(), "");
  EXPECT_EQ(filter.Take("\r\n+OK").value(), "*2\r\n$4\r\npost\r\n:1\r\n");
}

TEST(LongAnswerFilter, BytesThatDoNotFrameAsAnswersAreAnError) {
  for (const std::string& bad : std::vector<std::string>{
           "?what\r\n", "$abc\r\n", "*-2\r\n", "$" + std::string(40, '9') + "\r\n", "\r\n"}) {
    SCOPED_TRACE(bad);
    redis::LongAnswerFilter filter;
    EXPECT_FALSE(filter.Take(bad));
  }
}

}  // namespace
