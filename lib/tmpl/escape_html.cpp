/*
 * Moves a Context through literal HTML and copies the text out without its comments. AdvanceHtml
 * calls one reader per turn, and each reader takes text off the front or changes the context so
 * that another reader takes over. A tag goes from readText to readTag, then through the attribute
 * name, the "=" and the value back to readTag, until ">" opens the element's content. The context
 * outlives the call, so whatever an action interrupts goes on in the next text.
 */
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "tmpl/escape_context.h"

namespace tmpl::internal {
namespace {

// Characters that end an attribute name.
bool endsAttrName(char c) { return IsHtmlSpace(c) || c == '/' || c == '>' || c == '='; }

// Expects a lower-case name. Names not listed give kNone, whose content is read as ordinary HTML
// text.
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

AttrKind attrKindOf(std::string_view rawName) {
  const std::string lowerName = base::ToLower(rawName);
  std::string_view name = lowerName;
  // A data- attribute is judged by the rest of its name, so data-href counts as a URL and
  // data-onclick as script.
  if (name.starts_with("data-")) name.remove_prefix(5);
  if (name.starts_with("on")) return AttrKind::kJs;
  if (name == "style") return AttrKind::kCss;
  static constexpr std::string_view kUrlAttrs[] = {
      "href",       "src",      "action",   "formaction", "poster", "cite",
      "background", "codebase", "longdesc", "manifest",   "icon",   "usemap",
      "profile",    "classid",  "archive",  "data",       "ping",   "xlink:href",
  };
  if (std::ranges::find(kUrlAttrs, name) != std::end(kUrlAttrs)) return AttrKind::kUrl;
  // Catches custom names by their parts, such as "image-url". It comes after the script and style
  // tests, so a name starting with "on" stays script even if it contains "url".
  if (name.find("url") != std::string_view::npos || name.find("uri") != std::string_view::npos ||
      name.find("src") != std::string_view::npos) {
    return AttrKind::kUrl;
  }
  return AttrKind::kPlain;
}

// The place just after a start tag's ">". For kNone the default state stands, which is HTML text.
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

// Starting from a fresh Context drops the delimiter and language fields of the last attribute. The
// element is kept because the ">" still to come needs it to choose the content.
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
    // Checked before the comparison, which would otherwise index past the end of the text.
    if (after <= text.size()) {
      bool same = true;
      for (std::size_t i = 0; i < name.size(); ++i) {
        same = same && base::ToLower(text[at + 2 + i]) == name[i];
      }
      // The character after the name must end it, so "</scripts>" does not close a script. A name
      // that runs up to the end of the text does count.
      if (same && (after == text.size() || IsHtmlSpace(text[after]) || text[after] == '/' ||
                   text[after] == '>')) {
        return at;
      }
    }
    from = at + 2;
  }
}

// HTML. Each reader below takes what it can of `text` in its state, removes that from
// `text` and appends what is written out to `out`.

// An attribute value, up to its closing delimiter.
std::optional<std::string> readAttrValue(Context& context, std::string_view& text,
                                         std::string& out) {
  // An unquoted value runs to white space or ">", so the slashes in href=/a/b belong to it.
  std::size_t end = context.delimiter == Delimiter::kDoubleQuote ? text.find('"')
                    : context.delimiter == Delimiter::kSingleQuote
                        ? text.find('\'')
                        : text.find_first_of(" \t\n\f\r>");
  std::string_view value = text.substr(0, end);
  // Written as it stands in the template; references are decoded only for following the language.
  out += value;
  if (auto error = AdvanceAttrValue(context, value)) return error;
  // No closing delimiter yet: the context stays inside the value, for an action or the next text
  // to go on from.
  if (end == std::string_view::npos) {
    text = {};
    return std::nullopt;
  }
  // A closing quote is used up here, but the space or ">" after an unquoted value is left for
  // readTag, to which it means something.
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
  if (text.starts_with("<!--")) {
    context.state = State::kHtmlComment;
    text.remove_prefix(4);
    return;
  }
  // The name starts at 2 in "</p" and at 1 in "<p".
  const std::size_t nameStart = text.size() > 1 && text[1] == '/' ? 2 : 1;
  if (nameStart < text.size() && base::IsLetter(text[nameStart])) {
    std::size_t nameEnd = nameStart;
    while (nameEnd < text.size() && !endsAttrName(text[nameEnd])) ++nameEnd;
    const bool startTag = nameStart == 1;
    // An end tag carries no element, so the ">" of "</title>" leads to HTML text and not into
    // title content.
    Element element =
        startTag ? elementOf(base::ToLower(text.substr(1, nameEnd - 1))) : Element::kNone;
    out += text.substr(0, nameEnd);
    text.remove_prefix(nameEnd);
    context = inTag(element);
    // In <di{{x}} this state makes escapeAction refuse the action, and readAfterAttrName refuse a
    // next text that goes on with the name.
    if (text.empty()) context.state = State::kAttrName;  // the tag name may go on in the next text
  } else if (nameStart == text.size()) {
    out += text;
    text = {};
    context.state = State::kTagOpen;  // what follows decides whether this starts a tag
  } else {
    // A "<" that starts no tag, as in "a < b", is plain text; the state stays kText and reading
    // goes on after it.
    out += '<';
    text.remove_prefix(1);
  }
}

