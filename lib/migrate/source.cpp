/*
 * Turns a directory listing into a set of migrations sorted by version, without reading the files'
 * contents. Open gathers the names, has ParseFileName take each apart and pairs the up and down
 * files of a version in a map. The map's ascending order carries over to migrations_, and the
 * binary search in Find depends on it. Directories and names of another form are skipped, while a
 * version that is too large or given twice for one direction fails the whole Open.
 */
#include "migrate/source.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>

#include "migrate/os.h"

namespace migrate {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<FileName> ParseFileName(std::string_view name) {
  // No part of the form may hold a line break.
  if (name.find('\n') != std::string_view::npos) return std::nullopt;
  size_t digits = 0;
  while (digits < name.size() && isDigit(name[digits])) ++digits;
  if (digits == 0 || digits == name.size() || name[digits] != '_') return std::nullopt;

  uint64_t version = 0;
  for (size_t i = 0; i < digits; ++i) {
    const uint64_t digit = static_cast<uint64_t>(name[i] - '0');
    // Tests for overflow before multiplying. After 1844674407370955161 a digit 5 still fits, as it
    // gives exactly the 64-bit maximum, but a 6 gives nothing.
    if (version > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    version = version * 10 + digit;
  }

  const std::string_view rest = name.substr(digits + 1);
  // The direction is found as late as possible, which gives the longest title.
  for (size_t start = rest.size(); start-- > 0;) {
    if (rest[start] != '.') continue;
    const std::string_view tail = rest.substr(start);
    // For "3_a.up.b.down.sql" the scan from the end passes ".sql" and stops at ".down.", so the
    // title is "a.up.b" and the extension "sql". Title and extension may both be empty.
    for (auto [word, direction] : {std::pair{std::string_view(".up."), Direction::kUp},
                                   std::pair{std::string_view(".down."), Direction::kDown}}) {
      if (tail.starts_with(word)) {
        return FileName{version, std::string(rest.substr(0, start)), direction,
                        std::string(tail.substr(word.size()))};
      }
    }
  }
  return std::nullopt;
}

std::expected<DirectorySource, std::string> DirectorySource::Open(std::string_view path) {
  DirectorySource source;
  auto absolute = AbsolutePath(path);
  if (!absolute) return std::unexpected(absolute.error());
  source.path_ = std::move(*absolute);
  if (source.path_ == "/") source.path_.clear();  // so that joined names start with one slash

  const std::string shown = source.path_ + "/.";
  std::unique_ptr<DIR, DirCloser> dir(opendir(shown.c_str()));
  if (!dir) return std::unexpected("open " + shown + ": " + ErrnoText(errno));

  struct Entry {
    std::string name;
    unsigned char type;
  };
  std::vector<Entry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure; a cleared errno tells them apart.
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected("readdirent " + shown + ": " + ErrnoText(errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), entry->d_type});
  }
  // readdir gives no fixed order; sorting makes the file named in an error the same on each run.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });

  std::map<int64_t, Migration> byVersion;
  for (const Entry& entry : entries) {
    if (entry.type == DT_DIR) continue;
    const auto parsed = ParseFileName(entry.name);
    if (!parsed) continue;
    struct stat details;
    const std::string full = source.FilePath(entry.name);
    // Some file systems leave the entry's type unknown, so directories are ruled out here as well.
    // A link to a directory is not followed and counts as a file.
    if (lstat(full.c_str(), &details) != 0) {
      return std::unexpected("lstat " + full + ": " + ErrnoText(errno));
    }
    if (S_ISDIR(details.st_mode)) continue;
    // Versions are stored as SQLite integers, which are signed.
    if (parsed->version > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::unexpected("migration file version out of range: " + entry.name);
    }
    const auto version = static_cast<int64_t>(parsed->version);
    Migration& migration = byVersion[version];
    migration.version = version;
    std::string& slot = parsed->direction == Direction::kUp ? migration.up : migration.down;
    // Clashes go by number, not spelling: "01_b.up.sql" and "1_a.up.sql" are both version 1.
    if (!slot.empty()) return std::unexpected("duplicate migration file: " + entry.name);
    slot = entry.name;
  }
  source.migrations_.reserve(byVersion.size());
  for (auto& [version, migration] : byVersion) source.migrations_.push_back(std::move(migration));
  return source;
}

const Migration* DirectorySource::Find(int64_t version) const {
  auto it = std::lower_bound(
      migrations_.begin(), migrations_.end(), version,
      [](const Migration& migration, int64_t wanted) { return migration.version < wanted; });
  // The search stops at the first version not below the wanted one, which may be a higher one.
  return it != migrations_.end() && it->version == version ? &*it : nullptr;
}

}  // namespace migrate
