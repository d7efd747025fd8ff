#pragma once

// The contextual escaper: walks each template through the HTML it produces and fixes, for
// every action, the escaping of its place. The result is an executable program.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tmpl/tree.h"

namespace tmpl::internal {

// What a value becomes in its immediate language (URL, script, style or plain text) ...
enum class Inner : std::uint8_t {
  kPlain,
  kUrlStart,
  kUrlPart,
  kUrlQuery,
  kJsValue,
  kJsString,
  kCssValue,
  kCssString
};
// ... and how that is then written into the HTML around it.
enum class Outer : std::uint8_t { kRaw, kHtml, kHtmlNoSpace };

struct Escaping {
  Inner inner = Inner::kPlain;
  Outer outer = Outer::kHtml;
  bool emptyGuard = false;  // first thing in an unquoted attribute value: must not be empty
};

// A node of a template escaped for one starting context.
struct EscapedNode {
  NodeKind kind = NodeKind::kText;
  int line = 0;
  std::string text;  // Text: the output text (HTML comments removed)
  const Expr* expr = nullptr;
  Escaping escaping;
  std::size_t callee = 0;  // Call: index of the called instance
  std::vector<EscapedNode> body;
  std::vector<EscapedNode> alt;
};

struct Instance {
  const Tree* tree = nullptr;
  std::vector<EscapedNode> body;
};

struct Program {
  std::deque<Instance> instances;
  // Each template of the set, escaped for a start in HTML text.
  std::map<std::string, std::size_t, std::less<>> entries;
};

using TreeSet = std::map<std::string, const Tree*, std::less<>>;

// Escapes every template of `set`. The trees must outlive the program.
// Errors read "file:line: reason".
std::expected<Program, std::string> Compile(const TreeSet& set);

}  // namespace tmpl::internal
