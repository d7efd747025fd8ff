#include "tmpl/escape.h"

#include <algorithm>
#include <compare>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

namespace tmpl::internal {
namespace {

enum class St : std::uint8_t {
  Text,
  Rcdata,
  Tag,
  AttrName,
  AfterName,
  BeforeValue,
  Attr,
  Url,
  Js,
  JsDq,
  JsSq,
  JsTmpl,
  JsRegexp,
  JsLineCmt,
  JsBlockCmt,
  Css,
  CssDq,
  CssSq,
  CssCmt,
  Comment,
  TagOpen,  // after "<" or "</" at the very end of a text
};
enum class Elem : std::uint8_t { None, Script, Style, Title, Textarea };
enum class Delim : std::uint8_t { None, Dq, Sq, Unq };
enum class AttrKind : std::uint8_t { Plain, Url, Js, Css };
enum class UrlPart : std::uint8_t { Start, Path, Query, Unknown };
enum class JsCtx : std::uint8_t { Regexp, DivOp, Unknown };

// Where the output stands. Fields that do not apply to `st` keep their defaults so that
// equal places compare equal.
struct Ctx {
  St st = St::Text;
  Elem el = Elem::None;  // the element whose start tag or raw text we are in
  Delim delim = Delim::None;
  AttrKind attr = AttrKind::Plain;
  UrlPart url = UrlPart::Start;
  JsCtx js = JsCtx::Regexp;
  auto operator<=>(const Ctx&) const = default;
};

std::string describe(const Ctx& c) {
  std::string s;
  switch (c.st) {
    case St::Text:
      s = "HTML text";
      break;
    case St::Rcdata:
      s = "element text";
      break;
    case St::Tag:
      s = "a tag";
      break;
    case St::AttrName:
    case St::AfterName:
      s = "an attribute name";
      break;
    case St::BeforeValue:
      s = "the start of an attribute value";
      break;
    case St::Attr:
      s = "an attribute value";
      break;
    case St::Url:
      s = c.url == UrlPart::Start   ? "the start of a URL"
          : c.url == UrlPart::Query ? "a URL query or fragment"
                                    : "a URL";
      break;
    case St::Js:
      s = "a script";
      break;
    case St::JsDq:
    case St::JsSq:
      s = "a script string";
      break;
    case St::JsTmpl:
      s = "a script template literal";
      break;
    case St::JsRegexp:
      s = "a script regular expression";
      break;
    case St::JsLineCmt:
    case St::JsBlockCmt:
      s = "a script comment";
      break;
    case St::Css:
      s = "a style sheet";
      break;
    case St::CssDq:
    case St::CssSq:
      s = "a style string";
      break;
    case St::CssCmt:
      s = "a style comment";
      break;
    case St::Comment:
      s = "an HTML comment";
      break;
    case St::TagOpen:
      s = "a tag name";
      break;
  }
  if (c.delim != Delim::None && c.st != St::Attr) s += " in an attribute value";
  return s;
}

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lowered(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = lower(c);
  return r;
}

// Characters that end an attribute name.
bool endsAttrName(char c) { return isAsciiSpace(c) || c == '/' || c == '>' || c == '='; }

Elem elementOf(std::string_view name) {
  if (name == "script") return Elem::Script;
  if (name == "style") return Elem::Style;
  if (name == "title") return Elem::Title;
  if (name == "textarea") return Elem::Textarea;
  return Elem::None;
}

std::string_view elementName(Elem e) {
  switch (e) {
    case Elem::Script:
      return "script";
    case Elem::Style:
      return "style";
    case Elem::Title:
      return "title";
    case Elem::Textarea:
      return "textarea";
    case Elem::None:
      break;
  }
  return "";
}

AttrKind attrKindOf(std::string_view rawName) {
  std::string name = lowered(rawName);
  std::string_view n = name;
  if (n.starts_with("data-")) n.remove_prefix(5);
  if (n.starts_with("on")) return AttrKind::Js;
  if (n == "style") return AttrKind::Css;
  static constexpr std::string_view kUrlAttrs[] = {
      "href",       "src",      "action",   "formaction", "poster", "cite",
      "background", "codebase", "longdesc", "manifest",   "icon",   "usemap",
      "profile",    "classid",  "archive",  "data",       "ping",   "xlink:href",
  };
  if (std::ranges::find(kUrlAttrs, n) != std::end(kUrlAttrs)) return AttrKind::Url;
  if (n.find("url") != std::string_view::npos || n.find("uri") != std::string_view::npos ||
      n.find("src") != std::string_view::npos) {
    return AttrKind::Url;
  }
  return AttrKind::Plain;
}

Ctx valueStart(AttrKind kind, Delim delim, Elem el) {
  Ctx c;
  c.el = el;
  c.delim = delim;
  c.attr = kind;
  switch (kind) {
    case AttrKind::Plain:
      c.st = St::Attr;
      break;
    case AttrKind::Url:
      c.st = St::Url;
      break;
    case AttrKind::Js:
      c.st = St::Js;
      break;
    case AttrKind::Css:
      c.st = St::Css;
      break;
  }
  return c;
}

Ctx elementContent(Elem el) {
  Ctx c;
  c.el = el;
  switch (el) {
    case Elem::Script:
      c.st = St::Js;
      break;
    case Elem::Style:
      c.st = St::Css;
      break;
    case Elem::Title:
    case Elem::Textarea:
      c.st = St::Rcdata;
      break;
    case Elem::None:
      break;
  }
  return c;
}

Ctx inTag(Elem el) {
  Ctx c;
  c.st = St::Tag;
  c.el = el;
  return c;
}

// Position of "</name" (any case) that really ends the element, or npos.
size_t findEndTag(std::string_view s, std::string_view name) {
  size_t from = 0;
  while (true) {
    size_t at = s.find("</", from);
    if (at == std::string_view::npos) return at;
    size_t after = at + 2 + name.size();
    if (after <= s.size()) {
      bool same = true;
      for (size_t i = 0; i < name.size(); ++i) same = same && lower(s[at + 2 + i]) == name[i];
      if (same &&
          (after == s.size() || isAsciiSpace(s[after]) || s[after] == '/' || s[after] == '>')) {
        return at;
      }
    }
    from = at + 2;
  }
}

// Decodes the character references that matter to the languages inside attribute values.
std::string decodeEntities(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t semi = s.find(';', i);
    if (semi == std::string_view::npos || semi - i > 10) {
      out += '&';
      continue;
    }
    std::string_view ref = s.substr(i + 1, semi - i - 1);
    std::optional<char> ch;
    if (ref == "quot") ch = '"';
    if (ref == "apos") ch = '\'';
    if (ref == "amp") ch = '&';
    if (ref == "lt") ch = '<';
    if (ref == "gt") ch = '>';
    if (ref.size() > 1 && ref[0] == '#') {
      unsigned long v = 0;
      bool hex = ref[1] == 'x' || ref[1] == 'X';
      bool ok = ref.size() > (hex ? 2u : 1u);
      for (char c : ref.substr(hex ? 2 : 1)) {
        int d = isDigit(c)                                  ? c - '0'
                : hex && lower(c) >= 'a' && lower(c) <= 'f' ? lower(c) - 'a' + 10
                                                            : -1;
        if (d < 0 || v > 0x10ffff) ok = false;
        if (ok) v = v * (hex ? 16 : 10) + static_cast<unsigned long>(d);
      }
      if (ok && v < 0x80) ch = static_cast<char>(v);
    }
    if (!ch) {
      out += '&';
      continue;
    }
    out += *ch;
    i = semi;
  }
  return out;
}

bool isJsKeyword(std::string_view w) {
  static constexpr std::string_view kWords[] = {
      "break", "case",   "continue", "delete", "do",     "else", "finally", "in",    "instanceof",
      "new",   "return", "throw",    "try",    "typeof", "void", "yield",   "await", "of",
  };
  return std::ranges::find(kWords, w) != std::end(kWords);
}

bool isJsIdentChar(char c) {
  return isAlpha(c) || isDigit(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// Follows script text; returns an error text when the text cannot be followed.
std::optional<std::string> advanceJs(Ctx& c, std::string_view s) {
  bool inClass = false;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    char ch = s[i];
    switch (c.st) {
      case St::Js:
        if (isAsciiSpace(ch)) {
          ++i;
        } else if (ch == '"' || ch == '\'' || ch == '`') {
          c.st = ch == '"' ? St::JsDq : ch == '\'' ? St::JsSq : St::JsTmpl;
          ++i;
        } else if (ch == '/') {
          char next = i + 1 < n ? s[i + 1] : '\0';
          if (next == '/') {
            c.st = St::JsLineCmt;
            i += 2;
          } else if (next == '*') {
            c.st = St::JsBlockCmt;
            i += 2;
          } else if (c.js == JsCtx::Regexp) {
            c.st = St::JsRegexp;
            inClass = false;
            ++i;
          } else if (c.js == JsCtx::DivOp) {
            c.js = JsCtx::Regexp;
            ++i;
          } else {
            return "\"/\" could start a division or a regular expression";
          }
        } else if (isJsIdentChar(ch)) {
          size_t start = i;
          while (i < n && isJsIdentChar(s[i])) ++i;
          c.js = isJsKeyword(s.substr(start, i - start)) ? JsCtx::Regexp : JsCtx::DivOp;
        } else if (ch == ')' || ch == ']') {
          c.js = JsCtx::DivOp;
          ++i;
        } else if ((ch == '+' || ch == '-') && i + 1 < n && s[i + 1] == ch) {
          c.js = JsCtx::DivOp;
          i += 2;
        } else if (ch == '.' && i + 1 < n && isDigit(s[i + 1])) {
          c.js = JsCtx::DivOp;
          ++i;
        } else {
          c.js = JsCtx::Regexp;
          ++i;
        }
        break;
      case St::JsDq:
      case St::JsSq:
      case St::JsTmpl: {
        char quote = c.st == St::JsDq ? '"' : c.st == St::JsSq ? '\'' : '`';
        if (ch == '\\') {
          i += 2;
        } else {
          if (ch == quote) {
            c.st = St::Js;
            c.js = JsCtx::DivOp;
          }
          ++i;
        }
        break;
      }
      case St::JsRegexp:
        if (ch == '\\') {
          i += 2;
          break;
        }
        if (ch == '[') inClass = true;
        if (ch == ']') inClass = false;
        if (ch == '/' && !inClass) {
          c.st = St::Js;
          c.js = JsCtx::DivOp;
        }
        ++i;
        break;
      case St::JsLineCmt:
        if (ch == '\n' || ch == '\r') c.st = St::Js;
        ++i;
        break;
      case St::JsBlockCmt:
        if (ch == '*' && i + 1 < n && s[i + 1] == '/') {
          c.st = St::Js;
          i += 2;
        } else {
          ++i;
        }
        break;
      default:
        return std::nullopt;
    }
  }
  if (c.st != St::Js) c.js = JsCtx::Regexp;
  return std::nullopt;
}

void advanceCss(Ctx& c, std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    char ch = s[i];
    switch (c.st) {
      case St::Css:
        if (ch == '"') c.st = St::CssDq;
        if (ch == '\'') c.st = St::CssSq;
        if (ch == '/' && i + 1 < n && s[i + 1] == '*') {
          c.st = St::CssCmt;
          ++i;
        }
        ++i;
        break;
      case St::CssDq:
      case St::CssSq:
        if (ch == '\\') {
          i += 2;
          break;
        }
        if (ch == (c.st == St::CssDq ? '"' : '\'') || ch == '\n') c.st = St::Css;
        ++i;
        break;
      case St::CssCmt:
        if (ch == '*' && i + 1 < n && s[i + 1] == '/') {
          c.st = St::Css;
          ++i;
        }
        ++i;
        break;
      default:
        return;
    }
  }
}

void advanceUrl(Ctx& c, std::string_view s) {
  if (s.empty() || c.url == UrlPart::Query) return;
  if (s.find_first_of("?#") != std::string_view::npos) {
    c.url = UrlPart::Query;
  } else if (c.url == UrlPart::Start) {
    c.url = UrlPart::Path;
  }
}

// Follows the decoded text of an attribute value in the language of the attribute.
std::optional<std::string> advanceValue(Ctx& c, std::string_view decoded) {
  switch (c.attr) {
    case AttrKind::Plain:
      return std::nullopt;
    case AttrKind::Url:
      advanceUrl(c, decoded);
      return std::nullopt;
    case AttrKind::Js:
      return advanceJs(c, decoded);
    case AttrKind::Css:
      advanceCss(c, decoded);
      return std::nullopt;
  }
  return std::nullopt;
}

// Follows literal template text from `c`, appending what is written out to `out`.
std::optional<std::string> advance(Ctx& c, std::string_view s, std::string& out) {
  while (!s.empty()) {
    if (c.delim != Delim::None) {
      size_t end = c.delim == Delim::Dq   ? s.find('"')
                   : c.delim == Delim::Sq ? s.find('\'')
                                          : s.find_first_of(" \t\n\f\r>");
      std::string_view value = s.substr(0, end);
      out += value;
      if (auto err = advanceValue(c, decodeEntities(value))) return err;
      if (end == std::string_view::npos) return std::nullopt;
      if (c.delim != Delim::Unq) {
        out += s[end];
        ++end;
      }
      s.remove_prefix(end);
      c = inTag(c.el);
      continue;
    }
    switch (c.st) {
      case St::Text: {
        size_t lt = s.find('<');
        out += s.substr(0, lt);
        if (lt == std::string_view::npos) return std::nullopt;
        s.remove_prefix(lt);
        if (s.starts_with("<!--")) {
          c.st = St::Comment;
          s.remove_prefix(4);
          break;
        }
        size_t k = s.size() > 1 && s[1] == '/' ? 2 : 1;
        if (k < s.size() && isAlpha(s[k])) {
          size_t m = k;
          while (m < s.size() && !endsAttrName(s[m])) ++m;
          Elem el = k == 1 ? elementOf(lowered(s.substr(k, m - k))) : Elem::None;
          out += s.substr(0, m);
          s.remove_prefix(m);
          c = inTag(el);
          if (s.empty()) c.st = St::AttrName;  // the tag name may go on in the next text
        } else if (k == s.size()) {
          out += s;
          s = {};
          c.st = St::TagOpen;  // what follows decides whether this starts a tag
        } else {
          out += '<';
          s.remove_prefix(1);
        }
        break;
      }
      case St::TagOpen:
        if (isAlpha(s[0]) || s[0] == '/') return "a tag name is split by an action";
        c = Ctx{};
        break;
      case St::Comment: {
        size_t end = s.find("-->");
        if (end == std::string_view::npos) return std::nullopt;
        s.remove_prefix(end + 3);
        c = Ctx{};
        break;
      }
      case St::Rcdata:
      case St::Js:
      case St::JsDq:
      case St::JsSq:
      case St::JsTmpl:
      case St::JsRegexp:
      case St::JsLineCmt:
      case St::JsBlockCmt:
      case St::Css:
      case St::CssDq:
      case St::CssSq:
      case St::CssCmt: {
        std::string_view name = elementName(c.el);
        size_t end = findEndTag(s, name);
        std::string_view body = s.substr(0, end);
        out += body;
        if (c.st != St::Rcdata) {
          if (c.el == Elem::Script) {
            if (auto err = advanceJs(c, body)) return err;
          } else {
            advanceCss(c, body);
          }
        }
        if (end == std::string_view::npos) return std::nullopt;
        out += s.substr(end, 2 + name.size());
        s.remove_prefix(end + 2 + name.size());
        c = inTag(Elem::None);
        break;
      }
      case St::Tag:
        if (isAsciiSpace(s[0]) || s[0] == '/') {
          out += s[0];
          s.remove_prefix(1);
        } else if (s[0] == '>') {
          out += '>';
          s.remove_prefix(1);
          c = elementContent(c.el);
        } else {
          size_t m = 1;  // a leading "=" belongs to the name
          while (m < s.size() && !endsAttrName(s[m])) ++m;
          out += s.substr(0, m);
          c.attr = attrKindOf(s.substr(0, m));
          c.st = St::AttrName;
          s.remove_prefix(m);
        }
        break;
      case St::AttrName:
        if (!endsAttrName(s[0])) return "a tag or attribute name is split by an action";
        c.st = St::AfterName;
        break;
      case St::AfterName:
        if (isAsciiSpace(s[0])) {
          out += s[0];
          s.remove_prefix(1);
        } else if (s[0] == '=') {
          out += '=';
          s.remove_prefix(1);
          c.st = St::BeforeValue;
        } else {
          c = inTag(c.el);
        }
        break;
      case St::BeforeValue:
        if (isAsciiSpace(s[0])) {
          out += s[0];
          s.remove_prefix(1);
        } else if (s[0] == '"' || s[0] == '\'') {
          out += s[0];
          c = valueStart(c.attr, s[0] == '"' ? Delim::Dq : Delim::Sq, c.el);
          s.remove_prefix(1);
        } else if (s[0] == '>') {
          c = inTag(c.el);
        } else {
          c = valueStart(c.attr, Delim::Unq, c.el);
        }
        break;
      case St::Attr:
      case St::Url:
        // Only inside attribute values, handled above.
        return "internal error: value state outside an attribute";
    }
  }
  return std::nullopt;
}

// The escaping of an action at `c`; moves `c` past the action.
std::expected<Esc, std::string> escapeAction(Ctx& c) {
  Esc e;
  if (c.st == St::BeforeValue) {
    c = valueStart(c.attr, Delim::Unq, c.el);
    e.emptyGuard = true;
  }
  e.outer = c.delim == Delim::None  ? Outer::Raw
            : c.delim == Delim::Unq ? Outer::Nospace
                                    : Outer::Html;
  switch (c.st) {
    case St::Text:
    case St::Rcdata:
      e.inner = Inner::Plain;
      e.outer = Outer::Html;
      return e;
    case St::Attr:
      e.inner = Inner::Plain;
      return e;
    case St::Url:
      switch (c.url) {
        case UrlPart::Start:
          e.inner = Inner::UrlStart;
          return e;
        case UrlPart::Path:
          e.inner = Inner::UrlPart;
          return e;
        case UrlPart::Query:
          e.inner = Inner::UrlQuery;
          return e;
        case UrlPart::Unknown:
          break;
      }
      return std::unexpected("action in an ambiguous place of a URL");
    case St::Js:
      e.inner = Inner::JsVal;
      c.js = JsCtx::DivOp;
      return e;
    case St::JsDq:
    case St::JsSq:
      e.inner = Inner::JsStr;
      return e;
    case St::Css:
      e.inner = Inner::CssVal;
      return e;
    case St::CssDq:
    case St::CssSq:
      e.inner = Inner::CssStr;
      return e;
    case St::Tag:
      return std::unexpected("action inside a tag");
    case St::AttrName:
    case St::AfterName:
      return std::unexpected("action inside an attribute name");
    case St::TagOpen:
      return std::unexpected("action inside a tag name");
    case St::BeforeValue:
      break;
    case St::Comment:
      return std::unexpected("action inside an HTML comment");
    case St::JsRegexp:
      return std::unexpected("action inside a script regular expression");
    case St::JsTmpl:
      return std::unexpected("action inside a script template literal");
    case St::JsLineCmt:
    case St::JsBlockCmt:
      return std::unexpected("action inside a script comment");
    case St::CssCmt:
      return std::unexpected("action inside a style comment");
  }
  return std::unexpected("action in an unknown place");
}

// The place after two branches, when they can be joined.
std::optional<Ctx> join(Ctx a, Ctx b) {
  if (a == b) return a;
  Ctx x = a, y = b;
  x.js = y.js = JsCtx::Regexp;
  if (x == y) {
    a.js = JsCtx::Unknown;
    return a;
  }
  x = a, y = b;
  x.url = y.url = UrlPart::Start;
  if (x == y) {
    a.url = UrlPart::Unknown;
    return a;
  }
  return std::nullopt;
}

std::string located(const Tree& t, int line, std::string_view reason) {
  return t.file + ":" + std::to_string(line) + ": " + std::string(reason);
}

class Compiler {
 public:
  explicit Compiler(const TreeSet& set) : set_(set) {}

