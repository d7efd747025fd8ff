/*
 * Follows script text through code, literals and comments, so that the Context left behind
 * describes the point where the text ends. AdvanceJs picks a reader by context.state, and the
 * reader returns the position from which the next one goes on. The hard part is "/", which divides
 * after a value and opens a regular expression elsewhere; context.slash carries that answer from
 * token to token. Both live in the Context, so a literal left open in one text continues in the
 * next.
 */
#include <algorithm>
#include <expected>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "tmpl/escape_context.h"

namespace tmpl::internal {
namespace {

// Script text. Each reader below takes the text from `at` in its state and returns
// where it stopped, which may be past the end of the text.

bool isJsKeyword(std::string_view word) {
  // Words after which an expression may begin, so a "/" behind one opens a regular expression. A
  // word such as "this" is not listed and counts as a value.
  static constexpr std::string_view kWords[] = {
      "break", "case",   "continue", "delete", "do",     "else", "finally", "in",    "instanceof",
      "new",   "return", "throw",    "try",    "typeof", "void", "yield",   "await", "of",
  };
  return std::ranges::find(kWords, word) != std::end(kWords);
}

// Bytes from 0x80 up count, which keeps a UTF-8 name in one piece; the cast is needed because
// plain char may be signed.
bool isJsIdentChar(char c) {
  return base::IsLetter(c) || base::IsDigit(c) || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// One token of script code: notes what a "/" after it would start.
std::expected<std::size_t, std::string> readJsCode(Context& context, std::string_view text,
                                                   std::size_t at) {
  const char c = text[at];
  const char next = at + 1 < text.size() ? text[at + 1] : '\0';
  if (IsHtmlSpace(c)) return at + 1;
  if (c == '"' || c == '\'' || c == '`') {
    context.state = c == '"'    ? State::kJsDoubleQuoted
                    : c == '\'' ? State::kJsSingleQuoted
                                : State::kJsTemplate;
    return at + 1;
  }
  if (c == '/') {
    if (next == '/' || next == '*') {
      context.state = next == '/' ? State::kJsLineComment : State::kJsBlockComment;
      return at + 2;
    }
    // A division needs another operand, so in "a / /b/" the second "/" opens a regular expression.
    // kUnknown fails only once such a "/" turns up; blanks and comments pass without settling it.
    switch (context.slash) {
      case JsSlash::kRegexp:
        context.state = State::kJsRegexp;
        return at + 1;
      case JsSlash::kDivision:
        context.slash = JsSlash::kRegexp;
        return at + 1;
      case JsSlash::kUnknown:
        break;
    }
    return std::unexpected("\"/\" could start a division or a regular expression");
  }
  if (isJsIdentChar(c)) {
    std::size_t end = at;
    while (end < text.size() && isJsIdentChar(text[end])) ++end;
    // The whole word is compared, so "returned" is no keyword. Numbers come here too: after "10" a
    // "/" divides.
    context.slash = isJsKeyword(text.substr(at, end - at)) ? JsSlash::kRegexp : JsSlash::kDivision;
    return end;
  }
  if (c == ')' || c == ']') {
    context.slash = JsSlash::kDivision;
    return at + 1;
  }
  // Taken as a pair, so that "i++ / 2" is a division; a single "+" falls through to the last rule
  // and expects an operand.
  if ((c == '+' || c == '-') && next == c) {
    context.slash = JsSlash::kDivision;
    return at + 2;
  }
  context.slash = c == '.' && base::IsDigit(next) ? JsSlash::kDivision : JsSlash::kRegexp;
  return at + 1;
}

// A string or template literal, up to its closing quote.
std::size_t readJsQuoted(Context& context, std::string_view text, std::size_t at) {
  const char quote = context.state == State::kJsDoubleQuoted   ? '"'
                     : context.state == State::kJsSingleQuoted ? '\''
                                                               : '`';
  while (at < text.size()) {
    const char c = text[at];
    if (c == '\\') {
      at += 2;
      continue;
    }
    ++at;
    if (c == quote) {
      context.state = State::kJs;
      context.slash = JsSlash::kDivision;
      break;
    }
  }
  return at;
}

// A regular expression literal, up to its closing "/" outside a character class.
std::size_t readJsRegexp(Context& context, std::string_view text, std::size_t at) {
  bool inClass = false;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '\\') {
      at += 2;
      continue;
    }
    // In "/[/]/" the middle "/" lies inside the class and does not close the literal.
    if (c == '[') inClass = true;
    if (c == ']') inClass = false;
    ++at;
    if (c == '/' && !inClass) {
      context.state = State::kJs;
      context.slash = JsSlash::kDivision;
      break;
    }
  }
  return at;
}

// A comment, up to its end.
std::size_t readJsComment(Context& context, std::string_view text, std::size_t at) {
  const bool line = context.state == State::kJsLineComment;
  const std::size_t end = line ? text.find_first_of("\n\r", at) : text.find("*/", at);
  if (end == std::string_view::npos) return text.size();
  context.state = State::kJs;
  return end + (line ? 1 : 2);
}

}  // namespace

std::optional<std::string> AdvanceJs(Context& context, std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    switch (context.state) {
      case State::kJs: {
        auto next = readJsCode(context, text, at);
        if (!next) return next.error();
        at = *next;
        break;
      }
      case State::kJsDoubleQuoted:
      case State::kJsSingleQuoted:
      case State::kJsTemplate:
        at = readJsQuoted(context, text, at);
        break;
      case State::kJsRegexp:
        at = readJsRegexp(context, text, at);
        break;
      case State::kJsLineComment:
      case State::kJsBlockComment:
        at = readJsComment(context, text, at);
        break;
      default:
        return std::nullopt;
    }
  }
  if (context.state != State::kJs) context.slash = JsSlash::kRegexp;
  return std::nullopt;
}

}  // namespace tmpl::internal