// What follows a "<" or "</" that ended the text before.
std::optional<std::string> readAfterTagOpen(Context& context, std::string_view text) {
  // text[0] exists because AdvanceHtml calls readers only while text is left.
  if (base::IsLetter(text[0]) || text[0] == '/') return "a tag name is split by an action";
  // The "<" was plain text after all. Nothing is taken here, so the next turn gives the same text
  // to readText.
  context = Context{};
  return std::nullopt;
}

// An HTML comment, which is left out of the output.
void readHtmlComment(Context& context, std::string_view& text) {
  const std::size_t end = text.find("-->");
  // The state stays kHtmlComment, so a comment may run on over several texts.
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
  // The end tag is searched for before the script or style is read, because HTML closes the
  // element there even inside a script string.
  const std::size_t end = findEndTag(text, name);
  const std::string_view content = text.substr(0, end);
  out += content;
  // Title and textarea content has no inner language to follow. For the rest the element picks the
  // reader, since the state may be any of several script or style states.
  if (context.state != State::kRcdata) {
    if (context.element == Element::kScript) {
      if (auto error = AdvanceJs(context, content)) return error;
    } else {
      AdvanceCss(context, content);
    }
  }
  if (end == std::string_view::npos) {
    text = {};
    return std::nullopt;
  }
  out += text.substr(end, 2 + name.size());
  text.remove_prefix(end + 2 + name.size());
  // With no element, the ">" of this end tag leads back to HTML text.
  context = inTag(Element::kNone);
  return std::nullopt;
}

// Inside a tag, between attributes.
void readTag(Context& context, std::string_view& text, std::string& out) {
  if (IsHtmlSpace(text[0]) || text[0] == '/') {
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
  // The kind is settled here, while the name is at hand, and carried in the context until
  // ValueStart needs it.
  context.attr = attrKindOf(text.substr(0, nameEnd));
  context.state = State::kAttrName;
  text.remove_prefix(nameEnd);
}

// After an attribute name: an action may not go on with the name; an "=" starts the value.
std::optional<std::string> readAfterAttrName(Context& context, std::string_view& text,
                                             std::string& out) {
  if (context.state == State::kAttrName) {
    // Within one text a name is read to its end, so a name character here means that the name was
    // cut at the end of the text before.
    if (!endsAttrName(text[0])) return "a tag or attribute name is split by an action";
    // Takes no text; the next turn handles the same character in the new state.
    context.state = State::kAfterAttrName;
    return std::nullopt;
  }
  if (IsHtmlSpace(text[0])) {
    out += text[0];
    text.remove_prefix(1);
  } else if (text[0] == '=') {
    out += '=';
    text.remove_prefix(1);
    context.state = State::kBeforeValue;
  } else {
    // An attribute without a value, as in <input disabled>. The character is left for readTag,
    // which ends the tag or starts the next attribute.
    context = inTag(context.element);
  }
  return std::nullopt;
}

// After the "=" of an attribute: finds how its value is delimited.
void readBeforeValue(Context& context, std::string_view& text, std::string& out) {
  if (IsHtmlSpace(text[0])) {
    out += text[0];
    text.remove_prefix(1);
  } else if (text[0] == '"' || text[0] == '\'') {
    out += text[0];
    Delimiter delimiter = text[0] == '"' ? Delimiter::kDoubleQuote : Delimiter::kSingleQuote;
    context = ValueStart(context.attr, delimiter, context.element);
    text.remove_prefix(1);
  } else if (text[0] == '>') {
    // The value is missing, as in <a href=>, and readTag takes the ">".
    context = inTag(context.element);
  } else {
    // The first character belongs to the value and is left in place; the delimiter set here sends
    // the next turn to readAttrValue.
    context = ValueStart(context.attr, Delimiter::kUnquoted, context.element);
  }
}

}  // namespace

std::optional<std::string> AdvanceHtml(Context& context, std::string_view text, std::string& out) {
  while (!text.empty()) {
    std::optional<std::string> error;
    // Tested before the state because script and style states occur both in attribute values and
    // in element content, and the delimiter tells the two apart.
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

}  // namespace tmpl::internal