  std::expected<Program, std::string> Run() {
    for (const auto& [name, tree] : set_) {
      Ctx end;
      auto idx = instance(*tree, Ctx{}, end);
      if (!idx) return std::unexpected(err_);
      if (end != Ctx{}) {
        return std::unexpected(
            located(*tree, tree->line,
                    "template \"" + name + "\" ends in " + describe(end) + ", not in HTML text"));
      }
      prog_.entries.emplace(name, *idx);
    }
    return std::move(prog_);
  }

 private:
  bool error(const Tree& t, int line, std::string_view reason) {
    err_ = located(t, line, reason);
    return false;
  }

  std::optional<size_t> instance(const Tree& tree, Ctx start, Ctx& end) {
    if (auto it = memo_.find({&tree, start}); it != memo_.end()) {
      end = it->second.second;
      return it->second.first;
    }
    size_t idx = prog_.instances.size();
    prog_.instances.push_back(Instance{.tree = &tree, .body = {}});
    active_.insert(&tree);
    Ctx c = start;
    std::vector<CNode> body;
    bool ok = list(tree, tree.body, c, body);
    active_.erase(&tree);
    if (!ok) return std::nullopt;
    prog_.instances[idx].body = std::move(body);
    memo_.emplace(std::pair{&tree, start}, std::pair{idx, c});
    end = c;
    return idx;
  }

