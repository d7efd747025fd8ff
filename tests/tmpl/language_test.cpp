// The template language: actions, functions, trim markers, named templates, parse and
// execution errors.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace tmpl {
namespace {

using testsupport::OneTemplate;
using testsupport::Render;
using testsupport::StringSink;

// One rendering: templ executed over data must give want. TrimMarkers also uses an empty want to
// mark a text that must not parse.
struct Case {
  const char* templ;
  Data data;
  const char* want;
};

TEST(LanguageTest, ActionsAndFunctions) {
  // A missing key prints as nothing, and an empty string counts as false just as a missing key
  // does. The functions and and or return one of their arguments, not a truth value: with a="x"
  // and b="y", and gives "y" and or gives "x", hence "y|x"; with b alone, and stops at the missing
  // .a and prints nothing. The length of the data map counts keys, so b="" still counts and len .
  // is 2.
  const Case cases[] = {
      {"[{{.title}}]", {{"title", "T"}}, "[T]"},
      {"[{{.missing}}]", {}, "[]"},
      {"{{\"lit\"}}", {}, "lit"},
      {"{{if .a}}A{{else if .b}}B{{else}}C{{end}}", {{"a", "1"}}, "A"},
      {"{{if .a}}A{{else if .b}}B{{else}}C{{end}}", {{"a", ""}, {"b", "1"}}, "B"},
      {"{{if .a}}A{{else if .b}}B{{else}}C{{end}}", {}, "C"},
      {"{{if .a}}A{{end}}.", {}, "."},
      {"{{with .a}}[{{.}}]{{else}}none{{end}}", {{"a", "x"}}, "[x]"},
      {"{{with .a}}[{{.}}]{{else}}none{{end}}", {}, "none"},
      {"{{with .a}}{{else with .b}}{{.}}{{end}}", {{"b", "B"}}, "B"},
      {"{{if not .a}}empty{{end}}", {}, "empty"},
      {"{{and .a .b}}|{{or .a .b}}", {{"a", "x"}, {"b", "y"}}, "y|x"},
      {"{{and .a .b}}|{{or .a .b}}", {{"b", "y"}}, "|y"},
      {"{{if and .a (or .b .c)}}yes{{else}}no{{end}}", {{"a", "1"}, {"c", "1"}}, "yes"},
      {"{{eq .a \"x\" \"y\"}} {{eq .a \"z\"}} {{ne .a \"y\"}}", {{"a", "y"}}, "true false false"},
      {"{{len .a}} {{len .}} {{eq (len .a) (len \"abc\")}}", {{"a", "abc"}, {"b", ""}}, "3 2 true"},
      {"{{with eq .a \"x\"}}{{.}}{{end}}", {{"a", "x"}}, "true"},
      {"{{/* a comment */}}x{{/* another\nline */}}", {}, "x"},
      {"{{ .a }}", {{"a", "spaced"}}, "spaced"},
  };
  for (const Case& c : cases) {
    auto set = OneTemplate(c.templ);
    // The assertion must come before the dereference below, because a set that failed to parse
    // holds an error string and no templates.
    ASSERT_TRUE(set) << c.templ << ": " << set.error();
    EXPECT_EQ(Render(*set, "t.html", c.data), c.want) << c.templ;
  }
}

TEST(LanguageTest, TrimMarkers) {
  // A marker eats all blanks and newlines on its own side and leaves the other side alone. In the
  // list case "{{- if .x}}" removes the newline and indent before it, while the newline after it
  // stays, so the output has one line break before <li> and not two.
  const Case cases[] = {
      {"a  \n {{- .x -}} \n\t b", {{"x", "X"}}, "aXb"},
      {"a {{- .x}} b", {{"x", "X"}}, "aX b"},
      {"a {{.x -}} b", {{"x", "X"}}, "a Xb"},
      {"<ul>\n  {{- if .x}}\n  <li>{{.x}}</li>\n  {{- end}}\n</ul>",
       {{"x", "X"}},
       "<ul>\n  <li>X</li>\n</ul>"},
      {"a  {{- /* gone */ -}}  b", {}, "ab"},
      {"a {{-.x}}", {}, ""},  // "{{-" without a blank is not a trim marker: an error, below
  };
  for (const Case& c : cases) {
    auto set = OneTemplate(c.templ);
    // Going through string_view compares the characters; want is a plain pointer, so testing it
    // directly would say nothing about an empty text.
    if (std::string_view(c.want).empty()) {
      ASSERT_FALSE(set) << c.templ;
      EXPECT_EQ(set.error(), "t.html:1: unexpected \"-\" in action");
      // There is no set to render after a parse error, so the rendering check below must be
      // skipped.
      continue;
    }
    ASSERT_TRUE(set) << c.templ << ": " << set.error();
    EXPECT_EQ(Render(*set, "t.html", c.data), c.want) << c.templ;
  }
}

TEST(LanguageTest, ParseErrorsNameTemplateLineAndReason) {
  struct ErrorCase {
    const char* templ;
    const char* want;
  };
  const ErrorCase cases[] = {
      {"a\nb\n{{.x}}\n{{end}}", "page.html:4: unexpected {{end}}"},
      {"{{if .a}}\n{{else}}\n{{else}}{{end}}", "page.html:3: unexpected {{else}}"},
      {"x\n{{else}}", "page.html:2: unexpected {{else}}"},
      {"\n{{if .a}}x", "page.html:2: missing {{end}} for {{if}}"},
      {"{{with .a}}{{else}}x", "page.html:1: missing {{end}} for {{else}}"},
      {"{{define \"d\"}}x", "page.html:1: missing {{end}} for {{define}}"},
      {"{{if}}{{end}}", "page.html:1: missing value for {{if}}"},
      {"a {{.a", "page.html:1: unclosed action"},
      {"{{/* x }}", "page.html:1: unclosed comment"},
      {"{{/* x */ }}", "page.html:1: comment ends before closing delimiter"},
      {"{{}}", "page.html:1: empty action"},
      {"{{range .a}}{{end}}", "page.html:1: function \"range\" not defined"},
      {"{{not}}", "page.html:1: wrong number of arguments for not: want 1, got 0"},
      {"{{ne .a}}", "page.html:1: wrong number of arguments for ne: want 2, got 1"},
      {"{{eq .a}}", "page.html:1: wrong number of arguments for eq: want at least 2, got 1"},
      {"{{and not .a}}", "page.html:1: wrong number of arguments for not: want 1, got 0"},
      {"{{.a | not}}", "page.html:1: unexpected \"|\" in action"},
      {"{{$x := .a}}", "page.html:1: unexpected \"$\" in action"},
      {"{{.a .b}}", "page.html:1: unexpected \".b\" in action"},
      {"{{if .a .b}}{{end}}", "page.html:1: unexpected \".b\" in {{if}}"},
      {"{{(.a}}", "page.html:1: unclosed left parenthesis"},
      {"{{\"abc}}", "page.html:1: unterminated quoted string"},
      {"{{\"a\\qb\"}}", "page.html:1: invalid escape \"q\" in string literal"},
      {"{{template .x}}", "page.html:1: {{template}} needs a template name in double quotes"},
      {"{{template \"nope\"}}", "page.html:1: no such template \"nope\""},
      {"{{if .a}}{{define \"x\"}}{{end}}{{end}}",
       "page.html:1: {{define}} is only allowed at the top level"},
      {"{{define \"a\"}}\n{{template \"b\"}}{{end}}{{define \"b\"}}{{template \"a\"}}{{end}}",
       "page.html:2: recursive call of template \"a\""},
      {"{{/*\n\n*/}}\n{{end}}", "page.html:4: unexpected {{end}}"},
  };
  for (const ErrorCase& c : cases) {
    auto set = Set::FromTexts({{"page.html", c.templ}});
    // Cases here must fail while the set is built, before any data is given; errors that depend on
    // the data are in ExecutionErrorsThrowWithNameAndLine.
    ASSERT_FALSE(set) << c.templ;
    EXPECT_EQ(set.error(), c.want) << c.templ;
  }
}

TEST(LanguageTest, NestingIsBounded) {
  std::string deep;
  // None of these 500 actions is closed, yet the expected error is about depth: the limit has to
  // stop the parser before it reaches the end of the text and finds the missing {{end}}.
  for (int i = 0; i < 500; ++i) deep += "{{if .a}}";
  auto set = OneTemplate(deep);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "t.html:1: actions nested too deeply");
  // The parentheses are balanced, so depth is the one thing wrong with this expression.
  std::string parens = "{{" + std::string(500, '(') + ".a" + std::string(500, ')') + "}}";
  set = OneTemplate(parens);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "t.html:1: expression nested too deeply");
}

