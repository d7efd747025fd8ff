// Each context's escaping: a template with one value, the exact output.

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace tmpl {
namespace {

using testsupport::OneTemplate;
using testsupport::Render;

// One table row: `value` is bound to `v` when `templ` is rendered, and `want` is the whole output,
// not a part of it.
struct Case {
  const char* templ;
  std::string value;
  std::string want;
};

// A template that fails to load yields its error as text instead of stopping the test, so a row
// can expect a failure as well; the last row of Styles does.
std::string renderValue(const std::string& templ, const std::string& value) {
  auto set = OneTemplate(templ);
  if (!set) return "load error: " + set.error();
  return Render(*set, "t.html", {{"v", value}});
}

void runTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it; the message
    // tells which row it was.
    EXPECT_EQ(renderValue(c.templ, c.value), c.want) << c.templ << " with " << c.value;
  }
}

const std::string kLineSep = "\xe2\x80\xa8";

// Quotes are escaped in plain text too, and a NUL byte becomes U+FFFD; that row gives the length 3
// because a C string would end at the NUL. In the row with `<b title=` inside a title, "x y" keeps
// its space, which shows that text escaping was used: an unquoted attribute would have made it
// x&#32;y. HTML comments in the template do not reach the output.
TEST(EscapeTest, HtmlText) {
  runTable({
      {"<p>{{.v}}</p>", "</script>", "<p>&lt;/script&gt;</p>"},
      {"<p>{{.v}}</p>", "\" onmouseover=", "<p>&#34; onmouseover=</p>"},
      {"<p>{{.v}}</p>", "a&b'c", "<p>a&amp;b&#39;c</p>"},
      {"<p>{{.v}}</p>", std::string("a\0b", 3), "<p>a&#xfffd;b</p>"},
      {"<p>{{.v}}</p>", "-->", "<p>--&gt;</p>"},
      {"<p>{{.v}}</p>", "line" + kLineSep, "<p>line" + kLineSep + "</p>"},
      {"<p>{{.v}}</p>", "plain text", "<p>plain text</p>"},
      {"<title>{{.v}}</title>", "</title><script>", "<title>&lt;/title&gt;&lt;script&gt;</title>"},
      {"<textarea>{{.v}}</textarea>", "</textarea>x", "<textarea>&lt;/textarea&gt;x</textarea>"},
      // Template text that looks like markup inside RCDATA is not a tag.
      {"<title>a <b title={{.v}}</title>", "x y", "<title>a <b title=x y</title>"},
      {"<!-- dropped --><p>{{.v}}</p><!--\nalso dropped\n-->", "x", "<p>x</p>"},
  });
}

// The quoting of the attribute decides what is escaped. Without quotes, a blank, tab, newline, `=`
// or backtick becomes a character reference too, since a raw blank would end the value and start a
// new attribute. An entity in the value is escaped again, &amp; to &amp;amp;, so the reader sees
// the value as it was given.
TEST(EscapeTest, AttributeValues) {
  runTable({
      {"<p title=\"{{.v}}\">", "\" onmouseover=alert(1) x=\"",
       "<p title=\"&#34; onmouseover=alert(1) x=&#34;\">"},
      {"<p title='{{.v}}'>", "' onmouseover=alert(1)", "<p title='&#39; onmouseover=alert(1)'>"},
      {"<p title=\"{{.v}}\">", "<b>&amp;", "<p title=\"&lt;b&gt;&amp;amp;\">"},
      {"<p title={{.v}}>", "a b=c`d>e", "<p title=a&#32;b&#61;c&#96;d&gt;e>"},
      {"<p title={{.v}}>", "x\ty\nz", "<p title=x&#9;y&#10;z>"},
      // An empty first value would let the next attribute become this one's value.
      {"<p title={{.v}} id=x>", "", "<p title=blocked id=x>"},
      {"<p title=a{{.v}} id=x>", "", "<p title=a id=x>"},
      {"<p data-x = {{.v}}>", "1 2", "<p data-x = 1&#32;2>"},
  });
}

