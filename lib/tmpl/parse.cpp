/*
 * Turns the text of one template file into syntax trees in two passes. The lexer cuts the source
 * into pieces, each a run of literal text or the tokens of one action, and settles whitespace
 * trimming, comments and line numbers on the way. The recursive-descent parser then walks the
 * pieces with one shared cursor: a list of nodes runs until an end, an else or the end of input,
 * and whoever opened the list decides whether that stop is legal. The first failure in either pass
 * is kept as a located message, and a false or empty result unwinds to the top.
 */
#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/ascii.h"
#include "tmpl/tree.h"

namespace tmpl::internal {
namespace {

// Deep nesting only comes from hostile or broken input; the limits keep the recursion small.
constexpr int kMaxNesting = 100;

struct Token {
  enum Kind : std::uint8_t { kDot, kField, kIdent, kStr, kLParen, kRParen } kind;
  // A field's name without its dot, an identifier, or a string with its escapes already decoded;
  // empty for the other kinds.
  std::string text;
};

// Literal text or one action (its tokens), in file order.
struct Piece {
  bool isText = false;
  int line = 0;
  std::string text;
  // Empty for literal text. An action may have none either, as in {{ }}, which the parser rejects
  // as an empty action.
  std::vector<Token> tokens;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isIdentStart(char c) { return base::IsLetter(c) || c == '_'; }
bool isIdentChar(char c) { return isIdentStart(c) || base::IsDigit(c); }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}
std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Control characters, the space and bytes from 0x7f up are shown in hex so that the message stays
// readable.
std::string describeChar(char c) {
  if (c > ' ' && c < 0x7f) return std::string("\"") + c + "\"";
  char buf[16];
  // The cast stops a negative char from being sign-extended: byte 0xC3 prints as 0xc3, not
  // 0xffffffc3.
  std::snprintf(buf, sizeof buf, "byte 0x%02x", static_cast<unsigned char>(c));
  return buf;
}

std::string describe(const Token& t) {
  switch (t.kind) {
    case Token::kDot:
      return "\".\"";
    case Token::kField:
      return "\"." + t.text + "\"";
    case Token::kIdent:
      return "\"" + t.text + "\"";
    case Token::kStr:
      return "string literal";
    case Token::kLParen:
      return "\"(\"";
    case Token::kRParen:
      return "\")\"";
  }
  return "token";
}

std::string located(std::string_view file, int line, std::string_view reason) {
  return std::string(file) + ":" + std::to_string(line) + ": " + std::string(reason);
}

// Good for one run: the cursor is not rewound and the pieces are moved out at the end.
class Lexer {
 public:
  Lexer(std::string_view file, std::string_view src) : file_(file), src_(src) {}

  std::expected<std::vector<Piece>, std::string> Run() {
    // Carries a "-}}" over to the text after it. Each action that lexes successfully sets it anew,
    // so it needs no reset here.
    bool trimNext = false;
    while (pos_ < src_.size()) {
      size_t open = src_.find("{{", pos_);
      size_t end = open == std::string_view::npos ? src_.size() : open;
      std::string_view text = src_.substr(pos_, end - pos_);
      int textLine = line_;
      // Lines are counted on the untrimmed text; counting after a trim would lose the removed
      // newlines and shift every later line number.
      advanceLines(text);
      if (trimNext) text = trimLeft(text);
      if (open == std::string_view::npos) {
        addText(text, textLine);
        break;
      }
      pos_ = open + 2;
      // The dash trims only when whitespace follows it. In "{{-x}}" it stays in the action and is
      // reported there as an unexpected character.
      if (pos_ + 1 < src_.size() && src_[pos_] == '-' && isSpace(src_[pos_ + 1])) {
        text = trimRight(text);
        ++pos_;
      }
      addText(text, textLine);
      if (!lexAction(trimNext)) return std::unexpected(err_);
    }
    return std::move(pieces_);
  }

 private:
  void advanceLines(std::string_view s) { line_ += static_cast<int>(std::ranges::count(s, '\n')); }

  void addText(std::string_view text, int line) {
    // Text that is empty, or was trimmed to nothing, yields no piece, so two actions may be
    // adjacent in the list.
    if (text.empty()) return;
    // Leading text trimmed away still counts for the line of what follows.
    pieces_.push_back(Piece{.isText = true, .line = line, .text = std::string(text), .tokens = {}});
  }

