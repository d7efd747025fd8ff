/*
 * Checks the JSON encoder on strings, containers and null pointers. For strings it also compares
 * JsonLength with the size of the real output, so the two functions cannot drift apart unnoticed.
 */
#include "web/content/json.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

TEST(JsonTest, EncodesStringsSafelyAndCompactly) {
  struct JsonCase {
    std::string input;
    std::string output;
  };
  const std::vector<JsonCase> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xc3", R"("cut \ufffd")"},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.input);
    EXPECT_EQ(web::ToJson(test.input), test.output);
    EXPECT_EQ(web::JsonLength(test.input), test.output.size());
  }
}

TEST(JsonTest, EscapesSplitAcrossPiecesComeOutWhole) {
  // Each escape is 6 bytes, so pieces of the output end inside escapes.
  std::string expected = "\"";
  // Every round adds 12 bytes, so with the quotes the output is 120002 bytes long.
  for (int i = 0; i < 10000; ++i) expected += "\\u003c\\u0001";
  expected += "\"";
  std::string input;
  for (int i = 0; i < 10000; ++i) input += "<\x01";
  EXPECT_EQ(web::ToJson(input), expected);
  EXPECT_EQ(web::JsonLength(input), expected.size());
}

TEST(JsonTest, EncodesContainers) {
  EXPECT_EQ(web::ToJson(std::vector<std::string>{}), "[]");
  EXPECT_EQ(web::ToJson(std::vector<std::string>{"a", "b"}), R"(["a","b"])");
  EXPECT_EQ(web::ToJson(nullptr), "null");
  EXPECT_EQ(web::ToJson(std::shared_ptr<std::string>()), "null");
  std::map<std::string, std::string> map = {{"post", "p"}, {"message", "m"}, {"link", "l"}};
  // std::map iterates in key order, so "link" comes first although "post" was listed first.
  EXPECT_EQ(web::ToJson(map), R"({"link":"l","message":"m","post":"p"})");
  std::map<std::string, std::vector<std::string>> nested = {{"b", {}}, {"a", {"x"}}};
  EXPECT_EQ(web::ToJson(nested), R"({"a":["x"],"b":[]})");
}

}  // namespace
