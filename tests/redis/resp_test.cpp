#include "redis/resp.h"

#include <gtest/gtest.h>

namespace {

using redis::Reply;

TEST(AppendCommandTest, WritesAnArrayOfBulkStrings) {
  std::string out;
  redis::AppendCommand(out, {"SET", "k", ""});
  redis::AppendCommand(out, {"PUBLISH", "ch", std::string_view("a\r\nb\0c", 6)});
  static constexpr char kExpected[] =
      "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$0\r\n\r\n"
      "*3\r\n$7\r\nPUBLISH\r\n$2\r\nch\r\n$6\r\na\r\nb\0c\r\n";
  EXPECT_EQ(out, std::string(kExpected, sizeof kExpected - 1));
}

TEST(AppendLoginTest, AuthenticatesAndSelectsOnlyWhenAsked) {
  struct Case {
    redis::Endpoint endpoint;
    const char* bytes;
    int answers;
  };
  const Case cases[] = {
      {{.host = "h"}, "", 0},
      {{.host = "h", .password = "pw"}, "*2\r\n$4\r\nAUTH\r\n$2\r\npw\r\n", 1},
      {{.host = "h", .user = "u", .password = "pw", .database = 12},
       "*3\r\n$4\r\nAUTH\r\n$1\r\nu\r\n$2\r\npw\r\n*2\r\n$6\r\nSELECT\r\n$2\r\n12\r\n",
       2},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(redis::AppendLogin(out, c.endpoint), c.answers);
    EXPECT_EQ(out, c.bytes);
  }
}

TEST(ReplyReaderTest, ReadsEveryTypeFedInPieces) {
  const std::string bytes =
      "+OK\r\n-NOSCRIPT No matching script\r\n:-42\r\n$5\r\nab\r\nc\r\n$-1\r\n"
      "*3\r\n:1\r\n*2\r\n$1\r\nx\r\n*0\r\n$1\r\ny\r\n";
  // One byte at a time: no answer may come before its last byte.
  redis::ReplyReader reader;
  std::vector<Reply> replies;
  for (char c : bytes) {
    reader.Feed(std::string_view(&c, 1));
    while (true) {
      auto next = reader.Next();
      ASSERT_TRUE(next) << next.error();
      std::optional<Reply>& reply = next.value();
      if (!reply.has_value()) break;
      replies.push_back(std::move(reply).value());
    }
  }
  ASSERT_EQ(replies.size(), 6u);
  EXPECT_TRUE(replies[0].Is("OK"));
  EXPECT_EQ(replies[0].type, Reply::Type::kStatus);
  EXPECT_TRUE(replies[1].IsError());
  EXPECT_EQ(replies[1].text, "NOSCRIPT No matching script");
  EXPECT_EQ(replies[2].integer, -42);
  EXPECT_EQ(replies[3].type, Reply::Type::kString);
  EXPECT_EQ(replies[3].text, "ab\r\nc");
  EXPECT_EQ(replies[4].type, Reply::Type::kNil);
  const Reply& array = replies[5];
  ASSERT_EQ(array.type, Reply::Type::kArray);
  ASSERT_EQ(array.elements.size(), 3u);
  EXPECT_EQ(array.elements[0].integer, 1);
  ASSERT_EQ(array.elements[1].elements.size(), 2u);
  EXPECT_EQ(array.elements[1].elements[0].text, "x");
  EXPECT_EQ(array.elements[1].elements[1].type, Reply::Type::kArray);
  EXPECT_TRUE(array.elements[1].elements[1].elements.empty());
  EXPECT_EQ(array.elements[2].text, "y");
}

TEST(ReplyReaderTest, ReportsBytesThatBreakTheProtocol) {
  redis::ReplyReader reader;
  reader.Feed("?what\r\n");
  EXPECT_FALSE(reader.Next());
}

// Counts and lengths the server states size nothing: an answer past the
// limits is refused as soon as that is known, without waiting for its bytes.
TEST(ReplyReaderTest, RefusesAnswersPastTheLimits) {
  const std::string longest(redis::kLongestAnswer - 16, 'x');
  struct Case {
    const char* label;
    std::string bytes;
    bool refused;
  };
  const Case cases[] = {
      {"the largest count there is", "*2147483647\r\n", true},
      {"one element too many", "*" + std::to_string(redis::kMostElements + 1) + "\r\n", true},
      {"an array in an array, too long", "*1\r\n*1000\r\n", true},
      {"the largest length there is, partly sent",
       "$2147483647\r\n" + std::string(redis::kLongestAnswer, 'y'), true},
      {"a long status without its end", "+" + std::string(redis::kLongestAnswer + 1, 's'), true},
      {"as many elements as allowed, unfinished",
       "*" + std::to_string(redis::kMostElements) + "\r\n:1\r\n", false},
      {"a long bulk string within the limit, unfinished",
       "$" + std::to_string(longest.size()) + "\r\n" + longest.substr(1), false},
  };
  for (const Case& c : cases) {
    redis::ReplyReader reader;
    for (std::size_t at = 0; at < c.bytes.size(); at += 16384) {
      reader.Feed(std::string_view(c.bytes).substr(at, 16384));
    }
    auto next = reader.Next();
    if (c.refused) {
      EXPECT_FALSE(next) << c.label;
    } else {
      ASSERT_TRUE(next) << c.label << ": " << next.error();
      EXPECT_FALSE(next->has_value()) << c.label;
    }
  }
}

}  // namespace