  bool fail(int line, std::string_view reason) {
    err_ = located(file_, line, reason);
    return false;
  }

  bool skipSpace() {
    bool any = false;
    while (pos_ < src_.size() && isSpace(src_[pos_])) {
      if (src_[pos_] == '\n') ++line_;
      ++pos_;
      any = true;
    }
    return any;
  }

  bool startsWith(std::string_view s) const { return src_.substr(pos_).starts_with(s); }

  // Lexes from just after "{{" through the closing delimiter and tells the caller whether the text
  // that follows loses its leading whitespace.
  bool lexAction(bool& trimNext) {
    // Taken before any whitespace is skipped, so an action spread over several lines is reported
    // at the line of its opening braces.
    const int actionLine = line_;
    skipSpace();
    if (startsWith("/*")) {
      size_t close = src_.find("*/", pos_ + 2);
      if (close == std::string_view::npos) return fail(actionLine, "unclosed comment");
      advanceLines(src_.substr(pos_, close - pos_));
      pos_ = close + 2;
      if (startsWith("}}")) {
        pos_ += 2;
        trimNext = false;
      } else if (startsWith(" -}}")) {
        pos_ += 4;
        trimNext = true;
      } else {
        return fail(actionLine, "comment ends before closing delimiter");
      }
      return true;
    }
    Piece piece{.isText = false, .line = actionLine, .text = {}, .tokens = {}};
    // Starts true so that a dash right after the braces counts as a closing one: "{{-}}" is an
    // empty action that trims the text after it.
    bool spaceBefore = true;
    while (true) {
      // The call must stand first: were it on the right of the ||, a true flag would keep it from
      // running and the whitespace would stay unread.
      spaceBefore = skipSpace() || spaceBefore;
      if (pos_ >= src_.size()) return fail(actionLine, "unclosed action");
      if (startsWith("}}")) {
        pos_ += 2;
        trimNext = false;
        break;
      }
      // The dash closes only after whitespace: "{{.a -}}" trims, while "{{.a-}}" fails on the
      // dash.
      if (spaceBefore && startsWith("-}}")) {
        pos_ += 3;
        trimNext = true;
        break;
      }
      spaceBefore = false;
      char c = src_[pos_];
      if (c == '.') {
        ++pos_;
        // A dot not followed by a letter or underscore stands alone. Nothing joins fields into a
        // path: ".a.b" gives two field tokens, and {{.a.b}} is refused by the parser at the
        // second.
        if (pos_ < src_.size() && isIdentStart(src_[pos_])) {
          piece.tokens.push_back({Token::kField, readIdent()});
        } else {
          piece.tokens.push_back({Token::kDot, {}});
        }
      } else if (c == '"') {
        std::string value;
        if (!readString(value)) return false;
        piece.tokens.push_back({Token::kStr, std::move(value)});
      } else if (c == '(') {
        ++pos_;
        piece.tokens.push_back({Token::kLParen, {}});
      } else if (c == ')') {
        ++pos_;
        piece.tokens.push_back({Token::kRParen, {}});
      } else if (isIdentStart(c)) {
        piece.tokens.push_back({Token::kIdent, readIdent()});
      } else {
        return fail(line_, "unexpected " + describeChar(c) + " in action");
      }
    }
    pieces_.push_back(std::move(piece));
    return true;
  }

  std::string readIdent() {
    size_t start = pos_;
    while (pos_ < src_.size() && isIdentChar(src_[pos_])) ++pos_;
    return std::string(src_.substr(start, pos_ - start));
  }

  // Appends the decoded contents to `out` and leaves the cursor behind the closing quote. A string
  // cannot span lines, so the line count needs no update here.
  bool readString(std::string& out) {
    ++pos_;  // the opening quote
    while (true) {
      if (pos_ >= src_.size() || src_[pos_] == '\n') {
        return fail(line_, "unterminated quoted string");
      }
      char c = src_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= src_.size()) return fail(line_, "unterminated quoted string");
      char e = src_[pos_++];
      switch (e) {
        case '\\':
        case '"':
          out += e;
          break;
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        default:
          // A backslash before a newline also ends here, as byte 0x0a.
          return fail(line_, "invalid escape " + describeChar(e) + " in string literal");
      }
    }
  }

