/*
 * Executes a compiled template instance and writes its output to a sink. Render puts a buffer in
 * front of the sink, and Executor walks the instance's nodes, evaluating expressions against a
 * current value called dot. Fixed text goes straight to the buffer, while a printed value passes
 * through two stages: an inner escaper for its URL, script or style position, then an outer layer
 * for the surrounding HTML. Values are views into the data and the program, so both must stay
 * unchanged during the run.
 */
#include "tmpl/render.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/ascii.h"

namespace tmpl::internal {
namespace {

// Written instead of a value that cannot be made safe where it stands.
constexpr std::string_view kBlockedUrl = "#blocked";
constexpr std::string_view kBlockedToken = "blocked";

constexpr std::size_t kBufferSize = 8192;

// Collects output and hands it to the sink in large chunks.
class Out {
 public:
  explicit Out(Sink& sink) : sink_(sink) {}

  void Put(std::string_view s) {
    if (s.empty()) return;
    // used_ never exceeds kBufferSize, so the subtraction cannot wrap. With 8000 bytes held, a
    // 192-byte piece still fits, while 193 bytes force a flush first.
    if (s.size() > kBufferSize - used_) {
      Flush();
      // A piece as large as the buffer skips it. The flush just before keeps such a piece behind
      // the output that came earlier.
      if (s.size() >= kBufferSize) {
        sink_.Write(s);
        return;
      }
    }
    std::memcpy(buffer_.data() + used_, s.data(), s.size());
    used_ += s.size();
  }

  void Flush() {
    if (used_ == 0) return;
    sink_.Write(std::string_view(buffer_.data(), used_));
    used_ = 0;
  }

 private:
  Sink& sink_;
  std::size_t used_ = 0;
  // Left uninitialised, because only the first used_ bytes are ever read.
  std::array<char, kBufferSize> buffer_;
};

using ByteSet = std::array<bool, 256>;

// The cast to unsigned char matters: where char is signed, a byte such as 0xe2 would otherwise
// become a negative index.
constexpr ByteSet bytesOf(std::string_view chars, bool alnum = false) {
  ByteSet set{};
  for (char c : chars) set[static_cast<unsigned char>(c)] = true;
  if (alnum) {
    for (int c = '0'; c <= '9'; ++c) set[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) set[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) set[c] = true;
  }
  return set;
}

// The explicit length keeps the NUL in the set; converting the bare literal would stop in front of
// it.
constexpr ByteSet kHtmlSpecial = bytesOf(std::string_view("&<>\"'\0", 6));
// Adds whitespace, '=' and the backquote, for places such as unquoted attributes, where a space
// would end the value.
constexpr ByteSet kHtmlNoSpaceSpecial = bytesOf(std::string_view("&<>\"'\0\t\n\v\f\r =`", 14));
// Kept as they are inside a URL; everything else is percent-encoded.
constexpr ByteSet kUrlKept = bytesOf("-._~!#$&*+,/:;=?@[]%", true);
// Leaves out '&', '=', '#' and '%', so a value stays one query component: a&b=c becomes a%26b%3Dc.
constexpr ByteSet kUrlQueryKept = bytesOf("-._~", true);
constexpr ByteSet kCssValueKept = bytesOf(" #%.,_+-", true);
constexpr ByteSet kCssStrSpecial = bytesOf(std::string_view("\0\t\n\f\r\"&'()+/:;<>\\{}", 19));

ByteSet jsStrSpecialSet() {
  ByteSet set = bytesOf("\\\"'`<>&");
  for (int c = 0; c < 0x20; ++c) set[c] = true;
  set[0x7f] = true;
  set[0xe2] = true;  // may start U+2028 or U+2029
  return set;
}
const ByteSet kJsStrSpecial = jsStrSpecialSet();

// Must have a case for each byte in both HTML tables, since a byte that falls through to the empty
// result vanishes from the output.
std::string_view htmlReplacement(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
    // HTML has no usable reference for NUL, so it becomes the replacement character U+FFFD.
    case '\0':
      return "&#xfffd;";
    case '\t':
      return "&#9;";
    case '\n':
      return "&#10;";
    case '\v':
      return "&#11;";
    case '\f':
      return "&#12;";
    case '\r':
      return "&#13;";
    case ' ':
      return "&#32;";
    case '=':
      return "&#61;";
    case '`':
      return "&#96;";
  }
  return "";
}

// Copies ordinary runs whole and puts a replacement between them: a<b is written as a, &lt; and b.
// Text that is already escaped is escaped again, so &amp; becomes &amp;amp;.
void htmlEscape(std::string_view s, Out& out, const ByteSet& special) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!special[static_cast<unsigned char>(s[i])]) continue;
    out.Put(s.substr(start, i - start));
    out.Put(htmlReplacement(s[i]));
    start = i + 1;
  }
  out.Put(s.substr(start));
}