TEST(LanguageTest, DefineAndBlock) {
  // base.html calls "foot", which a later text defines, so calls can be resolved only once all
  // texts are read.
  auto set = Set::FromTexts({
      {"base.html", "<h1>{{block \"head\" .}}default {{.t}}{{end}}</h1>{{template \"foot\"}}"},
      {"parts.html", "{{define \"foot\"}}<footer>f</footer>{{end}}"},
  });
  ASSERT_TRUE(set) << set.error();
  EXPECT_TRUE(set->Contains("base.html"));
  EXPECT_TRUE(set->Contains("head"));
  EXPECT_TRUE(set->Contains("foot"));
  // A text holding nothing but a definition still counts as a template under its own file name.
  EXPECT_TRUE(set->Contains("parts.html"));
  EXPECT_FALSE(set->Contains("other.html"));
  EXPECT_EQ(Render(*set, "base.html", {{"t", "T"}}), "<h1>default T</h1><footer>f</footer>");

  // A later definition replaces the block's body, also where the block stands.
  set = Set::FromTexts({
      {"base.html", "<h1>{{block \"head\" .}}default{{end}}</h1>"},
      {"page.html", "{{define \"head\"}}page {{.t}}{{end}}"},
  });
  ASSERT_TRUE(set) << set.error();
  // The replacing body is escaped for the place where it lands: "<T>" comes out as "&lt;T&gt;"
  // inside the heading.
  EXPECT_EQ(Render(*set, "base.html", {{"t", "<T>"}}), "<h1>page &lt;T&gt;</h1>");
  // A block's name can also be executed by itself, with the caller's data as its dot.
  EXPECT_EQ(Render(*set, "head", {{"t", "x"}}), "page x");

  // The same file name given twice: the later text wins.
  set = Set::FromTexts({{"a.html", "first"}, {"a.html", "second"}});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(Render(*set, "a.html", {}), "second");
}