  // Views into the caller's buffers, which must stay alive while the lexer runs; the pieces own
  // copies of their text.
  std::string_view file_;
  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
  std::vector<Piece> pieces_;
  std::string err_;
};

struct FuncInfo {
  Op op;
  size_t minArgs;
  size_t maxArgs;  // 0 for no upper bound
};

// The complete set of callable names. Each takes at least one argument, so a bare function name is
// always an arity error.
std::optional<FuncInfo> findFunc(std::string_view name) {
  if (name == "not") return FuncInfo{Op::kNot, 1, 1};
  if (name == "and") return FuncInfo{Op::kAnd, 1, 0};
  if (name == "or") return FuncInfo{Op::kOr, 1, 0};
  if (name == "eq") return FuncInfo{Op::kEq, 2, 0};
  if (name == "ne") return FuncInfo{Op::kNe, 2, 2};
  if (name == "len") return FuncInfo{Op::kLen, 1, 1};
  return std::nullopt;
}

// Nodes are built straight from the pieces, which stay unchanged during the parse; pointers and
// references to a piece therefore remain valid through the recursion.
class Parser {
 public:
  Parser(std::string_view file, std::vector<Piece> pieces)
      : file_(file), pieces_(std::move(pieces)) {}

  std::expected<std::vector<Tree>, std::string> Run() {
    std::vector<Tree> trees;
    // The first tree is the file itself, named after it, and exists even when the input is empty.
    // The trees from define and block follow.
    trees.push_back(
        Tree{.name = std::string(file_), .file = std::string(file_), .line = 1, .body = {}});
    Stop stop;
    const Piece* at = nullptr;
    if (!parseList(trees[0].body, stop, at)) return std::unexpected(err_);
    if (stop == Stop::kEnd) return std::unexpected(located(file_, at->line, "unexpected {{end}}"));
    if (stop == Stop::kElse)
      return std::unexpected(located(file_, at->line, "unexpected {{else}}"));
    // Definitions come in the order in which their bodies ended, so a block inside a define
    // precedes that define. Repeated names are all kept.
    for (Tree& t : defs_) trees.push_back(std::move(t));
    return trees;
  }

 private:
  enum class Stop { kEof, kEnd, kElse };

  bool fail(int line, std::string_view reason) {
    err_ = located(file_, line, reason);
    return false;
  }

  // Appends nodes until a stop. On success `stop` tells why it ended, and `at` points to the end
  // or else action, already consumed; at end of input `at` is left untouched.
  bool parseList(std::vector<Node>& out, Stop& stop, const Piece*& at) {
    while (next_ < pieces_.size()) {
      const Piece& p = pieces_[next_++];
      if (p.isText) {
        out.push_back(Node{.kind = NodeKind::kText, .line = p.line, .text = p.text});
        continue;
      }
      const std::vector<Token>& t = p.tokens;
      if (t.empty()) return fail(p.line, "empty action");
      if (t[0].kind == Token::kIdent) {
        const std::string& word = t[0].text;
        if (word == "end" || word == "else") {
          if (word == "end" && t.size() > 1) {
            return fail(p.line, "unexpected " + describe(t[1]) + " in {{end}}");
          }
          // Extra tokens after else are left for the caller, since only a branch can tell whether
          // "else if" fits.
          stop = word == "end" ? Stop::kEnd : Stop::kElse;
          at = &p;
          return true;
        }
        if (word == "if" || word == "with") {
          Node n;
          if (!parseBranch(p, 1, n)) return false;
          out.push_back(std::move(n));
          continue;
        }
        if (word == "define") {
          // Bodies of if, with, block and define all raise the nesting count, so a define inside
          // any of them is refused.
          if (nesting_ > 0) return fail(p.line, "{{define}} is only allowed at the top level");
          std::string name;
          if (!templateName(p, name) || !defineBody(p, "define", std::move(name))) return false;
          if (t.size() > 2) return fail(p.line, "unexpected " + describe(t[2]) + " in {{define}}");
          continue;
        }
        if (word == "template" || word == "block") {
          // Both words produce a call; a block also defines the template it calls. Without a third
          // token the call has no expression.
          Node n{.kind = NodeKind::kCall, .line = p.line};
          if (!templateName(p, n.text)) return false;
          if (t.size() > 2) {
            n.expr.emplace();
            if (!parsePipeline(p, 2, *n.expr, "{{" + word + "}}")) return false;
          }
          // The name is copied, not moved, because the call node still needs it.
          if (word == "block" && !defineBody(p, "block", n.text)) return false;
          out.push_back(std::move(n));
          continue;
        }
      }
      // Everything that is not a keyword is an expression to print, including a leading function
      // name such as {{len .a}}.
      Node n{.kind = NodeKind::kPrint, .line = p.line};
      n.expr.emplace();
      if (!parsePipeline(p, 0, *n.expr, "action")) return false;
      out.push_back(std::move(n));
    }
    stop = Stop::kEof;
    return true;
  }

