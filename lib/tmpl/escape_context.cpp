/*
 * Puts a Context into words for error texts: the state picks the phrase, and a delimiter adds that
 * it lies in an attribute value. Related states share a phrase and fields such as `slash` and
 * `element` are left out, so two unequal contexts can read the same.
 */
#include "tmpl/escape_context.h"

namespace tmpl::internal {

std::string Describe(const Context& context) {
  std::string text;
  switch (context.state) {
    case State::kText:
      text = "HTML text";
      break;
    case State::kRcdata:
      text = "element text";
      break;
    case State::kTag:
      text = "a tag";
      break;
    case State::kAttrName:
    case State::kAfterAttrName:
      text = "an attribute name";
      break;
    case State::kBeforeValue:
      text = "the start of an attribute value";
      break;
    case State::kAttrValue:
      text = "an attribute value";
      break;
    case State::kUrl:
      // kPath and kUnknown share the last phrase.
      text = context.url == UrlPart::kStart   ? "the start of a URL"
             : context.url == UrlPart::kQuery ? "a URL query or fragment"
                                              : "a URL";
      break;
    case State::kJs:
      text = "a script";
      break;
    case State::kJsDoubleQuoted:
    case State::kJsSingleQuoted:
      text = "a script string";
      break;
    case State::kJsTemplate:
      text = "a script template literal";
      break;
    case State::kJsRegexp:
      text = "a script regular expression";
      break;
    case State::kJsLineComment:
    case State::kJsBlockComment:
      text = "a script comment";
      break;
    case State::kCss:
      text = "a style sheet";
      break;
    case State::kCssDoubleQuoted:
    case State::kCssSingleQuoted:
      text = "a style string";
      break;
    case State::kCssComment:
      text = "a style comment";
      break;
    case State::kHtmlComment:
      text = "an HTML comment";
      break;
    case State::kTagOpen:
      text = "a tag name";
      break;
  }
  // A plain attribute value is left out because its phrase already says so. A double-quoted URL at
  // kQuery reads "a URL query or fragment in an attribute value".
  if (context.delimiter != Delimiter::kNone && context.state != State::kAttrValue) {
    text += " in an attribute value";
  }
  return text;
}

}  // namespace tmpl::internal