// Escaping depends on the part of the URL reached so far. At the start the scheme is checked
// regardless of case: http, https and mailto pass, javascript, data and vbscript give #blocked,
// and the colon in /rel/path?x=a:b is no scheme because a slash comes first. In the path, `/` and
// an existing %41 stay; after `?q=` the value must remain one parameter, so `&`, `=`, `/` and `%`
// are encoded. HTML escaping follows, which turns the `&` of q=1&r=2 into &amp;.
TEST(EscapeTest, Urls) {
  runTable({
      {"<a href=\"{{.v}}\">", "javascript:alert(1)", "<a href=\"#blocked\">"},
      {"<a href=\"{{.v}}\">", "JavaScript:alert(1)", "<a href=\"#blocked\">"},
      {"<a href=\"{{.v}}\">", " javascript:alert(1)", "<a href=\"#blocked\">"},
      {"<a href=\"{{.v}}\">", "data:text/html,<script>", "<a href=\"#blocked\">"},
      {"<a href=\"{{.v}}\">", "http://example.com/a b?q=1&r=2",
       "<a href=\"http://example.com/a%20b?q=1&amp;r=2\">"},
      {"<a href=\"{{.v}}\">", "HTTPS://example.com/", "<a href=\"HTTPS://example.com/\">"},
      {"<a href=\"{{.v}}\">", "mailto:a@example.com", "<a href=\"mailto:a@example.com\">"},
      {"<a href=\"{{.v}}\">", "/rel/path?x=a:b", "<a href=\"/rel/path?x=a:b\">"},
      {"<a href=\"{{.v}}\">", "a\"b<c'", "<a href=\"a%22b%3Cc%27\">"},
      {"<img src='{{.v}}'>", "vbscript:x", "<img src='#blocked'>"},
      {"<form action=\"{{.v}}\">", "\" onmouseover=x", "<form action=\"%22%20onmouseover=x\">"},
      // Only the start of a URL can carry a scheme.
      {"<a href=\"/p/{{.v}}\">", "javascript:alert(1)", "<a href=\"/p/javascript:alert%281%29\">"},
      {"<a href=\"/p/{{.v}}\">", "a b/%41", "<a href=\"/p/a%20b/%41\">"},
      {"<a href=\"/s?q={{.v}}\">", "a&b=c d/\xc3\xa9%",
       "<a href=\"/s?q=a%26b%3Dc%20d%2F%C3%A9%25\">"},
      {"<a href=\"/p#{{.v}}\">", "x y", "<a href=\"/p#x%20y\">"},
      {"<a href={{.v}}>", "/x y", "<a href=/x%20y>"},
      {"<a href={{.v}}>", "", "<a href=#blocked>"},
      {"<a href=\"{{.v}}\">", "", "<a href=\"\">"},
  });
}

TEST(EscapeTest, Scripts) {
  runTable({
      {"<script>var x = {{.v}};</script>", "</script><script>alert(1)</script>",
       "<script>var x = \"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\";"
       "</script>"},
      {"<script>var x = {{.v}};</script>", "a\"b'c\\d`&",
       "<script>var x = \"a\\u0022b\\u0027c\\\\d\\u0060\\u0026\";</script>"},
      {"<script>var x = {{.v}};</script>", "a" + kLineSep + "b\xe2\x80\xa9\n",
       "<script>var x = \"a\\u2028b\\u2029\\n\";</script>"},
      {"<script>var x = {{.v}};</script>", std::string("\0\x01", 2),
       "<script>var x = \"\\u0000\\u0001\";</script>"},
      {"<script>var x = \"{{.v}}\";</script>", "\"; alert(1); \"",
       "<script>var x = \"\\u0022; alert(1); \\u0022\";</script>"},
      {"<script>var x = '{{.v}}';</script>", "';alert(1)//",
       "<script>var x = '\\u0027;alert(1)//';</script>"},
      {"<script>var n = {{len .v}}, b = {{not .v}};</script>", "abc",
       "<script>var n = 3, b = false;</script>"},
      // Division after a value, a string after a regular expression.
      {"<script>var a = {{.v}} / 2, r = /x\"/, s = \"{{.v}}\";</script>", "<",
       "<script>var a = \"\\u003c\" / 2, r = /x\"/, s = \"\\u003c\";</script>"},
      {"<button onclick=\"f({{.v}})\">", "\");alert(1);(\"",
       "<button onclick=\"f(&#34;\\u0022);alert(1);(\\u0022&#34;)\">"},
      {"<button onclick=\"f('{{.v}}')\">", "'&x", "<button onclick=\"f('\\u0027\\u0026x')\">"},
      // Entities in the attribute text are read as the script sees them.
      {"<button onclick=\"f(&quot;{{.v}}&quot;)\">", "a\"",
       "<button onclick=\"f(&quot;a\\u0022&quot;)\">"},
      {"<button onclick={{.v}}>", "a b", "<button onclick=&#34;a&#32;b&#34;>"},
  });
}

// Outside CSS strings a value passes whole or is replaced whole by `blocked`; nothing is cut out
// of it. Inside a string, special characters become hex escapes, followed by a blank when the next
// character could be read as another hex digit: a'b gives a\27 b, since \27b would be a single
// escape. Before the `s` of `style` no blank is needed.
TEST(EscapeTest, Styles) {
  runTable({
      {"<style>p { color: {{.v}}; }</style>", "red", "<style>p { color: red; }</style>"},
      {"<style>p { color: {{.v}}; }</style>", "#fff", "<style>p { color: #fff; }</style>"},
      {"<style>p { margin: {{.v}}; }</style>", "1px 2.5em -3%",
       "<style>p { margin: 1px 2.5em -3%; }</style>"},
      {"<style>p { color: {{.v}}; }</style>", "red;}</style><script>",
       "<style>p { color: blocked; }</style>"},
      {"<style>p { width: {{.v}}; }</style>", "expression(alert(1))",
       "<style>p { width: blocked; }</style>"},
      {"<style>p { font-family: \"{{.v}}\"; }</style>", "</style><script>",
       "<style>p { font-family: \"\\3c\\2fstyle\\3e\\3cscript\\3e\"; }</style>"},
      {"<style>p { font-family: '{{.v}}'; }</style>", "a'b\\c1",
       "<style>p { font-family: 'a\\27 b\\5c c1'; }</style>"},
      {"<p style=\"color: {{.v}}\">", "red", "<p style=\"color: red\">"},
      {"<p style=\"color: {{.v}}\">", "red\" onclick=\"x", "<p style=\"color: blocked\">"},
      {"<p style='content: \"{{.v}}\"'>", "-->'", "<p style='content: \"--\\3e\\27\"'>"},
      {"<style>/* {{\"x\"}} */</style>", "", "load error: t.html:1: action inside a style comment"},
  });
}