  bool templateName(const Piece& p, std::string& name) {
    const std::string& word = p.tokens[0].text;
    if (p.tokens.size() < 2 || p.tokens[1].kind != Token::kStr) {
      return fail(p.line, "{{" + word + "}} needs a template name in double quotes");
    }
    name = p.tokens[1].text;
    return true;
  }

  // Parses the body of a define or block up to its {{end}} and keeps it as a named tree.
  bool defineBody(const Piece& p, std::string_view what, std::string name) {
    Tree tree{.name = std::move(name), .file = std::string(file_), .line = p.line, .body = {}};
    Stop stop;
    const Piece* at = nullptr;
    if (!nest(p.line)) return false;
    bool ok = parseList(tree.body, stop, at);
    --nesting_;
    if (!ok) return false;
    if (stop == Stop::kEof)
      return fail(p.line, "missing {{end}} for {{" + std::string(what) + "}}");
    if (stop == Stop::kElse) return fail(at->line, "unexpected {{else}}");
    defs_.push_back(std::move(tree));
    return true;
  }

  // Allows 100 open bodies and fails on the next. Callers lower the count after the body; on
  // failure it stays raised, which is harmless as the whole parse ends.
  bool nest(int line) {
    if (++nesting_ > kMaxNesting) return fail(line, "actions nested too deeply");
    return true;
  }

  // `p` holds "if X" or "with X" from token `from - 1` on; also used for "else if X".
  bool parseBranch(const Piece& p, size_t from, Node& n) {
    // For "if X" `from` is 1; for "else if X" it is 2, which skips the else and makes the second
    // token the keyword.
    const std::string& word = p.tokens[from - 1].text;
    n.kind = word == "if" ? NodeKind::kIf : NodeKind::kWith;
    n.line = p.line;
    if (p.tokens.size() <= from) return fail(p.line, "missing value for {{" + word + "}}");
    n.expr.emplace();
    if (!parsePipeline(p, from, *n.expr, "{{" + word + "}}")) return false;
    if (!nest(p.line)) return false;
    Stop stop;
    const Piece* at = nullptr;
    bool ok = parseList(n.body, stop, at);
    if (ok && stop == Stop::kElse) {
      const std::vector<Token>& t = at->tokens;
      if (t.size() == 1) {
        // Parsing the second list overwrites `at`, so the else is remembered for the message about
        // a missing end.
        const Piece* elseAt = at;
        ok = parseList(n.alt, stop, at);
        if (ok && stop == Stop::kElse) ok = fail(at->line, "unexpected {{else}}");
        if (ok && stop == Stop::kEof) ok = fail(elseAt->line, "missing {{end}} for {{else}}");
      } else if (t[1].kind == Token::kIdent && (t[1].text == "if" || t[1].text == "with")) {
        // "{{if .a}}1{{else if .b}}2{{end}}" becomes an outer node whose alternative holds one
        // inner if. The inner call consumes the single {{end}}, so none is looked for here. Each
        // link keeps its parent's level open, so a long chain also counts towards the nesting
        // limit.
        Node chained;
        ok = parseBranch(*at, 2, chained);
        if (ok) n.alt.push_back(std::move(chained));
        --nesting_;
        return ok;
      } else {
        ok = fail(at->line, "unexpected " + describe(t[1]) + " in {{else}}");
      }
    } else if (ok && stop == Stop::kEof) {
      ok = fail(p.line, "missing {{end}} for {{" + word + "}}");
    }
    --nesting_;
    return ok;
  }

  // Parses one command that must use up the tokens from `from` on; a leftover, such as a stray
  // ")", is named in the error with `where` as its place.
  bool parsePipeline(const Piece& p, size_t from, Expr& e, const std::string& where) {
    size_t j = from;
    if (!parseCommand(p, j, e, 0)) return false;
    if (j < p.tokens.size()) {
      return fail(p.line, "unexpected " + describe(p.tokens[j]) + " in " + where);
    }
    return true;
  }

