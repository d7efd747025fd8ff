#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "migrate/source.h"
#include "migrate/sqlite_target.h"

namespace migrate {

// Brings an SQLite file up to date from a directory of migration files.
//
// The source is "file://" followed by a directory path (relative ones are
// resolved against the working directory at the time of Open); the database
// is "sqlite://" followed by the file's path.
class Migrator {
 public:
  // Lists the directory, then opens the database and ensures its version
  // table. Nothing touches the database when the listing fails.
  static std::expected<Migrator, std::string> Open(std::string_view sourceUrl,
                                                   std::string_view databaseUrl);

  // Applies every version above the recorded one, each up file in its own
  // transaction, recording each version as dirty before and clean after.
  // Stops at the first failure, leaving the versions before it applied.
  std::expected<void, std::string> Up();

 private:
  Migrator(DirectorySource source, SqliteTarget target)
      : source_(std::move(source)), target_(std::move(target)) {}

  DirectorySource source_;
  SqliteTarget target_;
};

}  // namespace migrate
