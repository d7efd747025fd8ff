#pragma once

// The parsed form of a template file: expressions, nodes and named trees.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tmpl::internal {

enum class Op : std::uint8_t { kDot, kKey, kStr, kNot, kAnd, kOr, kEq, kNe, kLen };

// An expression: `.`, `.key`, a string literal or a call of one of the built-in functions.
struct Expr {
  Op op = Op::kDot;
  std::string str;  // the key for Key, the text for Str
  std::vector<Expr> args;
};

enum class NodeKind : std::uint8_t { kText, kPrint, kIf, kWith, kCall };

struct Node {
  NodeKind kind = NodeKind::kText;
  int line = 0;
  std::string text;          // Text: the literal text; Call: the name of the called template
  std::optional<Expr> expr;  // Print, If, With; Call when it passes a value
  std::vector<Node> body;    // If, With
  std::vector<Node> alt;     // the {{else}} branch of If and With
};

// A named template: the main text of a file or a define/block inside it.
struct Tree {
  std::string name;
  std::string file;  // the file it came from, for messages
  int line = 1;      // where it starts in that file
  std::vector<Node> body;
};

// Parses the text of the file `file`. The first tree is the file's own (named `file`),
// followed by the trees of its define and block actions in the order they end.
// Errors read "file:line: reason".
std::expected<std::vector<Tree>, std::string> ParseFile(std::string_view file,
                                                        std::string_view text);

}  // namespace tmpl::internal
