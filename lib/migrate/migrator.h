#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

  // Applies every version above the recorded one, each in a transaction of its
  // own that records it as dirty, runs its up file and records it as clean.
  // Stops at the first failure, leaving the versions before it applied and the
  // failed one recorded as dirty. A version that another run (of another
  // process) applied meanwhile is passed over.
  std::expected<void, std::string> Up();

 private:
  // The first version to apply after `recorded`, or why none may be applied.
  std::expected<std::vector<Migration>::const_iterator, std::string> pendingAfter(
      const std::optional<RecordedVersion>& recorded) const;
  // Applies one version if the row still is `expected`; false, with nothing
  // written, when another run has moved it.
  std::expected<bool, std::string> apply(const Migration& migration,
                                         const std::optional<RecordedVersion>& expected,
                                         const std::expected<std::string, std::string>& text);
  // Records `version` as dirty after its file ended the transaction it ran in.
  void recordDirty(int64_t version, const std::optional<RecordedVersion>& expected);

  Migrator(DirectorySource source, SqliteTarget target)
      : source_(std::move(source)), target_(std::move(target)) {}

  DirectorySource source_;
  SqliteTarget target_;
};

}  // namespace migrate
