#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tmpl {

// A text value of a template's data: a string of its own, or one shared with
// other holders (a cached post, say), which it keeps alive and never copies.
class Text {
 public:
  Text() = default;
  // Implicit, so that data is written as {{"title", name}}.
  Text(std::string owned) : owned_(std::move(owned)) {}
  Text(const char* owned) : owned_(owned) {}
  explicit Text(std::shared_ptr<const std::string> shared) : shared_(std::move(shared)) {}

  std::string_view View() const { return shared_ ? std::string_view(*shared_) : owned_; }

 private:
  std::string owned_;
  std::shared_ptr<const std::string> shared_;
};

// The data a template is executed with: text keys to text values.
using Data = std::map<std::string, Text, std::less<>>;

// Receives a template's output while it is produced.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view bytes) = 0;
};

// A set of named, parsed and escaped templates, fixed once loaded.
class Set {
 public:
  Set();
  ~Set();
  Set(Set&&) noexcept;
  Set& operator=(Set&&) noexcept;

  // Loads every file matching `pattern` (for example "templates/**/*.html").
  // On failure the error is a complete message (the pattern matching no files,
  // a file that cannot be read, or "name:line: reason" for a template that
  // does not parse or cannot be escaped).
  static std::expected<Set, std::string> Load(std::string_view pattern);

  // Builds a set from (name, text) pairs, in order; a later name replaces an earlier one.
  static std::expected<Set, std::string> FromTexts(
      const std::vector<std::pair<std::string, std::string>>& files);

  bool Contains(std::string_view name) const;

  // Executes the named template with `data`, writing to `out` as it goes.
  // Throws base::Error when the name is not in the set or execution fails;
  // exceptions thrown by the sink pass through unchanged.
  void Execute(std::string_view name, const Data& data, Sink& out) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tmpl
