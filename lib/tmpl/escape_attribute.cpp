/*
 * Opens an attribute value in the language of its attribute and follows its literal text there.
 * Character references are decoded first, and the decoded text goes to the URL, script or style
 * reader. ValueStart has to come before AdvanceAttrValue, which picks the reader by the `attr` set
 * there. Only the context changes here; writing the value out is left to the caller.
 */
#include <optional>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "tmpl/escape_context.h"

namespace tmpl::internal {
namespace {

// The ASCII character that a character reference (without its "&" and ";") stands
// for, when it is one of those that matter to the languages inside attribute values.
std::optional<char> decodeReference(std::string_view name) {
  if (name == "quot") return '"';
  if (name == "apos") return '\'';
  if (name == "amp") return '&';
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  const bool hex = name[1] == 'x' || name[1] == 'X';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : digits) {
    int digit = hex ? base::HexDigitValue(c) : base::IsDigit(c) ? c - '0' : -1;
    // Testing the bound before each multiplication keeps a long run of digits from overflowing.
    // For "#x22" the value goes 2, then 2 * 16 + 2 = 34, the double quote.
    if (digit < 0 || value > 0x10ffff) return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<unsigned long>(digit);
  }
  if (value >= 0x80) return std::nullopt;
  return static_cast<char>(value);
}

// Decodes the character references that matter to the languages inside attribute values.
std::string decodeEntities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '&') {
      out += text[at];
      continue;
    }
    std::size_t semicolon = text.find(';', at);
    std::optional<char> decoded;
    if (semicolon != std::string_view::npos && semicolon - at <= 10) {
      decoded = decodeReference(text.substr(at + 1, semicolon - at - 1));
    }
    if (!decoded) {
      // Only the "&" is copied; the loop then copies the rest as plain characters, so "&eacute;"
      // comes out as written.
      out += '&';
      continue;
    }
    out += *decoded;
    // The loop's increment steps past the ";". Decoded output is not read again, so "&amp;lt;"
    // gives "&lt;" and not "<".
    at = semicolon;
  }
  return out;
}

// How far a URL has got: its start, its path, or its query or fragment.
void advanceUrl(Context& context, std::string_view text) {
  // Nothing leads back from kQuery, and an empty text does not count as having left the start.
  if (text.empty() || context.url == UrlPart::kQuery) return;
  // From kStart, "/a" gives kPath and "/a?b=" gives kQuery. A kUnknown part stays unknown until a
  // "?" or "#" is seen.
  if (text.find_first_of("?#") != std::string_view::npos) {
    context.url = UrlPart::kQuery;
  } else if (context.url == UrlPart::kStart) {
    context.url = UrlPart::kPath;
  }
}

}  // namespace

Context ValueStart(AttrKind kind, Delimiter delimiter, Element element) {
  Context context;
  context.element = element;
  context.delimiter = delimiter;
  context.attr = kind;
  switch (kind) {
    case AttrKind::kPlain:
      context.state = State::kAttrValue;
      break;
    case AttrKind::kUrl:
      context.state = State::kUrl;
      break;
    case AttrKind::kJs:
      context.state = State::kJs;
      break;
    case AttrKind::kCss:
      context.state = State::kCss;
      break;
  }
  return context;
}

std::optional<std::string> AdvanceAttrValue(Context& context, std::string_view value) {
  // Decoding comes first because the inner language sees the decoded value: in onclick="f(&quot;"
  // the reference opens a script string.
  const std::string decoded = decodeEntities(value);
  switch (context.attr) {
    case AttrKind::kPlain:
      return std::nullopt;
    case AttrKind::kUrl:
      advanceUrl(context, decoded);
      return std::nullopt;
    case AttrKind::kJs:
      return AdvanceJs(context, decoded);
    case AttrKind::kCss:
      AdvanceCss(context, decoded);
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tmpl::internal