  bool list(const Tree& t, const std::vector<Node>& nodes, Ctx& c, std::vector<CNode>& out) {
    for (const Node& n : nodes) {
      CNode cn{.kind = n.kind, .line = n.line};
      switch (n.kind) {
        case NodeKind::Text:
          if (auto err = advance(c, n.text, cn.text)) return error(t, n.line, *err);
          if (cn.text.empty()) continue;
          break;
        case NodeKind::Print: {
          auto esc = escapeAction(c);
          if (!esc) return error(t, n.line, esc.error());
          cn.esc = *esc;
          cn.expr = &*n.expr;
          break;
        }
        case NodeKind::If:
        case NodeKind::With: {
          cn.expr = &*n.expr;
          Ctx a = c, b = c;
          if (!list(t, n.body, a, cn.body) || !list(t, n.alt, b, cn.alt)) return false;
          auto joined = join(a, b);
          if (!joined) {
            std::string what = n.kind == NodeKind::If ? "{{if}}" : "{{with}}";
            return error(t, n.line,
                         "branches of " + what + " end in different places: " + describe(a) +
                             " and " + describe(b));
          }
          c = *joined;
          break;
        }
        case NodeKind::Call: {
          auto it = set_.find(n.text);
          if (it == set_.end()) return error(t, n.line, "no such template \"" + n.text + "\"");
          if (active_.contains(it->second)) {
            return error(t, n.line, "recursive call of template \"" + n.text + "\"");
          }
          if (n.expr) cn.expr = &*n.expr;
          Ctx end;
          auto idx = instance(*it->second, c, end);
          if (!idx) return false;
          cn.callee = *idx;
          c = end;
          break;
        }
      }
      out.push_back(std::move(cn));
    }
    return true;
  }

  const TreeSet& set_;
  Program prog_;
  std::map<std::pair<const Tree*, Ctx>, std::pair<size_t, Ctx>> memo_;
  std::set<const Tree*> active_;
  std::string err_;
};

}  // namespace

std::expected<Program, std::string> Compile(const TreeSet& set) { return Compiler(set).Run(); }

}  // namespace tmpl::internal