TEST(LanguageTest, TemplateCallPassesItsValue) {
  // The value after the name becomes the dot of the called template. "item" gets the text of .a,
  // then a literal, then no value at all, which prints as nothing and leaves "<li></li>"; "all"
  // gets the whole map and can therefore still read .a from it.
  auto set = OneTemplate(
      "{{define \"item\"}}<li>{{.}}</li>{{end}}{{define \"all\"}}{{.a}}{{end}}"
      "{{template \"item\" .a}}{{template \"item\" \"lit\"}}{{template \"item\"}}"
      "{{template \"all\" .}}");
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(Render(*set, "t.html", {{"a", "A"}}), "<li>A</li><li>lit</li><li></li>A");
}

TEST(LanguageTest, ExecutionErrorsThrowWithNameAndLine) {
  struct ErrorCase {
    const char* templ;
    const char* want;
  };
  // These texts parse, because what is wrong with them shows only in the kinds of the values: a is
  // the text "x", len gives a number and not gives a truth value.
  const ErrorCase cases[] = {
      {"{{with .a}}\n{{.b}}{{end}}", "t.html:2: cannot read key \"b\" of a text value"},
      {"{{.}}", "t.html:1: cannot print the data map; name a key such as .title"},
      {"{{eq .a (len .a)}}", "t.html:1: cannot compare a text value with a number"},
      {"{{len (not .a)}}", "t.html:1: cannot take the length of a truth value"},
  };
  for (const ErrorCase& c : cases) {
    auto set = OneTemplate(c.templ);
    ASSERT_TRUE(set) << c.templ << ": " << set.error();
    // The sink is declared outside the try block so that its write count can still be checked
    // after the exception.
    StringSink sink;
    try {
      set->Execute("t.html", {{"a", "x"}}, sink);
      // Reached only if Execute returns normally; without it a missing exception would go
      // unnoticed.
      ADD_FAILURE() << "no error for " << c.templ;
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
      EXPECT_FALSE(e.Trace().empty());
    }
    // Nothing reaches the sink before the failure, so an answer can still be replaced.
    EXPECT_EQ(sink.writes, 0);
  }
}

TEST(LanguageTest, UnknownTemplateThrows) {
  auto set = OneTemplate("x");
  ASSERT_TRUE(set);
  StringSink sink;
  try {
    set->Execute("page.html", {}, sink);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "no such template \"page.html\"");
  }
}

TEST(LanguageTest, OutputStreamsInChunksAndSinkErrorsPassThrough) {
  auto set = OneTemplate("<p>{{.big}}</p>{{.big}}");
  ASSERT_TRUE(set);
  Data data{{"big", std::string(100000, 'x') + "<"}};
  StringSink sink;
  set->Execute("t.html", data, sink);
  EXPECT_GT(sink.writes, 1);
  // Each value is 100000 letters plus "<", which is escaped to the four bytes "&lt;", so the two
  // copies take 2 * 100004 bytes. The remaining 7 are "<p>" and "</p>".
  EXPECT_EQ(sink.text.size(), 2 * (100000 + 4) + 7);

  // The type is unrelated to base::Error, so the test would fail if Execute caught the sink's
  // exception and wrapped it in an error of its own.
  struct Broken {};
  struct ThrowingSink : Sink {
    void Write(std::string_view) override { throw Broken{}; }
  } broken;
  EXPECT_THROW(set->Execute("t.html", data, broken), Broken);
}

TEST(LanguageTest, ExecutesConcurrently) {
  auto set = OneTemplate("<a href=\"/p/{{.n}}\">{{.n}}</a>");
  ASSERT_TRUE(set);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The set
    // and the counter are shared by reference, which holds because the threads are joined before
    // either goes away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The blank makes the two places differ: n = "1 5" becomes "1%205" in the link but stays
        // "1 5" in the text, so output mixed up between threads or places would not match.
        std::string n = std::to_string(t) + " " + std::to_string(i);
        std::string want =
            "<a href=\"/p/" + std::to_string(t) + "%20" + std::to_string(i) + "\">" + n + "</a>";
        if (Render(*set, "t.html", {{"n", n}}) != want) ++bad;
      }
    });
  }
  // The counter is final only after every thread has been joined.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace tmpl