// The layer that writes an inner escaper's output into the surrounding HTML.
struct RawLayer {
  Out& out;
  void Put(std::string_view s) { out.Put(s); }
};
// Serves places where the browser decodes HTML before anything else: a quoted script value "a"
// leaves as &#34;a&#34; and is decoded back to "a" before the script is parsed.
struct HtmlLayer {
  Out& out;
  void Put(std::string_view s) { htmlEscape(s, out, kHtmlSpecial); }
};
struct HtmlNoSpaceLayer {
  Out& out;
  void Put(std::string_view s) { htmlEscape(s, out, kHtmlNoSpaceSpecial); }
};

template <class L>
void urlEncode(std::string_view s, L& l, const ByteSet& kept) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (kept[b]) continue;
    l.Put(s.substr(start, i - start));
    // Encodes single bytes, not characters, so é in UTF-8 (c3 a9) becomes %C3%A9.
    const char enc[3] = {'%', base::kUpperHexDigits[b >> 4], base::kUpperHexDigits[b & 15]};
    l.Put(std::string_view(enc, 3));
    start = i + 1;
  }
  l.Put(s.substr(start));
}

// A URL is let through when it is relative or its scheme is known to be harmless.
bool schemeAllowed(std::string_view url) {
  // A colon ends a scheme only if no '/', '?' or '#' precedes it. In a/b:c the slash is found
  // first, so the URL counts as relative; data:x has the scheme data and is refused.
  std::size_t at = url.find_first_of(":/?#");
  if (at == std::string_view::npos || url[at] != ':') return true;
  std::string_view scheme = url.substr(0, at);
  return base::EqualsIgnoreCase(scheme, "http") || base::EqualsIgnoreCase(scheme, "https") ||
         base::EqualsIgnoreCase(scheme, "mailto");
}

template <class L>
void jsStrEscape(std::string_view s, L& l) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (!kJsStrSpecial[b]) continue;
    std::size_t width = 1;
    char buf[6] = {
        '\\', 'u', '0', '0', base::kLowerHexDigits[b >> 4], base::kLowerHexDigits[b & 15]};
    std::string_view rep(buf, 6);
    switch (b) {
      case '\\':
        rep = "\\\\";
        break;
      case '\n':
        rep = "\\n";
        break;
      case '\r':
        rep = "\\r";
        break;
      case '\t':
        rep = "\\t";
        break;
      // Before ES2019, U+2028 and U+2029 ended a line even inside a string literal, so their UTF-8
      // forms e2 80 a8 and e2 80 a9 are replaced as a whole.
      case 0xe2:
        if (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xa8 ||
             static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
          rep = static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
          width = 3;
        } else {
          // Another character that starts with 0xe2, such as the dash e2 80 94. Since start has
          // not moved, the byte goes out with the next run.
          continue;
        }
        break;
      default:
        break;
    }
    l.Put(s.substr(start, i - start));
    l.Put(rep);
    // Skips the rest of a three-byte match; the loop's own increment accounts for the first byte.
    i += width - 1;
    start = i + 1;
  }
  l.Put(s.substr(start));
}

// CSS reads up to six hex digits after a backslash and then swallows one whitespace character, so
// both kinds of character need a separator after an escape.
bool isHexOrSpace(char c) {
  return base::HexDigitValue(c) >= 0 || c == ' ' || c == '\t' || c == '\n' || c == '\f' ||
         c == '\r';
}

template <class L>
void cssStrEscape(std::string_view s, L& l) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (!kCssStrSpecial[b]) continue;
    l.Put(s.substr(start, i - start));
    // Four bytes cover the longest form: backslash, two digits and a space. A double quote before
    // a becomes \22 a with the space, but before z it becomes \22z.
    char buf[4] = {'\\'};
    std::size_t n = 1;
    if (b >= 16) buf[n++] = base::kLowerHexDigits[b >> 4];
    buf[n++] = base::kLowerHexDigits[b & 15];
    // A space ends the escape when the next character could be read as part of it.
    if (i + 1 < s.size() && isHexOrSpace(s[i + 1])) buf[n++] = ' ';
    l.Put(std::string_view(buf, n));
    start = i + 1;
  }
  l.Put(s.substr(start));
}

