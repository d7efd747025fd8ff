#pragma once

// Where the escaper stands in the output of a template, and how literal text moves it
// in each language: HTML (escape_html.cpp), attribute values (escape_attribute.cpp),
// script (escape_script.cpp) and style sheets (escape_style.cpp).

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tmpl::internal {

// The language the output stands in, and where in it.
enum class State : std::uint8_t {
  kText,
  kRcdata,  // the text of a title or textarea element
  kTag,
  kAttrName,
  kAfterAttrName,
  kBeforeValue,
  kAttrValue,
  kUrl,
  kJs,
  kJsDoubleQuoted,
  kJsSingleQuoted,
  kJsTemplate,
  kJsRegexp,
  kJsLineComment,
  kJsBlockComment,
  kCss,
  kCssDoubleQuoted,
  kCssSingleQuoted,
  kCssComment,
  kHtmlComment,
  kTagOpen,  // after "<" or "</" at the very end of a text
};
enum class Element : std::uint8_t { kNone, kScript, kStyle, kTitle, kTextarea };
enum class Delimiter : std::uint8_t { kNone, kDoubleQuote, kSingleQuote, kUnquoted };
enum class AttrKind : std::uint8_t { kPlain, kUrl, kJs, kCss };
enum class UrlPart : std::uint8_t { kStart, kPath, kQuery, kUnknown };
// What a "/" in script code would start.
enum class JsSlash : std::uint8_t { kRegexp, kDivision, kUnknown };

// Where the output stands. Fields that do not apply to `state` keep their defaults so
// that equal places compare equal.
struct Context {
  State state = State::kText;
  Element element = Element::kNone;  // the element whose start tag or raw text we are in
  Delimiter delimiter = Delimiter::kNone;
  AttrKind attr = AttrKind::kPlain;
  UrlPart url = UrlPart::kStart;
  JsSlash slash = JsSlash::kRegexp;
  auto operator<=>(const Context&) const = default;
};

// The place for an error text ("a script string in an attribute value").
std::string Describe(const Context& context);

// HTML's white space, which leaves out the vertical tab.
inline bool IsHtmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Each reader follows literal text from `context` and leaves `context` where the text
// ends; one that can fail returns an error text.

// Follows template text in HTML, appending what is written out (the text without its
// HTML comments) to `out`.
std::optional<std::string> AdvanceHtml(Context& context, std::string_view text, std::string& out);

// Where the value of an attribute of `kind` starts, in the element `element`.
Context ValueStart(AttrKind kind, Delimiter delimiter, Element element);
// Follows the text of an attribute value, as written, in the language of the attribute.
std::optional<std::string> AdvanceAttrValue(Context& context, std::string_view value);

// Follows script text; fails where a "/" could start a division or a regular expression.
std::optional<std::string> AdvanceJs(Context& context, std::string_view text);
// Follows style sheet text.
void AdvanceCss(Context& context, std::string_view text);

}  // namespace tmpl::internal
