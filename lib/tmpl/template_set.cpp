/*
 * Builds a set of templates from files or texts and runs them by name. Load expands a path
 * pattern, reads the matching files and passes them to FromTexts, which parses them into trees,
 * gathers the trees by name and compiles them into one program. Execute looks a name up in that
 * program and hands the instance to the renderer. Problems while building come back as error
 * strings, whereas an unknown name at execution throws.
 */
#include "tmpl/template_set.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <system_error>

#include "base/fd.h"
#include "tmpl/escape.h"
#include "tmpl/render.h"
#include "tmpl/tree.h"

namespace tmpl {

// Moving a Set moves only the pointer to this struct, so the program's pointers into the trees
// stay valid.
struct Set::Impl {
  std::deque<internal::Tree> trees;  // stable addresses: the program points into them
  internal::Program program;
};

Set::Set() : impl_(std::make_unique<Impl>()) {}
// Defaulted here because unique_ptr needs the complete Impl to delete it.
Set::~Set() = default;
Set::Set(Set&&) noexcept = default;
Set& Set::operator=(Set&&) noexcept = default;

namespace {

// Matches one path component against one pattern component: "*" is any run of bytes,
// "?" any one byte, everything else itself.
bool matchComponent(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0;
  // The last star seen and the name position just after the text it covers. Only this star is ever
  // widened; earlier ones need no second try.
  std::size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      // Lets the star take one more byte and retries. For *.html against a.b.html it grows over a,
      // then a., then a.b, after which .html fits.
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// An empty base stands for the current directory and adds no prefix; a base ending in a slash,
// such as the root, gets no second one.
std::string joinPath(const std::string& base, std::string_view name) {
  if (base.empty()) return std::string(name);
  if (base.back() == '/') return base + std::string(name);
  return base + "/" + std::string(name);
}

std::vector<std::string> sortedEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir.empty() ? "." : dir, ec), end;
  // A path that cannot be listed, such as a plain file in the middle of a pattern, yields no names
  // instead of an error.
  while (!ec && it != end) {
    names.push_back(it->path().filename().string());
    it.increment(ec);
  }
  // Directory order is unspecified. Sorting fixes the load order, which decides which of two
  // equally named templates wins.
  std::ranges::sort(names);
  return names;
}

// Expands `pattern` one component at a time ("**" is the same as "*"), in ascending byte
// order within each directory.
std::vector<std::string> expandPattern(std::string_view pattern) {
  std::vector<std::string> current{pattern.starts_with('/') ? "/" : ""};
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start <= pattern.size();) {
    std::size_t slash = std::min(pattern.find('/', start), pattern.size());
    // Skips empty components, so /a//b/ gives just a and b.
    if (slash > start) parts.push_back(pattern.substr(start, slash - start));
    start = slash + 1;
  }
  bool lastLiteral = false;
  for (std::string_view part : parts) {
    std::vector<std::string> next;
    lastLiteral = part.find_first_of("*?") == std::string_view::npos;
    for (const std::string& base : current) {
      // A literal component is appended without touching the disk. Wrong paths drop out later,
      // when they are listed or in the final check.
      if (lastLiteral) {
        next.push_back(joinPath(base, part));
        continue;
      }
      for (const std::string& name : sortedEntries(base)) {
        if (matchComponent(part, name)) next.push_back(joinPath(base, name));
      }
    }
    current = std::move(next);
  }
  if (parts.empty()) return {};
  if (lastLiteral) {
    std::erase_if(current, [](const std::string& path) {
      std::error_code ec;
      return !std::filesystem::exists(path, ec);
    });
  }
  return current;
}

std::expected<std::string, std::string> readFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by a program started with exec.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return std::unexpected(path + ": " + std::strerror(errno));
  std::string text;
  if (auto outcome = base::ReadAll(fd.Get(), text); !outcome) {
    return std::unexpected(path + ": " + outcome.error().message());
  }
  return text;
}

}  // namespace

std::expected<Set, std::string> Set::Load(std::string_view pattern) {
  std::vector<std::string> paths = expandPattern(pattern);
  if (paths.empty()) {
    return std::unexpected("pattern matches no files: `" + std::string(pattern) + "`");
  }
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& path : paths) {
    auto text = readFile(path);
    if (!text) return std::unexpected(text.error());
    // Only the last path component is passed on, so a/x.html and b/x.html both arrive as x.html.
    files.emplace_back(std::filesystem::path(path).filename().string(), std::move(*text));
  }
  return FromTexts(files);
}

std::expected<Set, std::string> Set::FromTexts(
    const std::vector<std::pair<std::string, std::string>>& files) {
  Set set;
  internal::TreeSet named;
  for (const auto& [name, text] : files) {
    auto trees = internal::ParseFile(name, text);
    if (!trees) return std::unexpected(trees.error());
    for (internal::Tree& tree : *trees) {
      // The tree must reach its final place before its address is taken, since the parse result
      // dies with this iteration.
      set.impl_->trees.push_back(std::move(tree));
      const internal::Tree& kept = set.impl_->trees.back();
      named.insert_or_assign(kept.name, &kept);
    }
  }
  // Runs after the last file, when replacements are settled and names from later files are known.
  auto program = internal::Compile(named);
  if (!program) return std::unexpected(program.error());
  set.impl_->program = std::move(*program);
  return set;
}

bool Set::Contains(std::string_view name) const { return impl_->program.entries.contains(name); }

void Set::Execute(std::string_view name, const Data& data, Sink& out) const {
  auto it = impl_->program.entries.find(name);
  // Checked before rendering starts, so an unknown name writes nothing to the sink.
  if (it == impl_->program.entries.end()) {
    throw base::Error("no such template \"" + std::string(name) + "\"");
  }
  internal::Render(impl_->program, it->second, data, out);
}

}  // namespace tmpl
