/*
 * Brings a SQLite database up to the newest migration file, in version order, while other
 * processes may be doing the same. The version row in the database is the shared state: it is read
 * once to find the pending files and checked again inside the transaction of each. If it has
 * changed by then, nothing is written and the run goes on from the new row. A migration that fails
 * to execute leaves its version marked dirty where possible, and a dirty row stops later runs.
 */
#include "migrate/migrator.h"

#include <algorithm>

#include "migrate/read_ahead.h"

namespace migrate {
namespace {

std::expected<std::string_view, std::string> pathOf(std::string_view url, std::string_view scheme) {
  if (!url.starts_with(scheme) || url.substr(scheme.size(), 3) != "://") {
    return std::unexpected("expected a " + std::string(scheme) + ":// URL: " + std::string(url));
  }
  std::string_view path = url.substr(scheme.size() + 3);
  if (path.empty()) return std::unexpected("no path in URL: " + std::string(url));
  return path;
}

}  // namespace

std::expected<Migrator, std::string> Migrator::Open(std::string_view sourceUrl,
                                                    std::string_view databaseUrl) {
  auto directory = pathOf(sourceUrl, "file");
  if (!directory) return std::unexpected(directory.error());
  auto database = pathOf(databaseUrl, "sqlite");
  if (!database) return std::unexpected(database.error());

  auto source = DirectorySource::Open(*directory);
  if (!source) return std::unexpected(source.error());
  auto target = SqliteTarget::Open(std::string(*database));
  if (!target) return std::unexpected(target.error());
  return Migrator(std::move(*source), std::move(*target));
}

// Gives the first migration newer than the recorded version, or the end if none is; a dirty row or
// a version without a file is an error. The search relies on the migrations being sorted by
// version: with files 1, 3, 5 and 3 recorded, it gives 5.
std::expected<std::vector<Migration>::const_iterator, std::string> Migrator::pendingAfter(
    const std::optional<RecordedVersion>& recorded) const {
  const std::vector<Migration>& all = source_.Migrations();
  if (!recorded) return all.begin();
  const int64_t version = recorded->version;
  if (recorded->dirty) {
    return std::unexpected("dirty database version " + std::to_string(version) +
                           ": the database must be repaired and the dirty flag cleared");
  }
  if (source_.Find(version) == nullptr) {
    return std::unexpected("no migration file for the recorded version " + std::to_string(version));
  }
  return std::upper_bound(
      all.begin(), all.end(), version,
      [](int64_t wanted, const Migration& migration) { return wanted < migration.version; });
}

std::expected<void, std::string> Migrator::Up() {
  auto recorded = target_.ReadVersion();
  if (!recorded) return std::unexpected("reading the recorded version failed: " + recorded.error());
  auto first = pendingAfter(*recorded);
  if (!first) return std::unexpected(first.error());

  const std::vector<Migration>& all = source_.Migrations();
  if (*first == all.end()) return {};
  std::vector<std::string> paths;
  paths.reserve(static_cast<size_t>(all.end() - *first));
  for (auto it = *first; it != all.end(); ++it) {
    // An empty path holds the place of a version without an up file, so that the reader yields one
    // entry per pending version.
    paths.push_back(it->up.empty() ? std::string() : source_.FilePath(it->up));
  }
  ReadAhead reader(std::move(paths));

  std::optional<RecordedVersion> current = *recorded;
  for (auto it = *first; it != all.end(); ++it) {
    // Must come before the skip below, or the files would fall out of step with the versions.
    auto file = reader.Next();
    // A version that another process's run applied meanwhile.
    if (current && current->version >= it->version) continue;
    // This failure ends the run before the row is touched; a failed ReadAll goes on to apply,
    // which marks the version dirty.
    if (!file) return std::unexpected(file.error());
    auto applied = apply(*it, current, std::move(*file).ReadAll());
    if (!applied) return std::unexpected(applied.error());
    if (*applied) {
      current = RecordedVersion{it->version, false};
      continue;
    }
    // That run moved the row since it was read; this one goes on from there.
    auto moved = target_.ReadVersion();
    if (!moved) return std::unexpected("reading the recorded version failed: " + moved.error());
    const std::optional<RecordedVersion>& row = *moved;
    if (auto next = pendingAfter(row); !next) return std::unexpected(next.error());
    // With the same files, the row can only have moved to this version or past it.
    if (!row || row->version < it->version) {
      return std::unexpected("the recorded version moved back during the run");
    }
    // With files 1 to 4, if another run moved the row from 1 to 3 while this one was at 2, version
    // 3 is skipped too and 4 is tried next.
    current = row;
  }
  return {};
}

// Returns true once the version is applied and recorded clean, false if the row no longer equals
// expected and nothing was written, and an error otherwise.
std::expected<bool, std::string> Migrator::apply(
    const Migration& migration, const std::optional<RecordedVersion>& expected,
    const std::expected<std::string, std::string>& text) {
  const std::string version = std::to_string(migration.version);
  // One transaction, holding the write lock from the check of the row to the
  // clean mark, so that no other run sees the version half-done or records
  // it again. Its savepoints keep what a failure leaves: the dirty mark, and
  // the file's effects when only the clean mark failed.
  if (auto begun = target_.Begin(); !begun) {
    return std::unexpected("recording version " + version + " as dirty failed: " + begun.error());
  }
  auto row = target_.ReadVersion();
  if (!row || *row != expected) {
    target_.Rollback();
    if (!row) return std::unexpected("reading the recorded version failed: " + row.error());
    return false;
  }
  if (auto written = target_.ReplaceVersion(migration.version, true); !written) {
    target_.Rollback();
    return std::unexpected("recording version " + version + " as dirty failed: " + written.error());
  }
  if (!text) {
    (void)target_.Commit();
    return std::unexpected(text.error());
  }
  if (!migration.up.empty()) {
    if (auto executed = target_.Execute(*text); !executed) {
      // SQLite ends the transaction itself on some errors, and the dirty mark is undone with it,
      // so it has to be written anew.
      if (target_.InTransaction()) {
        (void)target_.Commit();
      } else {
        recordDirty(migration.version, expected);
      }
      return std::unexpected("migration " + migration.up + " failed: " + executed.error());
    }
  }
  if (auto written = target_.ReplaceVersion(migration.version, false); !written) {
    (void)target_.Commit();
    return std::unexpected("recording version " + version + " as clean failed: " + written.error());
  }
  if (auto committed = target_.Commit(); !committed) {
    return std::unexpected("recording version " + version +
                           " as clean failed: " + committed.error());
  }
  return true;
}

// Best effort, since the caller reports the migration's own error in any case. The write lock was
// given up in between, so the row is compared again, lest another run's record be overwritten.
void Migrator::recordDirty(int64_t version, const std::optional<RecordedVersion>& expected) {
  if (!target_.Begin()) return;
  auto row = target_.ReadVersion();
  if (row && *row == expected && target_.ReplaceVersion(version, true)) {
    (void)target_.Commit();
  } else {
    target_.Rollback();
  }
}

}  // namespace migrate
