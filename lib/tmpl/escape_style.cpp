/*
 * Tracks whether style text stands in plain rules, a quoted string or a comment, keeping the
 * answer in context.state so that the next text continues from it.
 */
#include <string_view>

#include "tmpl/escape_context.h"

namespace tmpl::internal {

void AdvanceCss(Context& context, std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    const char next = at + 1 < text.size() ? text[at + 1] : '\0';
    switch (context.state) {
      case State::kCss:
        if (c == '"') context.state = State::kCssDoubleQuoted;
        if (c == '\'') context.state = State::kCssSingleQuoted;
        if (c == '/' && next == '*') {
          context.state = State::kCssComment;
          ++at;
        }
        ++at;
        break;
      case State::kCssDoubleQuoted:
      case State::kCssSingleQuoted:
        // Skipping the pair lets a backslash carry the string over a line break; a bare line break
        // ends it.
        if (c == '\\') {
          at += 2;
          break;
        }
        if (c == (context.state == State::kCssDoubleQuoted ? '"' : '\'') || c == '\n') {
          context.state = State::kCss;
        }
        ++at;
        break;
      case State::kCssComment:
        if (c == '*' && next == '/') {
          context.state = State::kCss;
          ++at;
        }
        ++at;
        break;
      default:
        return;
    }
  }
}

}  // namespace tmpl::internal