// These templates are refused when they are loaded, before there is any value. The number in the
// message is the line of the action, so a newline before the comment gives t.html:2.
TEST(EscapeTest, PlacesThatCannotBeMadeSafe) {
  struct ErrorCase {
    const char* templ;
    const char* want;
  };
  // Some rows fail because the branches of an `if` leave different places behind. With `{{if
  // .a}}?{{end}}{{.v}}`, v is in the query when a is set and at the start of the URL when it is
  // not, and these need different escaping. After `x` a slash divides, after `(` it starts a
  // regular expression. An `if` without `else` counts as having an empty branch.
  const ErrorCase cases[] = {
      {"<a {{.v}}>", "t.html:1: action inside a tag"},
      {"<a title{{.v}}>", "t.html:1: action inside an attribute name"},
      {"<a title {{.v}}>", "t.html:1: action inside an attribute name"},
      {"<{{.v}}>", "t.html:1: action inside a tag name"},
      {"a\n<!-- {{.v}} -->", "t.html:2: action inside an HTML comment"},
      {"<script>var r = /{{.v}}/;</script>", "t.html:1: action inside a script regular expression"},
      {"<script>var r = `{{.v}}`;</script>", "t.html:1: action inside a script template literal"},
      {"<script>// {{.v}}\n</script>", "t.html:1: action inside a script comment"},
      {"<a onclick=\"x = /{{.v}}/\">", "t.html:1: action inside a script regular expression"},
      {"<p>\n{{if .a}}<a href=\"{{end}}\">",
       "t.html:2: branches of {{if}} end in different places: the start of a URL in an attribute "
       "value and HTML "
       "text"},
      {"{{with .a}}<script>{{end}}",
       "t.html:1: branches of {{with}} end in different places: "
       "a script and HTML text"},
      {"<a href=\"{{if .a}}?{{end}}{{.v}}\">", "t.html:1: action in an ambiguous place of a URL"},
      {"<script>{{if .a}}x{{else}}({{end}}/a/</script>",
       "t.html:1: \"/\" could start a division or a regular expression"},
      {"<{{if .a}}{{end}}script>", "t.html:1: a tag name is split by an action"},
      {"<scr{{if .a}}{{end}}ipt>", "t.html:1: a tag or attribute name is split by an action"},
      {"<a hr{{if .a}}{{end}}ef=x>", "t.html:1: a tag or attribute name is split by an action"},
      {"<a href=\"",
       "t.html:1: template \"t.html\" ends in the start of a URL in an attribute value, "
       "not in HTML text"},
  };
  for (const ErrorCase& c : cases) {
    auto set = OneTemplate(c.templ);
    // Ends the test at the first template that loads, because there would be no error to read from
    // it.
    ASSERT_FALSE(set) << c.templ;
    EXPECT_EQ(set.error(), c.want) << c.templ;
  }
}

// The single definition of "v" is escaped in three ways, once for each call: the same value has
// its brackets escaped in the paragraph, is blocked as a URL for its javascript scheme, and
// becomes a quoted literal in the script.
TEST(EscapeTest, CalledTemplateIsEscapedForThePlaceOfItsCall) {
  auto set = OneTemplate(
      "{{define \"v\"}}{{.}}{{end}}"
      "<p>{{template \"v\" .v}}</p><a href=\"{{template \"v\" .v}}\">"
      "<script>x = {{template \"v\" .v}}</script>");
  // Has to stop the test on failure, since *set is used below.
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(
      Render(*set, "t.html", {{"v", "javascript:<x>"}}),
      "<p>javascript:&lt;x&gt;</p><a href=\"#blocked\"><script>x = \"javascript:\\u003cx\\u003e\""
      "</script>");
}

// After the call, `{{.v}}">` would close the attribute and bring t.html back to HTML text, so the
// error names "open" and not the file's own template.
TEST(EscapeTest, TemplateCallCarriesThePlaceOnward) {
  auto set = OneTemplate("{{define \"open\"}}<a title=\"{{end}}{{template \"open\"}}{{.v}}\">");
  ASSERT_FALSE(set);  // "open" on its own ends inside an attribute
  EXPECT_EQ(set.error(),
            "t.html:1: template \"open\" ends in an attribute value, not in HTML text");
}

}  // namespace
}  // namespace tmpl
