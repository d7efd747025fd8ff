#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace migrate {

enum class Direction { kUp, kDown };

// What a migration file's name says about it.
struct FileName {
  uint64_t version = 0;
  std::string title;
  Direction direction = Direction::kUp;
  std::string extension;
};

// Reads a name of the form <digits>_<title>.<up|down>.<extension>. The last
// ".up." or ".down." is the direction, so titles may hold either. Names that do
// not have that form, and numbers beyond 64 bits, give nothing.
std::optional<FileName> ParseFileName(std::string_view name);

// One version of the set with the names of its files (empty when absent).
struct Migration {
  int64_t version = 0;
  std::string up;
  std::string down;
};

// A directory of migration files, listed once when it is opened.
class DirectorySource {
 public:
  // `path` may be relative; it is resolved against the working directory.
  static std::expected<DirectorySource, std::string> Open(std::string_view path);

  const std::string& Path() const { return path_; }
  // Ascending by version.
  const std::vector<Migration>& Migrations() const { return migrations_; }
  // The migration for `version`, or null.
  const Migration* Find(int64_t version) const;
  // Absolute path of a file of the directory.
  std::string FilePath(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
  std::vector<Migration> migrations_;
};

}  // namespace migrate