// Decides on the value as a whole: 12px passes, while url(x) is refused because of its parenthesis
// and emit writes kBlockedToken instead. An empty value passes.
bool cssValueAllowed(std::string_view s) {
  for (char c : s) {
    if (!kCssValueKept[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// Runs the inner escaper and sends its pieces through `l`, so the outer escaping is applied last.
// `literal` marks text made from a number or truth value.
template <class L>
void emit(std::string_view text, bool literal, Escaping esc, L l) {
  // Where the guard is set, an empty value is replaced by a placeholder. kJsValue is exempt
  // because it already writes a pair of quotes for empty text.
  if (esc.emptyGuard && text.empty() && esc.inner != Inner::kJsValue) {
    bool url = esc.inner == Inner::kUrlStart || esc.inner == Inner::kUrlPart ||
               esc.inner == Inner::kUrlQuery;
    l.Put(url ? kBlockedUrl : kBlockedToken);
    return;
  }
  switch (esc.inner) {
    case Inner::kPlain:
      l.Put(text);
      return;
    case Inner::kUrlStart:
      if (!schemeAllowed(text)) {
        l.Put(kBlockedUrl);
        return;
      }
      // kUrlKept contains '%', so a%20b passes unchanged instead of turning into a%2520b.
      urlEncode(text, l, kUrlKept);
      return;
    case Inner::kUrlPart:
      urlEncode(text, l, kUrlKept);
      return;
    case Inner::kUrlQuery:
      urlEncode(text, l, kUrlQueryKept);
      return;
    case Inner::kJsValue:
      // Numbers and truth values become bare script literals: the number 5 prints as 5, the text 5
      // as "5".
      if (literal) {
        l.Put(text);
        return;
      }
      l.Put("\"");
      jsStrEscape(text, l);
      l.Put("\"");
      return;
    case Inner::kJsString:
      jsStrEscape(text, l);
      return;
    case Inner::kCssValue:
      l.Put(cssValueAllowed(text) ? text : kBlockedToken);
      return;
    case Inner::kCssString:
      cssStrEscape(text, l);
      return;
  }
}

// A tagged view, cheap to copy. `kind` tells which field counts: text for kText, map for kMap,
// number for kInt and for kBool, where it is 0 or 1. It owns neither text nor map.
struct Value {
  enum Kind : std::uint8_t { kMap, kText, kBool, kInt } kind = kText;
  std::string_view text;
  long long number = 0;
  const Data* map = nullptr;
};

Value textValue(std::string_view s) { return Value{.kind = Value::kText, .text = s}; }
Value boolValue(bool b) { return Value{.kind = Value::kBool, .number = b ? 1 : 0}; }

// Empty text, an empty map, zero and false count as false. The text 0 is not empty, so it counts
// as true.
bool truth(const Value& v) {
  switch (v.kind) {
    case Value::kMap:
      return !v.map->empty();
    case Value::kText:
      return !v.text.empty();
    case Value::kBool:
    case Value::kInt:
      return v.number != 0;
  }
  return false;
}

std::string_view kindName(const Value& v) {
  switch (v.kind) {
    case Value::kMap:
      return "the data map";
    case Value::kText:
      return "a text value";
    case Value::kBool:
      return "a truth value";
    case Value::kInt:
      return "a number";
  }
  return "a value";
}

class Executor {
 public:
  Executor(const Program& prog, Out& out) : prog_(prog), out_(out) {}

  // `index` must be a valid position in prog.instances. Nested calls come back through here, so
  // errors inside a called template name that template's own file.
  void Run(std::size_t index, Value dot) {
    const Instance& inst = prog_.instances[index];
    list(inst, inst.body, dot);
  }

 private:
  [[noreturn]] void fail(const Instance& inst, int line, std::string_view reason) {
    throw base::Error(inst.tree->file + ":" + std::to_string(line) + ": " + std::string(reason));
  }

  void list(const Instance& inst, const std::vector<EscapedNode>& nodes, Value dot) {
    for (const EscapedNode& n : nodes) {
      switch (n.kind) {
        case NodeKind::kText:
          out_.Put(n.text);
          break;
        case NodeKind::kPrint:
          print(inst, n, eval(inst, *n.expr, dot, n.line));
          break;
        case NodeKind::kIf:
          list(inst, truth(eval(inst, *n.expr, dot, n.line)) ? n.body : n.alt, dot);
          break;
        // The body gets the tested value as its dot, while the alternative keeps the outer one.
        // kIf leaves dot alone in both branches.
        case NodeKind::kWith: {
          Value v = eval(inst, *n.expr, dot, n.line);
          if (truth(v)) {
            list(inst, n.body, v);
          } else {
            list(inst, n.alt, dot);
          }
          break;
        }
        case NodeKind::kCall:
          // Without an argument the callee receives empty text, not the caller's dot, so reading a
          // key there fails.
          Run(n.callee, n.expr ? eval(inst, *n.expr, dot, n.line) : textValue(""));
          break;
      }
    }
  }

  void print(const Instance& inst, const EscapedNode& n, const Value& v) {
    // A long long needs at most 20 characters including the sign, so to_chars cannot run out of
    // room. The array sits outside the switch because `text` may point into it until emit returns.
    char digits[24];
    std::string_view text;
    bool literal = true;
    switch (v.kind) {
      case Value::kMap:
        fail(inst, n.line, "cannot print the data map; name a key such as .title");
      case Value::kText:
        text = v.text;
        literal = false;
        break;
      case Value::kBool:
        text = v.number ? "true" : "false";
        break;
      case Value::kInt: {
        auto res = std::to_chars(digits, digits + sizeof digits, v.number);
        text = std::string_view(digits, static_cast<std::size_t>(res.ptr - digits));
        break;
      }
    }
    switch (n.escaping.outer) {
      case Outer::kRaw:
        emit(text, literal, n.escaping, RawLayer{out_});
        return;
      case Outer::kHtml:
        emit(text, literal, n.escaping, HtmlLayer{out_});
        return;
      case Outer::kHtmlNoSpace:
        emit(text, literal, n.escaping, HtmlNoSpaceLayer{out_});
        return;
    }
  }

  bool equal(const Instance& inst, int line, const Value& a, const Value& b) {
    // Values of different kinds are an error rather than unequal, so comparing a number with the
    // text 3 stops execution.
    if (a.kind != b.kind || a.kind == Value::kMap) {
      fail(inst, line,
           "cannot compare " + std::string(kindName(a)) + " with " + std::string(kindName(b)));
    }
    return a.kind == Value::kText ? a.text == b.text : a.number == b.number;
  }

  Value eval(const Instance& inst, const Expr& e, Value dot, int line) {
    switch (e.op) {
      case Op::kDot:
        return dot;
      case Op::kKey: {
        if (dot.kind != Value::kMap) {
          fail(inst, line, "cannot read key \"" + e.str + "\" of " + std::string(kindName(dot)));
        }
        auto it = dot.map->find(e.str);
        // A missing key reads as empty text: it is false in conditions and is no error.
        return textValue(it == dot.map->end() ? std::string_view() : it->second.View());
      }
      case Op::kStr:
        return textValue(e.str);
      case Op::kNot:
        return boolValue(!truth(eval(inst, e.args[0], dot, line)));
      case Op::kAnd:
      case Op::kOr: {
        Value v;
        for (const Expr& arg : e.args) {
          v = eval(inst, arg, dot, line);
          // Stops at the first true argument for kOr and the first false one for kAnd, and returns
          // that argument itself. With an empty .nick, or of .nick and .name yields the value of
          // .name.
          if (truth(v) == (e.op == Op::kOr)) return v;
        }
        return v;
      }
      case Op::kEq: {
        // Compares the first argument with each later one until a match. For b against a, b, c the
        // result is true at the second comparison and c is never evaluated, so a kind mismatch
        // there goes unreported.
        Value first = eval(inst, e.args[0], dot, line);
        for (std::size_t i = 1; i < e.args.size(); ++i) {
          if (equal(inst, line, first, eval(inst, e.args[i], dot, line))) return boolValue(true);
        }
        return boolValue(false);
      }
      case Op::kNe:
        return boolValue(
            !equal(inst, line, eval(inst, e.args[0], dot, line), eval(inst, e.args[1], dot, line)));
      case Op::kLen: {
        Value v = eval(inst, e.args[0], dot, line);
        if (v.kind == Value::kText) {
          // Counts bytes, not characters: é in UTF-8 has length 2.
          return Value{.kind = Value::kInt, .number = static_cast<long long>(v.text.size())};
        }
        if (v.kind == Value::kMap) {
          return Value{.kind = Value::kInt, .number = static_cast<long long>(v.map->size())};
        }
        fail(inst, line, "cannot take the length of " + std::string(kindName(v)));
      }
    }
    return dot;
  }

  const Program& prog_;
  Out& out_;
};

}  // namespace

void Render(const Program& prog, std::size_t index, const Data& data, Sink& sink) {
  Out out(sink);
  Executor(prog, out).Run(index, Value{.kind = Value::kMap, .map = &data});
  // Reached only when Run returns normally. Out does not flush on destruction, so an exception
  // drops what is still buffered, though chunks already handed to the sink stay written.
  out.Flush();
}

}  // namespace tmpl::internal
