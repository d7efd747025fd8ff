/*
 * Walks the nodes of each template in order, carrying a Context that literal text moves through
 * AdvanceHtml and that a print reads through escapeAction to get its escaping. Branches are walked
 * from copies of one context and joined afterwards. A call walks the callee from the caller's
 * place, so one tree can give several instances, one for each start. Compiler holds the instances,
 * the trees in progress and the error text: the inner methods report failure as false or nullopt
 * while the text waits in error_. A Compiler serves a single Run, which moves its program out.
 */
#include "tmpl/escape.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "tmpl/escape_context.h"

namespace tmpl::internal {
namespace {

// The escaping of an action at `context`; moves `context` past the action.
std::expected<Escaping, std::string> escapeAction(Context& context) {
  Escaping escaping;
  // An action straight after the "=" is itself the unquoted value, so the value is opened here,
  // before the delimiter and state are read below. For href={{x}} the state becomes kUrl and the
  // outer escaping kHtmlNoSpace.
  if (context.state == State::kBeforeValue) {
    context = ValueStart(context.attr, Delimiter::kUnquoted, context.element);
    escaping.emptyGuard = true;
  }
  // Content of a script or style element has no delimiter and stays raw, because HTML decodes no
  // character references there.
  escaping.outer = context.delimiter == Delimiter::kNone       ? Outer::kRaw
                   : context.delimiter == Delimiter::kUnquoted ? Outer::kHtmlNoSpace
                                                               : Outer::kHtml;
  switch (context.state) {
    case State::kText:
    case State::kRcdata:
      escaping.inner = Inner::kPlain;
      // Overrides the kRaw chosen above for want of a delimiter: ordinary text, titles and
      // textareas do have their references decoded.
      escaping.outer = Outer::kHtml;
      return escaping;
    case State::kAttrValue:
      escaping.inner = Inner::kPlain;
      return escaping;
    case State::kUrl:
      switch (context.url) {
        // An action leaves `url` as it was. In href="{{a}}{{b}}" both actions get kUrlStart, since
        // literal text alone moves a URL on.
        case UrlPart::kStart:
          escaping.inner = Inner::kUrlStart;
          return escaping;
        case UrlPart::kPath:
          escaping.inner = Inner::kUrlPart;
          return escaping;
        case UrlPart::kQuery:
          escaping.inner = Inner::kUrlQuery;
          return escaping;
        // Comes from join(), when two branches left the URL in different parts and no single
        // escaping fits both.
        case UrlPart::kUnknown:
          break;
      }
      return std::unexpected("action in an ambiguous place of a URL");
    case State::kJs:
      escaping.inner = Inner::kJsValue;
      // The inserted value ends an operand, so a "/" after it divides, as in {{x}}/2.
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
    // Not reached: the block at the top has already replaced this state with the one ValueStart
    // gives.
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
  // Levelling `slash` in both copies tests whether everything else is equal. A kDivision end and a
  // kRegexp end then join as kUnknown, which is an error only if a "/" follows before the doubt is
  // settled.
  left.slash = right.slash = JsSlash::kRegexp;
  if (left == right) {
    first.slash = JsSlash::kUnknown;
    return first;
  }
  left = first, right = second;
  // The same test for `url`: ends in kPath and kQuery join as kUnknown, which a later "?" or "#"
  // settles as kQuery. Places that differ in both `slash` and `url` pass neither test and are not
  // joined.
  left.url = right.url = UrlPart::kStart;
  if (left == right) {
    first.url = UrlPart::kUnknown;
    return first;
  }
  return std::nullopt;
}

std::string located(const Tree& tree, int line, std::string_view reason) {
  return tree.file + ":" + std::to_string(line) + ": " + std::string(reason);
}

class Compiler {
 public:
  explicit Compiler(const TreeSet& set) : set_(set) {}

  std::expected<Program, std::string> Run() {
    for (const auto& [name, tree] : set_) {
      Context end;
      auto index = instance(*tree, Context{}, end);
      if (!index) return std::unexpected(error_);
      // The whole context is compared, not just the state. This holds for each template of the
      // set, including one meant to be called from elsewhere, so a fragment that leaves a tag open
      // is refused.
      if (end != Context{}) {
        return std::unexpected(
            located(*tree, tree->line,
                    "template \"" + name + "\" ends in " + Describe(end) + ", not in HTML text"));
      }
      program_.entries.emplace(name, *index);
    }
    return std::move(program_);
  }

 private:
  // Returns false so that a caller can store the error and leave in one statement.
  bool fail(const Tree& tree, int line, std::string_view reason) {
    error_ = located(tree, line, reason);
    return false;
  }

  // The instance of `tree` escaped for a start at `start`; sets `end` to where it ends.
  std::optional<std::size_t> instance(const Tree& tree, Context start, Context& end) {
    // The start is part of the key because the same tree needs other escapings in, say, a script
    // than in HTML text.
    if (auto found = instances_.find({&tree, start}); found != instances_.end()) {
      end = found->second.second;
      return found->second.first;
    }
    // The slot is taken before the walk because callees add their own instances during it: a
    // caller at 0 may have its callee at 1. The body is therefore filled in by index afterwards. A
    // failed walk leaves an empty slot, but Run then returns no program.
    std::size_t index = program_.instances.size();
    program_.instances.push_back(Instance{.tree = &tree, .body = {}});
    active_.insert(&tree);
    Context context = start;
    std::vector<EscapedNode> body;
    bool ok = list(tree, tree.body, context, body);
    active_.erase(&tree);
    if (!ok) return std::nullopt;
    program_.instances[index].body = std::move(body);
    // Stored only after a full walk, when the end place is known.
    instances_.emplace(std::pair{&tree, start}, std::pair{index, context});
    end = context;
    return index;
  }

  bool list(const Tree& tree, const std::vector<Node>& nodes, Context& context,
            std::vector<EscapedNode>& out) {
    for (const Node& node : nodes) {
      EscapedNode escaped{.kind = node.kind, .line = node.line};
      if (node.expr) escaped.expr = &*node.expr;
      switch (node.kind) {
        case NodeKind::kText:
          if (auto error = AdvanceHtml(context, node.text, escaped.text)) {
            return fail(tree, node.line, *error);
          }
          // A text made up of HTML comments leaves no node, though `context` has already moved
          // past it.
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
          // Both branches start from the same place. An empty `alt` ends where it started, so the
          // body must then come back to a place that joins with it: {{if x}}<a {{end}} in HTML
          // text fails, with one end in a tag and the other in text.
          Context afterBody = context, afterAlt = context;
          if (!list(tree, node.body, afterBody, escaped.body) ||
              !list(tree, node.alt, afterAlt, escaped.alt)) {
            return false;
          }
          auto joined = join(afterBody, afterAlt);
          if (!joined) {
            std::string what = node.kind == NodeKind::kIf ? "{{if}}" : "{{with}}";
            return fail(tree, node.line,
                        "branches of " + what + " end in different places: " + Describe(afterBody) +
                            " and " + Describe(afterAlt));
          }
          context = *joined;
          break;
        }
        case NodeKind::kCall: {
          auto callee = set_.find(node.text);
          if (callee == set_.end()) {
            return fail(tree, node.line, "no such template \"" + node.text + "\"");
          }
          // Must come before instance(), which would otherwise descend without end. The test is by
          // tree, so a recursive call from a different start is refused too.
          if (active_.contains(callee->second)) {
            return fail(tree, node.line, "recursive call of template \"" + node.text + "\"");
          }
          Context end;
          auto index = instance(*callee->second, context, end);
          // error_ already names the place inside the callee, so it is passed up unchanged.
          if (!index) return false;
          escaped.callee = *index;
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

std::expected<Program, std::string> Compile(const TreeSet& set) { return Compiler(set).Run(); }

}  // namespace tmpl::internal
