/*
 * Works out, for the actions in a set of templates, how their output must be escaped at the place
 * where it stands: HTML text, an attribute value, a URL, a script or a style sheet. A Context is
 * that place; literal text moves it through `advance`, whose readers also write out the text, and
 * `escapeAction` turns it into an Escaping for an action. The Compiler walks the node trees with a
 * Context, joins it after branches, and escapes a called template once for each place it is called
 * from. The first text or action that cannot be followed ends the work with a message giving file
 * and line.
 */
#include "tmpl/escape.h"

#include <algorithm>
#include <compare>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "base/ascii.h"

namespace tmpl::internal {
namespace {

// The language the output stands in, and where in it.
enum class State : std::uint8_t {
  kText,
  kRcdata,  // the text of a title or textarea element
  kTag,
  // Directly behind a tag or attribute name, where more letters would still lengthen the name;
  // kAfterAttrName is entered once a character that ends the name has been seen.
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
// kUnknown comes only from `join`, when two branches left the URL at different parts.
enum class UrlPart : std::uint8_t { kStart, kPath, kQuery, kUnknown };
// What a "/" in script code would start.
enum class JsSlash : std::uint8_t { kRegexp, kDivision, kUnknown };

// Where the output stands. Fields that do not apply to `state` keep their defaults so
// that equal places compare equal.
struct Context {
  State state = State::kText;
  Element element = Element::kNone;  // the element whose start tag or raw text we are in
  // Set exactly while inside an attribute value. kJs and kCss are used both for elements and for
  // attribute values, and this field tells the two apart.
  Delimiter delimiter = Delimiter::kNone;
  // Chosen when the attribute name is read and kept until the value starts, because the value's
  // first state depends on it.
  AttrKind attr = AttrKind::kPlain;
  UrlPart url = UrlPart::kStart;
  // At the start of a script no operand stands before a "/", so it would begin a regular
  // expression.
  JsSlash slash = JsSlash::kRegexp;
  // Equality decides whether branches meet in the same place; the ordering lets a Context be part
  // of the key of the Compiler's instance map.
  auto operator<=>(const Context&) const = default;
};

std::string describe(const Context& context) {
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
  // A kJs place inside onclick="..." reads "a script in an attribute value"; kAttrValue already
  // says so itself.
  if (context.delimiter != Delimiter::kNone && context.state != State::kAttrValue) {
    text += " in an attribute value";
  }
  return text;
}

// HTML's white space, which leaves out the vertical tab.
bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Characters that end an attribute name.
bool endsAttrName(char c) { return isAsciiSpace(c) || c == '/' || c == '>' || c == '='; }

// Matches exactly, so the name must already be in lower case.
Element elementOf(std::string_view name) {
  if (name == "script") return Element::kScript;
  if (name == "style") return Element::kStyle;
  if (name == "title") return Element::kTitle;
  if (name == "textarea") return Element::kTextarea;
  return Element::kNone;
}

std::string_view elementName(Element element) {
  switch (element) {
    case Element::kScript:
      return "script";
    case Element::kStyle:
      return "style";
    case Element::kTitle:
      return "title";
    case Element::kTextarea:
      return "textarea";
    case Element::kNone:
      break;
  }
  return "";
}

// Tells which language an attribute's value is in from its name alone, in any case. The order
// counts: "data-" is dropped first, so "data-onclick" is a script and "data-href" a URL, and the
// "on" test comes before the URL tests.
AttrKind attrKindOf(std::string_view rawName) {
  const std::string lowerName = base::ToLower(rawName);
  std::string_view name = lowerName;
  if (name.starts_with("data-")) name.remove_prefix(5);
  if (name.starts_with("on")) return AttrKind::kJs;
  if (name == "style") return AttrKind::kCss;
  static constexpr std::string_view kUrlAttrs[] = {
      "href",       "src",      "action",   "formaction", "poster", "cite",
      "background", "codebase", "longdesc", "manifest",   "icon",   "usemap",
      "profile",    "classid",  "archive",  "data",       "ping",   "xlink:href",
  };
  if (std::ranges::find(kUrlAttrs, name) != std::end(kUrlAttrs)) return AttrKind::kUrl;
  // Custom attributes are recognised by a part of the name: "data-image-url" becomes "image-url",
  // which is not in the list but contains "url".
  if (name.find("url") != std::string_view::npos || name.find("uri") != std::string_view::npos ||
      name.find("src") != std::string_view::npos) {
    return AttrKind::kUrl;
  }
  return AttrKind::kPlain;
}

// Starts from a fresh Context, so a URL begins at kStart and a script with kRegexp. The element is
// carried along because the tag goes on after the value, and its ">" must still know which content
// follows.
Context valueStart(AttrKind kind, Delimiter delimiter, Element element) {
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

// Called at the ">" of a tag. An element without special content gives the default Context, which
// is HTML text.
Context elementContent(Element element) {
  Context context;
  context.element = element;
  switch (element) {
    case Element::kScript:
      context.state = State::kJs;
      break;
    case Element::kStyle:
      context.state = State::kCss;
      break;
    case Element::kTitle:
    case Element::kTextarea:
      context.state = State::kRcdata;
      break;
    case Element::kNone:
      break;
  }
  return context;
}

// Forgets the attribute, its delimiter and how far its URL or script had got, and keeps only the
// element that the tag opens.
Context inTag(Element element) {
  Context context;
  context.state = State::kTag;
  context.element = element;
  return context;
}

// Position of "</name" (any case) that really ends the element, or npos.
std::size_t findEndTag(std::string_view text, std::string_view name) {
  std::size_t from = 0;
  while (true) {
    std::size_t at = text.find("</", from);
    if (at == std::string_view::npos) return at;
    std::size_t after = at + 2 + name.size();
    if (after <= text.size()) {
      bool same = true;
      for (std::size_t i = 0; i < name.size(); ++i) {
        // Only the text is lowered, so `name` must be given in lower case.
        same = same && base::ToLower(text[at + 2 + i]) == name[i];
      }
      // The name must end here: "</scripts>" does not close a script, while "</script >" does. A
      // name that ends with the text is accepted too.
      if (same && (after == text.size() || isAsciiSpace(text[after]) || text[after] == '/' ||
                   text[after] == '>')) {
        return at;
      }
    }
    from = at + 2;
  }
}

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
    // For "#x3c" the digits are "3c": 3 * 16 + 12 = 60, which is "<". A character that is no digit
    // in the base makes the whole reference unreadable.
    int digit = hex ? base::HexDigitValue(c) : base::IsDigit(c) ? c - '0' : -1;
    // Testing the value before it grows keeps the sum from overflowing however many digits follow;
    // leading zeros do no harm.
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
    // Looks for a reference only when the ";" is at most 10 characters after the "&", so a plain
    // "&" in a long value does not pair up with some distant semicolon.
    if (semicolon != std::string_view::npos && semicolon - at <= 10) {
      decoded = decodeReference(text.substr(at + 1, semicolon - at - 1));
    }
    // Only the "&" is copied here; the loop then copies the characters after it as they stand, so
    // "a&b=c" comes out unchanged.
    if (!decoded) {
      out += '&';
      continue;
    }
    out += *decoded;
    // Continues behind the reference: in "&quot;x" the semicolon is at 5, and the loop's step goes
    // on to the "x" at 6.
    at = semicolon;
  }
  return out;
}

// Script text. Each reader below takes the text from `at` in its state and returns
// where it stopped, which may be past the end of the text.

bool isJsKeyword(std::string_view word) {
  // Words after which an operand follows, so that a "/" starts a regular expression, as in "return
  // /x/". After other words, as in "a / b", it divides.
  static constexpr std::string_view kWords[] = {
      "break", "case",   "continue", "delete", "do",     "else", "finally", "in",    "instanceof",
      "new",   "return", "throw",    "try",    "typeof", "void", "yield",   "await", "of",
  };
  return std::ranges::find(kWords, word) != std::end(kWords);
}

bool isJsIdentChar(char c) {
  // Digits count, so a number is read like a name and a "/" after it divides. Bytes from 0x80 up
  // count so that a name with UTF-8 letters stays one word.
  return base::IsLetter(c) || base::IsDigit(c) || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// One token of script code: notes what a "/" after it would start.
std::expected<std::size_t, std::string> readJsCode(Context& context, std::string_view text,
                                                   std::size_t at) {
  const char c = text[at];
  const char next = at + 1 < text.size() ? text[at + 1] : '\0';
  // White space leaves `slash` alone, so the "/" in "a / b" is still judged by the "a".
  if (isAsciiSpace(c)) return at + 1;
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
    switch (context.slash) {
      case JsSlash::kRegexp:
        context.state = State::kJsRegexp;
        return at + 1;
      case JsSlash::kDivision:
        // The division sign itself wants an operand next: in "a / /x/" the first slash divides and
        // the second starts a regular expression.
        context.slash = JsSlash::kRegexp;
        return at + 1;
      // After branches that disagreed, only a "/" that comes before any other token fails here; a
      // name, operator or string in between settles `slash` again.
      case JsSlash::kUnknown:
        break;
    }
    return std::unexpected("\"/\" could start a division or a regular expression");
  }
  if (isJsIdentChar(c)) {
    std::size_t end = at;
    while (end < text.size() && isJsIdentChar(text[end])) ++end;
    context.slash = isJsKeyword(text.substr(at, end - at)) ? JsSlash::kRegexp : JsSlash::kDivision;
    return end;
  }
  if (c == ')' || c == ']') {
    context.slash = JsSlash::kDivision;
    return at + 1;
  }
  // Read as a pair so that "i++ / 2" divides; a single "+" falls through to the end, where a "/"
  // would start a regular expression.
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
      // Skips the escaped character as well, so \" does not close the string. A backslash at the
      // very end of the text takes the position past the end, which the loops here and in
      // `advanceJs` stop at.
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
  // Inside brackets a "/" is an ordinary character: in "/[/]/" the literal ends at the last slash,
  // not at the middle one.
  bool inClass = false;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '\\') {
      at += 2;
      continue;
    }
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

// Follows script text; returns an error text when the text cannot be followed.
std::optional<std::string> advanceJs(Context& context, std::string_view text) {
  // Hands the text to the reader of the current state until it is used up. The state outlasts the
  // call, so a string opened in one text is still open for the action or text after it.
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
  // Inside a string or a regular expression `slash` means nothing, and closing the literal sets it
  // anew; the default makes equal places compare equal.
  if (context.state != State::kJs) context.slash = JsSlash::kRegexp;
  return std::nullopt;
}

// Follows style sheet text.
void advanceCss(Context& context, std::string_view text) {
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
        if (c == '\\') {
          at += 2;
          break;
        }
        // An unescaped newline ends a CSS string as its quote does; a newline behind a backslash
        // was skipped above.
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

// Moves only forward: "/a" leads from kStart to kPath, and "?q=" from there to kQuery, which lasts
// to the end of the value. A "?" or "#" also settles kUnknown, while other text leaves it unknown.
void advanceUrl(Context& context, std::string_view text) {
  if (text.empty() || context.url == UrlPart::kQuery) return;
  if (text.find_first_of("?#") != std::string_view::npos) {
    context.url = UrlPart::kQuery;
  } else if (context.url == UrlPart::kStart) {
    context.url = UrlPart::kPath;
  }
}

// Follows the decoded text of an attribute value in the language of the attribute.
std::optional<std::string> advanceValue(Context& context, std::string_view decoded) {
  switch (context.attr) {
    case AttrKind::kPlain:
      return std::nullopt;
    case AttrKind::kUrl:
      advanceUrl(context, decoded);
      return std::nullopt;
    case AttrKind::kJs:
      return advanceJs(context, decoded);
    case AttrKind::kCss:
      advanceCss(context, decoded);
      return std::nullopt;
  }
  return std::nullopt;
}

// HTML. Each reader below takes what it can of `text` in its state, removes that from
// `text` and appends what is written out to `out`.

// An attribute value, up to its closing delimiter.
std::optional<std::string> readAttrValue(Context& context, std::string_view& text,
                                         std::string& out) {
  // An unquoted value ends at white space or ">". Finding nothing means that the value goes on
  // after this text, behind an action for example.
  std::size_t end = context.delimiter == Delimiter::kDoubleQuote ? text.find('"')
                    : context.delimiter == Delimiter::kSingleQuote
                        ? text.find('\'')
                        : text.find_first_of(" \t\n\f\r>");
  std::string_view value = text.substr(0, end);
  out += value;
  // The browser decodes references before it runs a script or reads a style, so the language is
  // followed on the decoded text while the original is written out: after onclick="f(&quot; the
  // place is inside a script string.
  if (auto error = advanceValue(context, decodeEntities(value))) return error;
  if (end == std::string_view::npos) {
    text = {};
    return std::nullopt;
  }
  // A closing quote belongs to the value and is written here. The space or ">" that ends an
  // unquoted value is left in `text` for `readTag`, which needs to see the ">".
  if (context.delimiter != Delimiter::kUnquoted) {
    out += text[end];
    ++end;
  }
  text.remove_prefix(end);
  context = inTag(context.element);
  return std::nullopt;
}

// Text, up to and through the "<" that starts a tag or a comment.
void readText(Context& context, std::string_view& text, std::string& out) {
  const std::size_t open = text.find('<');
  out += text.substr(0, open);
  if (open == std::string_view::npos) {
    text = {};
    return;
  }
  text.remove_prefix(open);
  // The comment's opening is removed without being written, as its content and end will be.
  if (text.starts_with("<!--")) {
    context.state = State::kHtmlComment;
    text.remove_prefix(4);
    return;
  }
  const std::size_t nameStart = text.size() > 1 && text[1] == '/' ? 2 : 1;
  if (nameStart < text.size() && base::IsLetter(text[nameStart])) {
    std::size_t nameEnd = nameStart;
    while (nameEnd < text.size() && !endsAttrName(text[nameEnd])) ++nameEnd;
    const bool startTag = nameStart == 1;
    // Only a start tag leads into special content; after an end tag such as "</b>" comes HTML text
    // again.
    Element element =
        startTag ? elementOf(base::ToLower(text.substr(1, nameEnd - 1))) : Element::kNone;
    out += text.substr(0, nameEnd);
    text.remove_prefix(nameEnd);
    context = inTag(element);
    // An action or a letter coming next would change the tag name, so both are refused in this
    // state; a space, "/", ">" or "=" shows that the name was complete.
    if (text.empty()) context.state = State::kAttrName;  // the tag name may go on in the next text
  } else if (nameStart == text.size()) {
    out += text;
    text = {};
    context.state = State::kTagOpen;  // what follows decides whether this starts a tag
  } else {
    // A "<" that starts neither a tag nor a comment, as in "a < b" or "<!DOCTYPE", is written as
    // it stands, and reading goes on behind it as text.
    out += '<';
    text.remove_prefix(1);
  }
}

// What follows a "<" or "</" that ended the text before.
std::optional<std::string> readAfterTagOpen(Context& context, std::string_view text) {
  if (base::IsLetter(text[0]) || text[0] == '/') return "a tag name is split by an action";
  // The "<" was plain text after all and is already written. Nothing is taken from `text`, so the
  // next round of `advance` reads it as HTML text.
  context = Context{};
  return std::nullopt;
}

// An HTML comment, which is left out of the output.
void readHtmlComment(Context& context, std::string_view& text) {
  const std::size_t end = text.find("-->");
  // The state stays kHtmlComment when the end is not in this text, so the next literal text is
  // dropped too, up to its "-->".
  if (end == std::string_view::npos) {
    text = {};
    return;
  }
  text.remove_prefix(end + 3);
  context = Context{};
}

// The content of a script, style, title or textarea element, up to and through its end tag.
std::optional<std::string> readElementContent(Context& context, std::string_view& text,
                                              std::string& out) {
  const std::string_view name = elementName(context.element);
  // The end tag is looked for before the language is followed, because HTML ends the element there
  // even in the middle of a script string or comment.
  const std::size_t end = findEndTag(text, name);
  const std::string_view content = text.substr(0, end);
  out += content;
  if (context.state != State::kRcdata) {
    if (context.element == Element::kScript) {
      if (auto error = advanceJs(context, content)) return error;
    } else {
      advanceCss(context, content);
    }
  }
  if (end == std::string_view::npos) {
    text = {};
    return std::nullopt;
  }
  out += text.substr(end, 2 + name.size());
  text.remove_prefix(end + 2 + name.size());
  // The rest of the end tag, its ">" included, is read as a tag without an element, which leads
  // back to HTML text.
  context = inTag(Element::kNone);
  return std::nullopt;
}

// Inside a tag, between attributes.
void readTag(Context& context, std::string_view& text, std::string& out) {
  if (isAsciiSpace(text[0]) || text[0] == '/') {
    out += text[0];
    text.remove_prefix(1);
    return;
  }
  if (text[0] == '>') {
    out += '>';
    text.remove_prefix(1);
    context = elementContent(context.element);
    return;
  }
  std::size_t nameEnd = 1;  // a leading "=" belongs to the name
  while (nameEnd < text.size() && !endsAttrName(text[nameEnd])) ++nameEnd;
  out += text.substr(0, nameEnd);
  // Kept in the Context for `readBeforeValue`, which may be reached only in a later text.
  context.attr = attrKindOf(text.substr(0, nameEnd));
  context.state = State::kAttrName;
  text.remove_prefix(nameEnd);
}

// After an attribute name: an action may not go on with the name; an "=" starts the value.
std::optional<std::string> readAfterAttrName(Context& context, std::string_view& text,
                                             std::string& out) {
  if (context.state == State::kAttrName) {
    // The readers of names stop at a character that ends the name or at the end of the text, so
    // this fails only when a new text carries on a name.
    if (!endsAttrName(text[0])) return "a tag or attribute name is split by an action";
    context.state = State::kAfterAttrName;
    return std::nullopt;
  }
  if (isAsciiSpace(text[0])) {
    out += text[0];
    text.remove_prefix(1);
  } else if (text[0] == '=') {
    out += '=';
    text.remove_prefix(1);
    context.state = State::kBeforeValue;
  } else {
    // The attribute has no value. The character stays in `text`, so that `readTag` handles a ">",
    // a "/" or the next name.
    context = inTag(context.element);
  }
  return std::nullopt;
}

// After the "=" of an attribute: finds how its value is delimited.
void readBeforeValue(Context& context, std::string_view& text, std::string& out) {
  if (isAsciiSpace(text[0])) {
    out += text[0];
    text.remove_prefix(1);
  } else if (text[0] == '"' || text[0] == '\'') {
    out += text[0];
    Delimiter delimiter = text[0] == '"' ? Delimiter::kDoubleQuote : Delimiter::kSingleQuote;
    context = valueStart(context.attr, delimiter, context.element);
    text.remove_prefix(1);
  } else if (text[0] == '>') {
    // Nothing was given after the "="; the ">" is left for `readTag`, which closes the tag.
    context = inTag(context.element);
  } else {
    // The character already belongs to the value, so it is not taken here but by `readAttrValue`.
    context = valueStart(context.attr, Delimiter::kUnquoted, context.element);
  }
}

// Follows literal template text from `context`, appending what is written out to `out`.
std::optional<std::string> advance(Context& context, std::string_view text, std::string& out) {
  // The readers rely on `text` not being empty, since they look at its first character. A round
  // takes characters or changes the state, so the loop comes to an end.
  while (!text.empty()) {
    std::optional<std::string> error;
    // Must be asked before the state: a script in onclick="..." ends at its quote, a script
    // element at "</script".
    if (context.delimiter != Delimiter::kNone) {
      error = readAttrValue(context, text, out);
    } else {
      switch (context.state) {
        case State::kText:
          readText(context, text, out);
          break;
        case State::kTagOpen:
          error = readAfterTagOpen(context, text);
          break;
        case State::kHtmlComment:
          readHtmlComment(context, text);
          break;
        case State::kRcdata:
        case State::kJs:
        case State::kJsDoubleQuoted:
        case State::kJsSingleQuoted:
        case State::kJsTemplate:
        case State::kJsRegexp:
        case State::kJsLineComment:
        case State::kJsBlockComment:
        case State::kCss:
        case State::kCssDoubleQuoted:
        case State::kCssSingleQuoted:
        case State::kCssComment:
          error = readElementContent(context, text, out);
          break;
        case State::kTag:
          readTag(context, text, out);
          break;
        case State::kAttrName:
        case State::kAfterAttrName:
          error = readAfterAttrName(context, text, out);
          break;
        case State::kBeforeValue:
          readBeforeValue(context, text, out);
          break;
        case State::kAttrValue:
        case State::kUrl:
          // Only inside attribute values, handled above.
          return "internal error: value state outside an attribute";
      }
    }
    if (error) return error;
  }
  return std::nullopt;
}

// The escaping of an action at `context`; moves `context` past the action.
std::expected<Escaping, std::string> escapeAction(Context& context) {
  Escaping escaping;
  // In <a href={{x}}> the action itself starts an unquoted value. The guard marks this place
  // because an empty output would let HTML take the next attribute as the value, as in <a href=
  // title=t>.
  if (context.state == State::kBeforeValue) {
    context = valueStart(context.attr, Delimiter::kUnquoted, context.element);
    escaping.emptyGuard = true;
  }
  // Attribute values need HTML escaping around that of the language inside, and unquoted ones must
  // also keep spaces from ending the value. The content of script and style elements is not
  // decoded by HTML, so it is raw here.
  escaping.outer = context.delimiter == Delimiter::kNone       ? Outer::kRaw
                   : context.delimiter == Delimiter::kUnquoted ? Outer::kHtmlNoSpace
                                                               : Outer::kHtml;
  switch (context.state) {
    case State::kText:
    case State::kRcdata:
      escaping.inner = Inner::kPlain;
      // Text has no delimiter and would get kRaw from above, but it does need HTML escaping.
      escaping.outer = Outer::kHtml;
      return escaping;
    case State::kAttrValue:
      escaping.inner = Inner::kPlain;
      return escaping;
    // The part of the URL is not moved on by an action, so in href="{{a}}{{b}}" both are escaped
    // as the start of the URL.
    case State::kUrl:
      switch (context.url) {
        case UrlPart::kStart:
          escaping.inner = Inner::kUrlStart;
          return escaping;
        case UrlPart::kPath:
          escaping.inner = Inner::kUrlPart;
          return escaping;
        case UrlPart::kQuery:
          escaping.inner = Inner::kUrlQuery;
          return escaping;
        case UrlPart::kUnknown:
          break;
      }
      return std::unexpected("action in an ambiguous place of a URL");
    case State::kJs:
      escaping.inner = Inner::kJsValue;
      // The printed value is an operand, so a "/" after it divides.
      context.slash = JsSlash::kDivision;
      return escaping;
    case State::kJsDoubleQuoted:
    case State::kJsSingleQuoted:
      escaping.inner = Inner::kJsString;
      return escaping;
    case State::kCss:
      escaping.inner = Inner::kCssValue;
      return escaping;
    case State::kCssDoubleQuoted:
    case State::kCssSingleQuoted:
      escaping.inner = Inner::kCssString;
      return escaping;
    case State::kTag:
      return std::unexpected("action inside a tag");
    case State::kAttrName:
    case State::kAfterAttrName:
      return std::unexpected("action inside an attribute name");
    case State::kTagOpen:
      return std::unexpected("action inside a tag name");
    // Not reached, since the start of this function has already turned this state into that of the
    // value.
    case State::kBeforeValue:
      break;
    case State::kHtmlComment:
      return std::unexpected("action inside an HTML comment");
    case State::kJsRegexp:
      return std::unexpected("action inside a script regular expression");
    case State::kJsTemplate:
      return std::unexpected("action inside a script template literal");
    case State::kJsLineComment:
    case State::kJsBlockComment:
      return std::unexpected("action inside a script comment");
    case State::kCssComment:
      return std::unexpected("action inside a style comment");
  }
  return std::unexpected("action in an unknown place");
}

// The place after two branches, when they can be joined: the same place, or places
// that differ only in what a script's "/" would start or only in how far a URL has got.
std::optional<Context> join(Context first, Context second) {
  if (first == second) return first;
  Context left = first, right = second;
  // With `slash` evened out, equal copies differ only there. In a script, "{{if x}}a{{end}}" can
  // end before a division or, without the "a", before a regular expression; the result is
  // kUnknown, which fails only if a "/" follows.
  left.slash = right.slash = JsSlash::kRegexp;
  if (left == right) {
    first.slash = JsSlash::kUnknown;
    return first;
  }
  // Copied afresh because `slash` was overwritten above; places that differ in both fields cannot
  // be joined.
  left = first, right = second;
  left.url = right.url = UrlPart::kStart;
  if (left == right) {
    // In href="{{if x}}/a{{end}} the URL may be at its path or still at its start. Text may
    // follow, but an action is refused until a "?" or "#" settles the part.
    first.url = UrlPart::kUnknown;
    return first;
  }
  return std::nullopt;
}

std::string located(const Tree& tree, int line, std::string_view reason) {
  return tree.file + ":" + std::to_string(line) + ": " + std::string(reason);
}

// Good for one Run, which moves the finished program out. After a failure `error_` holds the
// message, and the half-built program is not handed out.
class Compiler {
 public:
  explicit Compiler(const TreeSet& set) : set_(set) {}

  // Each template is compiled as an entry that starts in HTML text and must end there, even one
  // that others only call. Instances for other starts are added on the way and are reached only
  // through calls.
  std::expected<Program, std::string> Run() {
    for (const auto& [name, tree] : set_) {
      Context end;
      auto index = instance(*tree, Context{}, end);
      if (!index) return std::unexpected(error_);
      if (end != Context{}) {
        return std::unexpected(
            located(*tree, tree->line,
                    "template \"" + name + "\" ends in " + describe(end) + ", not in HTML text"));
      }
      program_.entries.emplace(name, *index);
    }
    return std::move(program_);
  }

 private:
  // Returns false so that a caller can record the error and give up in one statement.
  bool fail(const Tree& tree, int line, std::string_view reason) {
    error_ = located(tree, line, reason);
    return false;
  }

  // The instance of `tree` escaped for a start at `start`; sets `end` to where it ends.
  std::optional<std::size_t> instance(const Tree& tree, Context start, Context& end) {
    // A template called twice from the same place shares one instance, and its known end moves the
    // caller on without another walk.
    if (auto found = instances_.find({&tree, start}); found != instances_.end()) {
      end = found->second.second;
      return found->second.first;
    }
    std::size_t index = program_.instances.size();
    // Takes its place before the walk, because calls inside the tree add instances of their own.
    // The body is then filled in by index, which stays right as the list grows.
    program_.instances.push_back(Instance{.tree = &tree, .body = {}});
    // Holds the tree whatever its start, so a template that calls itself from a different place is
    // refused as well; otherwise new starts could lead to endless instances.
    active_.insert(&tree);
    Context context = start;
    std::vector<EscapedNode> body;
    bool ok = list(tree, tree.body, context, body);
    active_.erase(&tree);
    if (!ok) return std::nullopt;
    program_.instances[index].body = std::move(body);
    // Recorded only after success, when the end is known.
    instances_.emplace(std::pair{&tree, start}, std::pair{index, context});
    end = context;
    return index;
  }

  // Escapes the nodes in order, moving `context` from the place before the first to the place
  // after the last. On false `error_` is set, and `context` and `out` are left half-way.
  bool list(const Tree& tree, const std::vector<Node>& nodes, Context& context,
            std::vector<EscapedNode>& out) {
    for (const Node& node : nodes) {
      EscapedNode escaped{.kind = node.kind, .line = node.line};
      // Points into the tree instead of copying, so the trees must live as long as the program
      // does.
      if (node.expr) escaped.expr = &*node.expr;
      switch (node.kind) {
        case NodeKind::kText:
          if (auto error = advance(context, node.text, escaped.text)) {
            return fail(tree, node.line, *error);
          }
          // Text of which nothing is written, such as a lone HTML comment, leaves no node, though
          // it has moved `context`.
          if (escaped.text.empty()) continue;
          break;
        case NodeKind::kPrint: {
          auto escaping = escapeAction(context);
          if (!escaping) return fail(tree, node.line, escaping.error());
          escaped.escaping = *escaping;
          break;
        }
        case NodeKind::kIf:
        case NodeKind::kWith: {
          // Both branches start from the same place. Without an else the alternative is empty and
          // ends where it started, so the body must come back to that place or to one that `join`
          // accepts.
          Context afterBody = context, afterAlt = context;
          if (!list(tree, node.body, afterBody, escaped.body) ||
              !list(tree, node.alt, afterAlt, escaped.alt)) {
            return false;
          }
          auto joined = join(afterBody, afterAlt);
          if (!joined) {
            std::string what = node.kind == NodeKind::kIf ? "{{if}}" : "{{with}}";
            return fail(tree, node.line,
                        "branches of " + what + " end in different places: " + describe(afterBody) +
                            " and " + describe(afterAlt));
          }
          context = *joined;
          break;
        }
        case NodeKind::kCall: {
          auto callee = set_.find(node.text);
          if (callee == set_.end()) {
            return fail(tree, node.line, "no such template \"" + node.text + "\"");
          }
          if (active_.contains(callee->second)) {
            return fail(tree, node.line, "recursive call of template \"" + node.text + "\"");
          }
          Context end;
          // The callee starts where the caller stands, so one template called in text and in an
          // attribute value gets two instances with different escaping.
          auto index = instance(*callee->second, context, end);
          if (!index) return false;
          escaped.callee = *index;
          // The caller goes on from where the callee ended, which need not be where it began.
          context = end;
          break;
        }
      }
      out.push_back(std::move(escaped));
    }
    return true;
  }

  const TreeSet& set_;
  Program program_;
  // Each tree escaped for a start: the instance's index and where it ends.
  std::map<std::pair<const Tree*, Context>, std::pair<std::size_t, Context>> instances_;
  std::set<const Tree*> active_;  // the trees being escaped, to refuse recursion
  std::string error_;
};

}  // namespace

// The result points into the trees of `set`, which must outlive it.
std::expected<Program, std::string> Compile(const TreeSet& set) { return Compiler(set).Run(); }

}  // namespace tmpl::internal