  // A function call with its arguments, or a single operand.
  bool parseCommand(const Piece& p, size_t& j, Expr& e, int depth) {
    const std::vector<Token>& t = p.tokens;
    if (j < t.size() && t[j].kind == Token::kIdent) {
      const std::string& name = t[j].text;
      auto func = callHead(p, t[j], e);
      if (!func) return false;
      ++j;
      // Stops at a ")" without consuming it: the parenthesis case in parseOperand checks it, and
      // parsePipeline rejects it if nothing was opened.
      while (j < t.size() && t[j].kind != Token::kRParen) {
        Expr arg;
        if (!parseOperand(p, j, arg, depth)) return false;
        e.args.push_back(std::move(arg));
      }
      return checkArity(p, name, *func, e);
    }
    return parseOperand(p, j, e, depth);
  }

  // Makes `e` a call of the function `name`; nullopt, after the failure is noted,
  // when there is no such function.
  std::optional<FuncInfo> callHead(const Piece& p, const Token& name, Expr& e) {
    auto f = findFunc(name.text);
    if (!f) {
      fail(p.line, "function \"" + name.text + "\" not defined");
      return std::nullopt;
    }
    e.op = f->op;
    return f;
  }

  // With one argument eq reports "want at least 2, got 1"; ne with three reports "want 2, got 3".
  bool checkArity(const Piece& p, const std::string& name, const FuncInfo& f, const Expr& e) {
    size_t got = e.args.size();
    if (got < f.minArgs || (f.maxArgs != 0 && got > f.maxArgs)) {
      std::string want = f.maxArgs == f.minArgs ? std::to_string(f.minArgs)
                                                : "at least " + std::to_string(f.minArgs);
      if (f.maxArgs != 0 && f.maxArgs != f.minArgs) want = std::to_string(f.maxArgs);
      return fail(p.line, "wrong number of arguments for " + name + ": want " + want + ", got " +
                              std::to_string(got));
    }
    return true;
  }

  // Reads one operand at `j` and moves `j` past it. `depth` counts open parentheses only, apart
  // from the nesting of actions.
  bool parseOperand(const Piece& p, size_t& j, Expr& e, int depth) {
    const std::vector<Token>& t = p.tokens;
    if (j >= t.size()) return fail(p.line, "missing value");
    const Token& tok = t[j];
    switch (tok.kind) {
      case Token::kDot:
        e.op = Op::kDot;
        ++j;
        return true;
      case Token::kField:
        e.op = Op::kKey;
        e.str = tok.text;
        ++j;
        return true;
      case Token::kStr:
        e.op = Op::kStr;
        e.str = tok.text;
        ++j;
        return true;
      case Token::kIdent: {
        // A function name used as an argument is a call without arguments.
        auto func = callHead(p, tok, e);
        if (!func) return false;
        ++j;
        // It takes none of the tokens after it: "not eq .a .b" fails because eq got 0 arguments,
        // while "not (eq .a .b)" works.
        return checkArity(p, tok.text, *func, e);
      }
      case Token::kLParen: {
        if (depth >= kMaxNesting) return fail(p.line, "expression nested too deeply");
        ++j;
        if (j < t.size() && t[j].kind == Token::kRParen) return fail(p.line, "empty parentheses");
        if (!parseCommand(p, j, e, depth + 1)) return false;
        if (j >= t.size()) return fail(p.line, "unclosed left parenthesis");
        if (t[j].kind != Token::kRParen) {
          return fail(p.line, "unexpected " + describe(t[j]) + " in parenthesized expression");
        }
        ++j;
        return true;
      }
      case Token::kRParen:
        return fail(p.line, "unexpected \")\"");
    }
    return fail(p.line, "missing value");
  }

  std::string_view file_;
  std::vector<Piece> pieces_;
  // Shared by all recursive calls: each list resumes where the inner one stopped.
  size_t next_ = 0;
  int nesting_ = 0;
  std::vector<Tree> defs_;
  std::string err_;
};

}  // namespace

// The parser starts only when the whole file has lexed, so a lexical error late in the file is
// reported ahead of a syntax error near its top.
std::expected<std::vector<Tree>, std::string> ParseFile(std::string_view file,
                                                        std::string_view text) {
  auto pieces = Lexer(file, text).Run();
  if (!pieces) return std::unexpected(pieces.error());
  return Parser(file, std::move(*pieces)).Run();
}

}  // namespace tmpl::internal
